// PRP resolution.
#include "sim/nvme/prp.h"

#include <fmt/format.h>

#include <cstring>

#include "wire/nvme_spec.h"

namespace vorla::sim {

namespace {

// Must be a power of two, because offsets and alignment are taken with the mask kPage - 1.
constexpr uint64_t kPage = nvme::kPageSize;
// A transfer never needs more list pages than this (bounds a malicious chain).
constexpr int kMaxListPages = 64;

// Appends one host segment, or sets why and leaves segs as it was. Segments added by earlier calls
// stay, so after a failed resolve segs can hold part of the transfer.
bool add(platform::PhysMem& pm, uint64_t addr, uint64_t n, std::vector<PrpSegment>& segs, std::string& why) {
  uint8_t* p = pm.host(addr, n);
  if (!p) {
    why = fmt::format("data address {:#x} (+{}) outside physical memory", addr, n);
    return false;
  }
  segs.push_back({p, static_cast<uint32_t>(n)});
  return true;
}

// A list of descriptors never spans more than this many (bounds a malicious chain).
constexpr uint64_t kMaxSglDescriptors = 4096;

}  // namespace

uint8_t resolve_prps(platform::PhysMem& pm, uint64_t prp1, uint64_t prp2, uint64_t len,
                     std::vector<PrpSegment>& segs, std::string& why) {
  segs.clear();
  if (len == 0) return nvme::kScSuccess;
  // Only PRP1 may start inside a page. With prp1 = 0x1200 the first segment is at most 4096 - 512
  // = 3584 bytes.
  uint64_t first = kPage - (prp1 & (kPage - 1));
  if (first > len) first = len;
  if (!add(pm, prp1, first, segs, why)) return nvme::kScDataTransferError;
  uint64_t left = len - first;
  if (left == 0) return nvme::kScSuccess;
  // What remains decides the meaning of PRP2: up to one page makes it a data address, more makes
  // it a list pointer. For 8192 bytes at offset 0x200, 4608 remain, so a list is needed.
  if (left <= kPage) {
    if (prp2 & (kPage - 1)) {
      why = fmt::format("PRP2 {:#x} is not page aligned", prp2);
      return nvme::kScPrpOffsetInvalid;
    }
    return add(pm, prp2, left, segs, why) ? nvme::kScSuccess : nvme::kScDataTransferError;
  }
  // PRP2 points at a list; the last entry of a full list page points at the next list page.
  if (prp2 & 7) {
    why = fmt::format("PRP list pointer {:#x} is not 8-byte aligned", prp2);
    return nvme::kScPrpOffsetInvalid;
  }
  uint64_t list = prp2;
  for (int pages = 0; left > 0; ++pages) {
    if (pages == kMaxListPages) {
      why = "PRP list chain too long";
      return nvme::kScDataTransferError;
    }
    // A list may begin partway into a page and ends at the page boundary: a pointer at offset
    // 0xFF0 leaves two entries.
    uint64_t entries = (kPage - (list & (kPage - 1))) / 8;
    const uint8_t* lp = pm.host(list, entries * 8);
    if (!lp) {
      why = fmt::format("PRP list {:#x} outside physical memory", list);
      return nvme::kScDataTransferError;
    }
    for (uint64_t i = 0; i < entries && left > 0; ++i) {
      uint64_t e;
      std::memcpy(&e, lp + i * 8, 8);
      // The last slot is a chain pointer only if more than one page is still to be mapped. With
      // 512 entries and exactly 512 pages left it holds data; with 513 it leads to the next list
      // after 511 data pages.
      if (i == entries - 1 && left > kPage) {  // chain to the next list page
        if (e & 7) {
          why = fmt::format("PRP list chain pointer {:#x} misaligned", e);
          return nvme::kScPrpOffsetInvalid;
        }
        list = e;
        break;
      }
      if (e & (kPage - 1)) {
        why = fmt::format("PRP list entry {:#x} is not page aligned", e);
        return nvme::kScPrpOffsetInvalid;
      }
      uint64_t n = left < kPage ? left : kPage;
      if (!add(pm, e, n, segs, why)) return nvme::kScDataTransferError;
      left -= n;
    }
  }
  return nvme::kScSuccess;
}

uint8_t resolve_sgl(platform::PhysMem& pm, uint64_t dptr1, uint64_t dptr2, uint64_t len, bool write,
                    std::vector<PrpSegment>& segs, std::string& why) {
  segs.clear();
  if (len == 0) return nvme::kScSuccess;
  nvme::SglDesc d{};
  d.addr = dptr1;
  d.len = static_cast<uint32_t>(dptr2);
  // The identifier is the top byte of dptr2 and the length its low 32 bits.
  d.id = static_cast<uint8_t>(dptr2 >> 56);
  const uint8_t* list = nullptr;  // the current segment's descriptors after d
  // in_list counts descriptors still unread in the current segment, while taken adds up over all
  // segments. Each segment adds at least one, so a chain that loops back on itself still reaches
  // the limit.
  uint64_t in_list = 0, taken = 0, left = len;
  bool in_last = false;           // the current segment is the last one
  for (;;) {
    const uint8_t type = nvme::sgl_type(d.id);
    if (nvme::sgl_subtype(d.id) != 0) {
      why = fmt::format("SGL descriptor {:#04x}: subtype not taken", d.id);
      return nvme::kScSglTypeInvalid;
    }
    if (type == nvme::kSglSegment || type == nvme::kSglLastSegment) {
      // Only the last descriptor of a segment points on, and none of the last segment's does.
      if (in_list != 0 || in_last || d.len == 0 || d.len % sizeof(nvme::SglDesc) != 0 || (d.addr & 7)) {
        why = fmt::format("SGL segment {:#x} (+{}) misplaced or malformed", d.addr, d.len);
        return nvme::kScInvalidSglSegment;
      }
      in_list = d.len / sizeof(nvme::SglDesc);
      taken += in_list;
      if (taken > kMaxSglDescriptors) {
        why = "SGL too long";
        return nvme::kScInvalidSglCount;
      }
      list = pm.host(d.addr, d.len);
      if (!list) {
        why = fmt::format("SGL segment {:#x} (+{}) outside physical memory", d.addr, d.len);
        return nvme::kScDataTransferError;
      }
      in_last = type == nvme::kSglLastSegment;
    } else if (type == nvme::kSglDataBlock || type == nvme::kSglBitBucket) {
      if (type == nvme::kSglBitBucket && write) {
        why = "SGL Bit Bucket in a write";
        return nvme::kScSglTypeInvalid;
      }
      // Clips the descriptor to the command: with 1000 bytes left, a 4096-byte block gives 1000.
      const uint64_t n = d.len < left ? d.len : left;
      if (type == nvme::kSglBitBucket) {
        // Discarded bytes still use up the length, so the segments add up to len.
        if (n > 0) segs.push_back({nullptr, static_cast<uint32_t>(n)});
      } else if (n > 0 && !add(pm, d.addr, n, segs, why)) {
        return nvme::kScDataTransferError;
      }
      left -= n;
      if (left == 0) return nvme::kScSuccess;  // what the list describes past the command is not used
    } else {
      why = fmt::format("SGL descriptor type {:#x} not taken", type);
      return nvme::kScSglTypeInvalid;
    }
    // Reached with nothing left to read only after a data or bucket descriptor, since a segment
    // descriptor sets in_list to at least one. A lone 512-byte block for a 4096-byte command ends
    // here.
    if (in_list == 0) {
      why = fmt::format("SGL describes {} of {} bytes", len - left, len);
      return nvme::kScSglLengthInvalid;
    }
    std::memcpy(&d, list, sizeof d);
    list += sizeof d;
    --in_list;
  }
}

}  // namespace vorla::sim
