// DMASpace and DmaPrealloc: fetch the driver's pool and preallocation records and map every range for host
// and GPU, unwinding completely on failure.
#include "vorlaserver/gpu/dma_space.h"

#include <cstring>

#include "vorlaserver/common/log.h"
#include "vorlaserver/os/kdriver_dma.h"
#include "vorlaserver/os/sysinfo.h"

namespace vorla {

namespace {

constexpr uint64_t kPage = 4096;
// One quarter of the offset table: 4 × 128 gives the 512 entries of kAddrOffsEntries.
constexpr uint32_t kMaxNodes = 128;

}  // namespace

// ---- DmaPrealloc ----------------------------------------------------------------------------------------

std::unique_ptr<DmaPrealloc> DmaPrealloc::create(std::shared_ptr<GPUDevice> gpu, const PreallocMemRecord& rec) {
  std::unique_ptr<DmaPrealloc> p(new DmaPrealloc(gpu));
  // The slot is written before it is tested. A failed mapping therefore leaves phys 0 there, which
  // release() reads as nothing to unmap.
  auto map = [&](DmaAddr& slot, uint32_t index) {
    slot = gpu->map_host_range(rec.addr[index], prealloc_buffer_size(index), true);
    return slot.phys != 0;
  };
  bool ok = map(p->ipc_page, PreallocMemRecord::kIpcPage);
  // Once ok turns false, no later mapping is tried. The loops run to the record's counts but index
  // fixed arrays, so those counts must not exceed kDgBuffers, kPdBuffers and kPages.
  for (uint32_t i = 0; ok && i < PreallocMemRecord::k64kCount; ++i) {
    ok = map(p->dg_sq[i], PreallocMemRecord::k64kFirst + i) && map(p->dg_cq[i], PreallocMemRecord::k16kFirst + i);
  }
  for (uint32_t j = 0; ok && j < PreallocMemRecord::k32kCount; ++j) {
    ok = map(p->pd_sq[j], PreallocMemRecord::k32kFirst + j) && map(p->pd_cq[j], PreallocMemRecord::k8kFirst + j);
  }
  for (uint32_t k = 0; ok && k < PreallocMemRecord::kPageCount; ++k) {
    ok = map(p->pages[k], PreallocMemRecord::kPageFirst + k);
  }
  // Optional: a driver without completion notification leaves the entry 0.
  if (ok && rec.addr[PreallocMemRecord::kNotifyPage] != 0) {
    p->notify_page = gpu->map_host_range(rec.addr[PreallocMemRecord::kNotifyPage], kPage, true);
    ok = p->notify_page.phys != 0;
  }
  if (!ok) return nullptr;  // the destructor releases what was mapped
  return p;
}

// The sizes written out here must agree with what prealloc_buffer_size gives for the same entries
// in create(). Each slot is cleared after its unmapping, so a second call does nothing.
void DmaPrealloc::release() {
  auto unmap = [&](DmaAddr& a, uint64_t size) {
    if (a.phys == 0) return;
    gpu_->unmap_host_range(a.phys, size);
    a = DmaAddr{};
  };
  for (auto& a : dg_sq) unmap(a, 64u << 10);
  for (auto& a : dg_cq) unmap(a, 16u << 10);
  for (auto& a : pd_sq) unmap(a, 32u << 10);
  for (auto& a : pd_cq) unmap(a, 8u << 10);
  for (auto& a : pages) unmap(a, kPage);
  unmap(notify_page, kPage);
}

DmaPrealloc::~DmaPrealloc() { release(); }

// ---- DMASpace -------------------------------------------------------------------------------------------

std::unique_ptr<DMASpace> DMASpace::create(std::shared_ptr<VorlaHandle> handle, std::shared_ptr<GPUDevice> gpu) {
  auto log = logger();
  std::unique_ptr<DMASpace> s(new (std::nothrow) DMASpace);
  if (!s) {
    log->error("Failed to allocate required metadata");
    return nullptr;
  }
  s->handle_ = handle;
  s->gpu_ = gpu;
  // Has to come before the first early return: the destructor runs release_pools(), which takes
  // any entry other than -1 as a mapped pool.
  s->offs_.fill(-1);
  if (ioctl_get_dma_pool(handle, &s->pool_) != 0) {
    log->error("Failed to get DMA pool from kernel");
    return nullptr;
  }
  const KernDmaPool& pool = s->pool_;
  // The record indexes tables of 128 nodes; a count or node id beyond that cannot be honoured.
  if (pool.node_count > kMaxNodes) {
    log->error("Invalid DMA pool record: {} nodes", pool.node_count);
    return nullptr;
  }
  // All ids are checked before anything is mapped, because each one indexes both the record's
  // tables and a 128-entry quarter of offs_.
  for (uint32_t i = 0; i < pool.node_count; ++i) {
    if (pool.node_ids[i] >= kMaxNodes) {
      log->error("Invalid DMA pool record: node id {}", pool.node_ids[i]);
      return nullptr;
    }
  }
  for (uint32_t i = 0; i < pool.node_count; ++i) {
    const uint8_t n = pool.node_ids[i];
    const uint64_t kphys = pool.kern_pool_phys[n];
    // The page count is widened before the multiplication, since 1,048,576 pages of 4096 bytes
    // make 4 GiB, which does not fit in 32 bits.
    DmaAddr k = gpu->map_host_range(kphys, uint64_t{pool.kern_pool_pages} * kPage, true);
    if (k.phys == 0) {
      log->error("Failed to map Kern DMA pools from kernel");
      return nullptr;  // the destructor releases the pools mapped so far
    }
    // Adding the entry to a physical address gives the device address. The unsigned difference may
    // wrap and is then stored as negative: phys 0x5000 mapped at 0x1000 gives -0x4000. Node 2
    // fills entries 2, 130, 258 and 386.
    s->offs_[n] = static_cast<int64_t>(k.dptr - kphys);
    s->offs_[128 + n] = static_cast<int64_t>(k.uva - kphys);
    log->debug("DMA Kern pool node {}: PGNR: {}, Kernel Address: {:#x}, User Address: {:#x}, Device Address: {:x}", n,
               pool.kern_pool_pages, kphys, k.uva, k.dptr);
    const uint64_t gphys = pool.gpu_pool_phys[n];
    DmaAddr g = gpu->map_host_range(gphys, uint64_t{pool.gpu_pool_pages} * kPage, true);
    // This node's kernel pool is already recorded in offs_ by now, so the destructor releases it
    // although the GPU pool's entries are still -1.
    if (g.phys == 0) {
      log->error("Failed to map GPU DMA pools from kernel");
      return nullptr;
    }
    s->offs_[256 + n] = static_cast<int64_t>(g.dptr - gphys);
    s->offs_[384 + n] = static_cast<int64_t>(g.uva - gphys);
    log->debug("DMA GPU pool node {}: PGNR: {}, Kernel Address: {:#x}, User Address: {:#x}, Device Address: {:x}", n,
               pool.gpu_pool_pages, gphys, g.uva, g.dptr);
  }
  // Needed only while DmaPrealloc::create reads the addresses; the mapped DmaAddr values are what
  // stays.
  auto rec = std::make_unique<PreallocMemRecord>();
  if (ioctl_get_prealloc_mem(handle, rec.get()) != 0) {
    log->error("Failed to get DMA addrs from kernel");
    return nullptr;
  }
  s->prealloc_ = DmaPrealloc::create(gpu, *rec);
  if (!s->prealloc_) return nullptr;
  return s;
}

// Also runs on a record that create() rejected, so the node count and ids are bounded again here.
// The kernel and GPU pools are tested separately because a failure can leave a node with only the
// first one mapped. Resetting the entries to -1 keeps a repeated call from unmapping twice.
void DMASpace::release_pools() {
  for (uint32_t i = 0; i < pool_.node_count && i < kMaxNodes; ++i) {
    const uint8_t n = pool_.node_ids[i];
    if (n >= kMaxNodes) continue;
    if (offs_[n] != -1) gpu_->unmap_host_range(pool_.kern_pool_phys[n], uint64_t{pool_.kern_pool_pages} * kPage);
    if (offs_[256 + n] != -1) gpu_->unmap_host_range(pool_.gpu_pool_phys[n], uint64_t{pool_.gpu_pool_pages} * kPage);
    offs_[n] = offs_[128 + n] = offs_[256 + n] = offs_[384 + n] = -1;
  }
}

// The preallocated buffers go first, then the pools, while gpu_ is still held. The driver handle
// is dropped last, after every unmapping.
DMASpace::~DMASpace() {
  prealloc_.reset();
  if (gpu_) release_pools();
  gpu_.reset();
  handle_.reset();
}

// ---- CPU brand ------------------------------------------------------------------------------------------

bool is_amd_server_brand(const std::string& b) {
  for (const char* s : {"Threadripper PRO 39", "Threadripper PRO 59", "EPYC"}) {
    if (b.find(s) != std::string::npos) return true;
  }
  return false;
}

// The digits fix the model series: "Xeon(R) Platinum 8380" contains "Xeon(R) Platinum 83" and
// matches, "Xeon(R) Gold 6248" matches no entry.
bool is_xeon_scalable_brand(const std::string& b) {
  for (const char* s : {"Xeon(R) Platinum 83", "Xeon(R) Gold 63", "Xeon(R) Gold 53", "Xeon(R) Silver 43",
                        "Xeon(R) Platinum 84", "Xeon(R) Gold 64", "Xeon(R) Gold 54", "Xeon(R) Silver 44"}) {
    if (b.find(s) != std::string::npos) return true;
  }
  return false;
}

bool is_amd_server_cpu() { return is_amd_server_brand(cpu_brand_string()); }
bool is_xeon_scalable_cpu() { return is_xeon_scalable_brand(cpu_brand_string()); }

}  // namespace vorla
