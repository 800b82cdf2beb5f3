// The data path's DMA memory, gathered once per activation: the outside driver's per-node DMA pools, the
// address-offset table that lets the GPU convert between its, the host's and the physical view, and the
// preallocated queue buffers and pages, all mapped for host and GPU.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "vorlaserver/gpu/gpu_device.h"
#include "wire/kern_dma_pool.h"
#include "wire/prealloc_mem_record.h"

namespace vorla {

class VorlaHandle;

// Address-offset table: per NUMA node n, [n] kernel pool dptr − phys, [128 + n] kernel pool uva − phys,
// [256 + n] GPU pool dptr − phys, [384 + n] GPU pool uva − phys; -1 when unset.
inline constexpr int kAddrOffsEntries = 512;

// The preallocated buffers and pages, one DmaAddr each, mapped in the driver's record order.
class DmaPrealloc {
 public:
  static constexpr int kDgBuffers = 512;    // group queues: dg × 128 + qid − 1
  static constexpr int kPdBuffers = 2080;   // drive queues: slot × 65 + qid − 1
  static constexpr int kPages = 36;         // 0..31 drive pages, 32..35 group doorbell pages

  // Maps every used address of rec. Null when a mapping fails; what was mapped is released (the control
  // page excepted, as the destructor does).
  static std::unique_ptr<DmaPrealloc> create(std::shared_ptr<GPUDevice> gpu, const PreallocMemRecord& rec);
  // Releases every buffer and page; the control page stays mapped.
  ~DmaPrealloc();
  DmaPrealloc(const DmaPrealloc&) = delete;
  DmaPrealloc& operator=(const DmaPrealloc&) = delete;

  DmaAddr ipc_page;
  // The driver's completion notify page (record entry PreallocMemRecord::kNotifyPage); all zero when the
  // driver offers none (the miniport's poll timer then finds the completions).
  DmaAddr notify_page;
  std::array<DmaAddr, kDgBuffers> dg_sq{};
  std::array<DmaAddr, kDgBuffers> dg_cq{};
  std::array<DmaAddr, kPdBuffers> pd_sq{};
  std::array<DmaAddr, kPdBuffers> pd_cq{};
  std::array<DmaAddr, kPages> pages{};

 private:
  explicit DmaPrealloc(std::shared_ptr<GPUDevice> gpu) : gpu_(std::move(gpu)) {}
  void release();
  std::shared_ptr<GPUDevice> gpu_;
};

class DMASpace {
 public:
  // Null after logging when the pools or the preallocated memory cannot be fetched or mapped; every range
  // mapped by then is released again.
  static std::unique_ptr<DMASpace> create(std::shared_ptr<VorlaHandle> handle, std::shared_ptr<GPUDevice> gpu);
  // Releases the preallocated memory, then every node's pools.
  ~DMASpace();
  DMASpace(const DMASpace&) = delete;
  DMASpace& operator=(const DMASpace&) = delete;

  // Getters never fail; indexes are the caller's: slot 0..31, qid 1..65; dg 0..3, qid 1..128.
  DmaAddr ipc_page() const { return prealloc_->ipc_page; }
  DmaAddr pd_page(int slot) const { return prealloc_->pages[static_cast<size_t>(slot)]; }
  DmaAddr dg_page(int dg) const { return prealloc_->pages[static_cast<size_t>(32 + dg)]; }
  // No BAR1 window exists on this platform, so kernel_only makes no difference here.
  DmaAddr pd_sq_buffer(int slot, int qid, bool kernel_only) const { return prealloc_->pd_sq[pd_index(slot, qid)]; }
  DmaAddr pd_cq_buffer(int slot, int qid, bool kernel_only) const { return prealloc_->pd_cq[pd_index(slot, qid)]; }
  DmaAddr dg_sq_buffer(int dg, int qid) const { return prealloc_->dg_sq[dg_index(dg, qid)]; }
  DmaAddr dg_cq_buffer(int dg, int qid) const { return prealloc_->dg_cq[dg_index(dg, qid)]; }
  // The completion notify page: one u32 per group of 12 processors; all zero when the driver has none.
  DmaAddr notify_page() const { return prealloc_->notify_page; }

  const KernDmaPool& dma_pool() const { return pool_; }
  const int64_t* addr_offs() const { return offs_.data(); }
  // The BAR1 window's values for the upload: all zero and null on this platform.
  uint64_t bar1_window_dptr() const { return 0; }
  uint64_t bar1_page_count() const { return 0; }
  const uint64_t* bar1_page_list() const { return nullptr; }
  uint64_t bar1_prp_dptr() const { return 0; }
  uint64_t bar1_p2p_dptr() const { return 0; }
  const uint64_t* bar1_counter_pages() const { return nullptr; }

  static size_t pd_index(int slot, int qid) { return static_cast<size_t>(slot * 65 + qid - 1); }
  static size_t dg_index(int dg, int qid) { return static_cast<size_t>(dg * 128 + qid - 1); }

 private:
  DMASpace() = default;
  void release_pools();

  std::shared_ptr<VorlaHandle> handle_;
  std::shared_ptr<GPUDevice> gpu_;
  std::unique_ptr<DmaPrealloc> prealloc_;
  KernDmaPool pool_{};
  std::array<int64_t, kAddrOffsEntries> offs_{};
};

// Brand tests that choose the BAR1 regions (case-sensitive substrings of the processor's brand string).
bool is_amd_server_brand(const std::string& brand);
bool is_xeon_scalable_brand(const std::string& brand);
bool is_amd_server_cpu();
bool is_xeon_scalable_cpu();

}  // namespace vorla
