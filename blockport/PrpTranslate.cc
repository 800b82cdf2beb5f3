// Data pointers of NVMe commands: the caller's pages or bounce pages from the DMA pool, and a PRP-list
// page (its allocator address with the NUMA node + 1 in the low bits) for transfers of three or more pages.
#include <algorithm>
#include <cstring>

#include "blockport/blockport_internal.h"

namespace vorla::blockport {
namespace {

// Turns a request's data buffer into the PRP1/PRP2 pair of an NVMe command. BuildPrp chooses
// between the caller's own pages and bounce pages; both routes get a list of physical addresses
// and end in PrpFromPhysList, which takes one more page when a PRP list is needed. Pages taken are
// recorded in a pages array with a held count, and a route that fails gives them back through
// ReturnPages. After a bounced read, CopyFromPages moves the data out, which must happen before
// the pages are returned.
constexpr const char* kSource = "PrpTranslate";

uint8_t* PageVa(uint64_t page) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(page)); }

// Takes `count` DMA pages into pages[*held ...]; false (nothing taken) on failure.
bool TakePages(uint64_t* pages, uint32_t* held, uint32_t count, int node, bool raised) {
  if (*held + count > kMaxPages) return false;
  uint64_t* out = pages + *held;
  // Cleared first so that a call which reports success but delivers no page is caught by the zero
  // test below.
  out[0] = 0;
  uint8_t old = raised ? KeRaiseIrqlToDpcLevel() : KeGetCurrentIrql();
  int r = vorla_alloc_pages(node, int(count), out);
  if (raised) KeLowerIrql(old);
  if (r < 0) return false;
  if (out[0] == 0) {
    return false;
  }
  *held += count;
  return true;
}

// Sets PRP1/PRP2 from the physical addresses of n pages; a list page is taken for n > 2.
bool PrpFromPhysList(const uint64_t* phys, uint32_t n, uint64_t* prp1, uint64_t* prp2, uint64_t* pages,
                     uint32_t* held, int node, bool raised) {
  *prp1 = phys[0];
  *prp2 = 0;
  if (n == 2) {
    *prp2 = phys[1];
  } else if (n > 2) {
    // The list page goes behind the pages already held, so this index finds it again and
    // ReturnPages later frees it with the rest.
    uint32_t before = *held;
    if (!TakePages(pages, held, 1, node, raised)) return false;
    uint64_t list_page = pages[before];
    auto* list = reinterpret_cast<uint64_t*>(PageVa(list_page));
    std::memset(list, 0, kBlockSize);
    // PRP1 already covers page 0, so the list starts at page 1: for n = 5, phys[1] to phys[4] land
    // in list[0] to list[3].
    for (uint32_t i = 1; i < n; ++i) list[i - 1] = phys[i];
    *prp2 = list_page | uint64_t(node + 1);
  }
  return true;
}

bool BuildPrpDirect(uint64_t* prp1, uint64_t* prp2, SrbExtension* se, uint32_t n) {
  uint64_t* list = nullptr;
  if (!NT_SUCCESS(BuildPhyAddrListByVa(&list, se->data_buffer, n, se->is_write != 0)) || list == nullptr) {
    BP_ERROR_AS("BuildPrpForIo", "failed to build physical address list of srbDataBuf by VA\n");
    return false;
  }
  // Only a PRP-list page can be taken here, since the data stays in the caller's buffer; with n of
  // 1 or 2 nothing is held afterwards.
  bool ok = PrpFromPhysList(list, n, prp1, prp2, se->pages, &se->pages_held, int(se->numa_node), false);
  FreePhyAddrList(list);
  if (!ok) {
    ReturnPages(se->pages, &se->pages_held, int(se->numa_node));
    return false;
  }
  se->page_count = n;
  return true;
}

