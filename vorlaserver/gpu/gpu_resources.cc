// Upload of the data-path resources to the GPU, and the host queue-pair table.
#include "vorlaserver/gpu/gpu_resources.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/gpu_runtime.h"
#include "vorlaserver/common/log.h"
#include "vorlaserver/gpu/gpu_kernels.h"
#include "vorlaserver/gpu/gpu_modules.h"

namespace vorla {

using namespace platform;

namespace {

// Bounds every per-node array here. Node ids run from 0 to 127, so the highest offset-table index
// that upload_page_tables reads is 384 + 127 = 511, the last of the 512 entries uploaded as
// addr_offs.
constexpr int kMaxNodes = 128;
constexpr uint64_t kPage = 4096;

// Device copies of the page-address tables, by NUMA node, and of the BAR1 window's page list. Written only
// by the activation thread (upload) and the deactivation clean-up.
void* g_kern_tbls[kMaxNodes];
void* g_gpu_tbls[kMaxNodes];
void* g_bar1_tbl;

QueuePairDesc g_qp_table[kQpTableEntries];

void* as_ptr(uint64_t v) { return reinterpret_cast<void*>(v); }

// Any runtime error becomes -EIO; the caller's text is the only detail logged, so each call site
// passes a message naming its variable.
[[nodiscard]] int copy_symbol(const char* symbol, const void* src, size_t bytes, const char* failure) {
  if (gpu_memcpy_to_symbol(symbol, src, bytes) != kGpuSuccess) {
    logger()->error("{}", failure);
    return -EIO;
  }
  return 0;
}

// One node's device copy of a pool's page-address table: (pages − table offset) pages, read from the
// table's host view. -ENOMEM when device memory runs out, -EIO when the copy fails.
[[nodiscard]] int make_page_table(void*& slot, uint64_t table_phys, uint32_t pages, uint32_t table_offset,
                                  int64_t host_offset) {
  // Widening to 64 bits first keeps the product from overflowing 32 bits. With 10 pages and a
  // table offset of 8, two pages are copied: 8192 bytes, or 1024 eight-byte addresses.
  const uint64_t bytes = (uint64_t{pages} - table_offset) * kPage;
  if (gpu_malloc(&slot, bytes) != kGpuSuccess) {
    // A failed allocation must leave null here, because free_gpu_paddr_tables frees whatever
    // non-null pointer it finds in the slot.
    slot = nullptr;
    return -ENOMEM;
  }
  // The offset is signed. Converted to unsigned it wraps, so a negative offset still subtracts:
  // 0x5000 with an offset of -0x1000 gives 0x4000.
  const void* host = as_ptr(table_phys + static_cast<uint64_t>(host_offset));
  // The slot keeps its allocation when the copy fails; upload_gpu_resources releases it in its
  // common clean-up.
  if (gpu_memcpy(slot, host, bytes, GpuMemcpyKind::kHostToDevice) != kGpuSuccess) return -EIO;
  return 0;
}

[[nodiscard]] int upload_page_tables(const KernDmaPool* pool, const int64_t* offs) {
  for (uint32_t i = 0; i < pool->node_count && i < kMaxNodes; ++i) {
    const uint8_t n = pool->node_ids[i];
    // A larger id would index past the per-node arrays, so that node is passed over without an
    // error.
    if (n >= kMaxNodes) continue;
    // The offset table is indexed by region and node: the kernel pool's table uses 128 + n and the
    // GPU pool's 384 + n. Node 2 therefore reads entries 130 and 386.
    if (int rc = make_page_table(g_kern_tbls[n], pool->kern_tbl_phys[n], pool->kern_pool_pages,
                                 pool->kern_tbl_offset, offs[128 + n])) {
      return rc;
    }
    if (int rc = make_page_table(g_gpu_tbls[n], pool->gpu_tbl_phys[n], pool->gpu_pool_pages, pool->gpu_tbl_offset,
                                 offs[384 + n])) {
      return rc;
    }
  }
  // Copies the array of device pointers, not the tables themselves, so it has to follow the loop
  // that fills the slots. Nodes without a table are sent as null.
  if (copy_symbol("kern_paddr_tbls", g_kern_tbls, sizeof g_kern_tbls, "Unable to copy kern_apddr_tbls to device memory")) {
    return -EIO;
  }
  return copy_symbol("gpu_paddr_tbls", g_gpu_tbls, sizeof g_gpu_tbls, "Unable to copy gpu_apddr_tbls to device memory");
}

[[nodiscard]] int upload_bar1(uint64_t phys_base, uint64_t window, uint64_t page_count, const uint64_t* page_list,
                              uint64_t prp, uint64_t p2p, const uint64_t* counter_pages) {
  if (copy_symbol("bar1_paddr_base", &phys_base, 8, "Unable to copy bar1_paddr to device memory")) return -EIO;
  if (copy_symbol("bar1_gaddr_base", &window, 8, "Unable to copy bar1_base to device memory")) return -EIO;
  if (copy_symbol("bar1_page_nr", &page_count, 8, "Unable to copy bar1_pgnr to device memory")) return -EIO;
  // With no pages nothing is allocated, and g_bar1_tbl is still null from the free at the start of
  // the upload, so the device receives a null list pointer.
  if (page_count != 0) {
    if (gpu_malloc(&g_bar1_tbl, page_count * 8) != kGpuSuccess) {
      g_bar1_tbl = nullptr;
      return -ENOMEM;
    }
    if (gpu_memcpy(g_bar1_tbl, page_list, page_count * 8, GpuMemcpyKind::kHostToDevice) != kGpuSuccess) return -EIO;
  }
  // Sends the pointer's own eight bytes, which is why the list has to be allocated before this
  // step.
  if (copy_symbol("bar1_paddr_tbl", &g_bar1_tbl, 8, "Unable to copy bar1_paddr_tbl to device memory")) return -EIO;
  if (copy_symbol("bar1_gaddr_pdprp", &prp, 8, "Unable to copy bar1_pdprp to device memory")) return -EIO;
  if (copy_symbol("bar1_gaddr_pdp2p", &p2p, 8, "Unable to copy bar1_pdp2p to device memory")) return -EIO;
  // The counter pages are optional: three 64-bit values when given, and no copy at all when the
  // pointer is null.
  if (counter_pages && gpu_memcpy_to_symbol("bar1_counter_pages", counter_pages, 24) != kGpuSuccess) return -EIO;
  return 0;
}

// Runs the pool initialisation kernel and waits for it. The kernels' pools and GF(2^8) tables come from it,
// so a failed launch or synchronisation fails the upload.
[[nodiscard]] int run_pool_init() {
  const GpuKernel* f81 = gpu_kernel("f81");
  if (!f81) {
    logger()->error("Launch f81 Error: {}", gpu_error_string(kGpuErrorInvalidSymbol));
    return -EIO;
  }
  (void)gpu_get_last_error();  // only this launch's outcome counts below
  if (int rc = gpu_launch(*f81, {gpu::kSetupBlocks}, {gpu::kSetupThreads}, 0, nullptr)) {
    logger()->error("Launch f81 Error: {}", gpu_error_string(rc));
    return -EIO;
  }
  // A launch only queues the kernel. Waiting here makes errors from its execution visible before
  // the upload reports success.
  if (int rc = gpu_device_synchronize()) {
    logger()->error("f81 synchronize Error: {}", gpu_error_string(rc));
    return -EIO;
  }
  if (int rc = gpu_get_last_error()) {
    logger()->error("f81 Error: {}", gpu_error_string(rc));
    return -EIO;
  }
  return 0;
}

}  // namespace

QueuePairDesc* nvme_qp_table() { return g_qp_table; }

void reset_nvme_qp_table() { std::memset(static_cast<void*>(g_qp_table), 0xFF, sizeof g_qp_table); }

void free_gpu_paddr_tables() {
  // Nulling each pointer after its free makes a repeated call do nothing. The device variables
  // still hold the old addresses afterwards, so no kernel may follow them until the next upload.
  for (int n = 0; n < kMaxNodes; ++n) {
    if (g_kern_tbls[n]) (void)gpu_free(g_kern_tbls[n]);
    if (g_gpu_tbls[n]) (void)gpu_free(g_gpu_tbls[n]);
    g_kern_tbls[n] = nullptr;
    g_gpu_tbls[n] = nullptr;
  }
  if (g_bar1_tbl) (void)gpu_free(g_bar1_tbl);
  g_bar1_tbl = nullptr;
}

int upload_gpu_resources(const KernDmaPool* pool, const int64_t* addr_offs, uint64_t bar1_phys_base,
                         uint64_t bar1_window_dptr, uint64_t bar1_page_count, const uint64_t* bar1_page_list,
                         uint64_t bar1_prp_dptr, uint64_t bar1_p2p_dptr, const uint64_t* bar1_counter_pages) {
  // The copies below find their device variables by name, so the modules that define them must be
  // registered first.
  ensure_gpu_modules_registered();
  if (copy_symbol("dma_pool", pool, sizeof(KernDmaPool), "Unable to copy VORLA_DMA_Pool to device memory")) return -EIO;
  if (copy_symbol("addr_offs", addr_offs, 512 * sizeof(int64_t), "Unable to copy dmapool_paddr to device memory")) {
    return -EIO;
  }
  if (copy_symbol("nvme_qps", g_qp_table, sizeof g_qp_table, "Unable to copy nvme_qps to device memory")) return -EIO;
  // Tables from an earlier activation go first; otherwise the new allocations would overwrite
  // their only host pointers and leak them.
  free_gpu_paddr_tables();
  int rc = upload_page_tables(pool, addr_offs);
  if (rc == 0) {
    rc = upload_bar1(bar1_phys_base, bar1_window_dptr, bar1_page_count, bar1_page_list, bar1_prp_dptr,
                     bar1_p2p_dptr, bar1_counter_pages);
  }
  // The kernel runs last, once the variables it may read are in place. Any failure from the page
  // tables onward reaches the single clean-up below.
  if (rc == 0) rc = run_pool_init();
  if (rc != 0) free_gpu_paddr_tables();
  return rc;
}

int init_queue_pair_desc(QueuePairDesc* e, uint16_t q, uint32_t stride, DmaAddr db, DmaAddr sq, DmaAddr cq,
                         int kind) {
  // Offsets in 32-bit arithmetic, as the controller's doorbell layout has them.
  const uint32_t sq_db = stride * 2u * q;
  // Submission and completion doorbells alternate: stride 4 and queue 1 give offsets 8 and 12.
  const uint32_t cq_db = stride * (2u * q + 1u);
  // The completion doorbell is the higher of the two, so checking that its four bytes fit covers
  // both. Stride 32 with queue 63 ends at 4068 and passes; queue 64 starts at 4128 and is refused
  // before the entry or buffers are touched.
  if (uint64_t{cq_db} + 4 > kPage) {
    logger()->error("QP qid={}: doorbell offset {} outside the doorbell page (stride {})", q, cq_db, stride);
    return -EINVAL;
  }
  const bool drive = kind == kQpKindDrive;
  e->qid = q;
  e->sq_addr_p = sq.phys;
  e->k_sq_pos = 0;
  e->k_sq_aux = 0;
  e->sq_db_d = db.dptr + sq_db;
  e->sq_db_h = db.uva + sq_db;
  e->sq_addr_d = sq.dptr;
  e->sq_addr_h = sq.uva;
  std::memset(as_ptr(sq.uva), 0, drive ? kQpPdSqBytes : kQpDgSqBytes);
  e->cq_addr_p = cq.phys;
  e->k_cq_pos = 0;
  e->k_cq_wraps = 0;
  e->cq_db_d = db.dptr + cq_db;
  e->cq_db_h = db.uva + cq_db;
  e->cq_addr_d = cq.dptr;
  e->cq_addr_h = cq.uva;
  // NVMe recognises a new completion by its phase bit, which starts from zeroed memory; stale
  // bytes in a reused buffer could be taken for completions.
  std::memset(as_ptr(cq.uva), 0, drive ? kQpPdCqBytes : kQpDgCqBytes);
  // Set once the addresses are stored and both buffers zeroed. The reserved bytes are not written
  // and keep their previous contents.
  e->valid = 1;
  return 0;
}

int update_nvme_qps(const std::set<int>& changed) {
  ensure_gpu_modules_registered();
  uint64_t dev = 0;
  if (gpu_get_symbol_address("nvme_qps", dev) != kGpuSuccess) {
    logger()->error("Unable to get symbol address of RAIDCmd pool");
    return -EIO;
  }
  (void)gpu_get_last_error();
  // The pending error is dropped before this loop, so the check after each copy sees only errors
  // raised here. An empty set copies nothing and returns 0.
  for (int i : changed) {
    // The set is ordered, so a negative index fails before anything is copied, while one past the
    // end fails after the lower entries have already reached the device.
    if (i < 0 || i >= kQpTableEntries) {
      logger()->error("Invalid queue pair index: {}", i);
      return -EIO;
    }
    auto* dst = as_ptr(dev + static_cast<uint64_t>(i) * sizeof(QueuePairDesc));
    if (gpu_memcpy(dst, &g_qp_table[i], sizeof(QueuePairDesc), GpuMemcpyKind::kHostToDevice) != kGpuSuccess) {
      logger()->error("cudaMemcpy launch error");
      return -EIO;
    }
    (void)gpu_device_synchronize();
    if (int rc = gpu_get_last_error()) {
      logger()->error("cudaMemcpy result error {}", rc);
      return -EIO;
    }
  }
  return 0;
}

}  // namespace vorla