bool BuildPrp(uint64_t* prp1, uint64_t* prp2, SrbExtension* se, bool retry) {
  uint32_t n = (se->data_length + kBlockSize - 1) / kBlockSize;
  // One slot of the pages array stays free for the PRP-list page. A length of zero gives n = 0 and
  // is refused here too.
  if (n == 0 || n > kMaxPages - 1) return false;
  VdSlot* vd = se->vd;
  bool unaligned = (reinterpret_cast<uintptr_t>(se->data_buffer) & 0xFFF) != 0;
  // The direct route needs a page-aligned buffer and a first attempt. On a redundant drive writes
  // always bounce, and reads do so while direct_read is 0.
  bool bounce = retry || unaligned || (vd->redundant && se->is_write) ||
                (vd->redundant && !se->is_write && vd->direct_read.load() == 0);
  if (!bounce) {
    se->bounced = 0;
    return BuildPrpDirect(prp1, prp2, se, n);
  }
  se->bounced = 1;
  return BuildBouncePrp(prp1, prp2, se->pages, &se->pages_held, &se->page_count, int(se->numa_node),
                        se->is_write ? se->data_buffer : nullptr, se->data_length,
                        retry ? "BuildPrpForRetryIo" : "BuildPrpForIo");
}

}  // namespace

bool BuildBouncePrp(uint64_t* prp1, uint64_t* prp2, uint64_t* pages, uint32_t* pages_held, uint32_t* page_count,
                    int node, const uint8_t* src, uint32_t length, const char* who) {
  uint32_t n = (length + kBlockSize - 1) / kBlockSize;
  if (n == 0 || n > kMaxPages - 1) return false;
  // The name is more than a log label: this exact string makes TakePages raise to DPC level around
  // the allocation, so changing it changes behaviour.
  bool raised = std::strcmp(who, "BuildPrpForRetryIo") == 0;
  if (!TakePages(pages, pages_held, n, node, raised)) return false;
  if (src != nullptr) {
    // Reads pages from index 0 while TakePages fills from *pages_held, so the caller must come in
    // with nothing held.
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t chunk = std::min(kBlockSize, length - i * kBlockSize);
      std::memcpy(PageVa(pages[i]), src + size_t(i) * kBlockSize, chunk);
    }
  }
  uint64_t* list = nullptr;
  if (!NT_SUCCESS(BuildPhyAddrListFromDmaPool(&list, n, node, pages)) || list == nullptr) {
    BP_ERROR_AS(who, "failed to build physical address list of srbDataBuf from DMA\n");
    ReturnPages(pages, pages_held, node);
    return false;
  }
  bool ok = PrpFromPhysList(list, n, prp1, prp2, pages, pages_held, node, raised);
  FreePhyAddrList(list);
  if (!ok) {
    ReturnPages(pages, pages_held, node);
    return false;
  }
  *page_count = n;
  return true;
}

bool BuildPrpForIo(uint64_t* prp1, uint64_t* prp2, SrbExtension* se) { return BuildPrp(prp1, prp2, se, false); }

bool BuildPrpForRetryIo(uint64_t* prp1, uint64_t* prp2, SrbExtension* se) { return BuildPrp(prp1, prp2, se, true); }

void ReturnPages(uint64_t* pages, uint32_t* pages_held, int node) {
  if (*pages_held == 0) return;
  vorla_free_pages(node, int(*pages_held), pages);
  std::fill_n(pages, *pages_held, 0ull);
  *pages_held = 0;
}

void CopyFromPages(const uint64_t* pages, uint8_t* dst, uint32_t length) {
  for (uint32_t i = 0; size_t(i) * kBlockSize < length; ++i) {
    // The last page may be partial: a length of 5000 copies 4096 bytes, then 904.
    uint32_t chunk = std::min(kBlockSize, length - i * kBlockSize);
    std::memcpy(dst + size_t(i) * kBlockSize, PageVa(pages[i]), chunk);
  }
}

}  // namespace vorla::blockport
