// The outside kernel driver's stand-in: answers every control code of its control device as the real
// driver would (records checked for exact lengths, Win32 errors for wrong lengths and unknown codes), hands
// miniport service requests to the adapter the miniport registered, and implements the exports the
// miniport calls (DMA pools, group rings and doorbell pages, page allocation, address lists, doorbell
// forwarding, the completion notify callback).
//
// Physical layout it publishes (shared with the GPU kernels and the miniport):
//  - DMA pools per NUMA node, each one contiguous range whose last pages hold the table of its pages'
//    physical addresses; kernel addresses are physical + kern_va_delta (KernDmaPool bytes 20..27).
//  - The preallocated buffers of PreallocMemRecord; index 5221 (beyond what the server reads) is the
//    completion notify page: one u32 per group of 12 processors at +4g, bit i = processor 12g + i.
//  - A controller's PD queues: slot s (= kernel id) queue q uses PD SQ buffer s*65+q-1 and PD CQ buffer
//    s*65+q-1, min(2^queue_len_log2, 512) entries; the driver keeps I/O queue io_queues+1 for itself.
//  - Doorbell forwarding page of slot s: prealloc page 5185+s, stride 4 (SQ q tail at 8q, CQ q head at 8q+4).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/control_device.h"
#include "platform/kexport.h"
#include "platform/mutex.h"
#include "platform/phys_mem.h"
#include "sim/kdriver/kdriver_host.h"
#include "sim/nvme/nvme_controller.h"
#include "sim/nvme/nvme_host.h"
#include "wire/kdriver_records.h"

namespace vorla::sim {

inline constexpr uint32_t kNotifyPageIndex = PreallocMemRecord::kNotifyPage;
inline constexpr int kMaxKernelIds = 32;
inline constexpr uint32_t kPdQueuesPerSlot = 65;

class KDriver : public platform::KernelExportDriver {
 public:
  // REQUIRES: host outlives the driver.
  explicit KDriver(KDriverHost& host);
  ~KDriver() override;

  // Places the DMA pools and preallocated buffers; starts the notify and forwarding threads.
  [[nodiscard]] bool start(std::string& error);
  void stop();

  // One control request. Journaled by the caller.
  platform::ControlReply handle(uint32_t code, const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t out_len,
                                std::string& detail);

  // ---- drives held by the driver ----
  // Takes an NVMe controller: gives it a kernel id, enables it and creates its queues. The id, or < 0.
  [[nodiscard]] int attach_nvme(const std::shared_ptr<NvmeController>& ctrl, std::string& error);
  // Lets go of it (frees its kernel id, disables the controller when still present).
  void detach_nvme(const std::string& name);
  int kernel_id_of(const std::string& name) const;

  const KernDmaPool& dma_pool() const { return pool_; }
  const PreallocMemRecord& prealloc() const { return *prealloc_; }
  int64_t kern_va_delta() const { return va_delta_; }
  // A page-aligned buffer in physical memory for the storage stack's data (SRB data buffers), so that
  // BuildPhyAddrListByVa can resolve it. Null when the aperture is exhausted.
  void* alloc_user_buffer(uint64_t len);

  // Optional hook for the PCI configuration codes (the device tree answers them).
  using PciConfigHook = std::function<platform::ControlReply(uint32_t code, const uint8_t* in, uint32_t in_len,
                                                             uint8_t* out, uint32_t out_len)>;
  void set_pci_config_hook(PciConfigHook hook);
  // Notify callbacks made so far (one per group word with bits set).
  uint64_t notifications() const { return notifications_.load(); }
  // Takes the completion notifications posted so far, as the notify thread does (the calling thread takes
  // the interrupt): for a thread that waits for a completion and holds the claim on the driver's activity
  // (platform::activity_claim), so that the notify thread need not wake for it. True when it took any.
  bool take_notifications();
  // How long a service request may take before the driver gives up on the adapter.
  void set_service_timeout(std::chrono::milliseconds t) { service_timeout_ = t; }

  // ---- exports (platform/kexport.h) ----
  platform::NTSTATUS vorla_register_vir_device(const platform::VirDeviceRegistration& reg) override;
  void vorla_unregister_vir_device(platform::DEVICE_OBJECT* adapter_device) override;
  void* vorla_vir_get_dbs_vaddr(int dg_id) override;
  void* vorla_vir_get_sq_vaddr(int dg_id, int qid) override;
  uint64_t vorla_vir_get_sq_paddr(int dg_id, int qid) override;
  void* vorla_vir_get_cq_vaddr(int dg_id, int qid) override;
  uint64_t vorla_vir_get_cq_paddr(int dg_id, int qid) override;
  int vorla_alloc_pages(int node, int count, uint64_t* pages) override;
  void vorla_free_pages(int node, int count, uint64_t* pages) override;
  platform::NTSTATUS BuildPhyAddrListFromDmaPool(uint64_t** list, uint32_t count, int node,
                                                 const uint64_t* pages) override;
  platform::NTSTATUS BuildPhyAddrListByVa(uint64_t** list, const void* buffer, uint32_t count,
                                          bool is_write) override;
  void FreePhyAddrList(uint64_t* list) override;
  platform::DEVICE_OBJECT* vorla_get_pd_object_by_id(int pd_id) override;
  void vorla_release_pd_object(platform::DEVICE_OBJECT* device) override;
  void DblFw_DoForward(int arg) override;

 private:
  enum class SlotKind { kFree, kNvme, kBlk, kFake };
  struct Slot {
    SlotKind kind = SlotKind::kFree;
    std::string drive;
    std::shared_ptr<NvmeController> ctrl;
    std::shared_ptr<NvmeHost> host;
    uint32_t io_queues = 0;        // PD queues 1..io_queues
    uint32_t queue_entries = 0;
    int dg = -1;
    bool dblfw = false;
    bool forcekmem = false;
    bool disabled = false;
    std::chrono::steady_clock::time_point ready_at{};
  };
  struct NodePool {
    uint64_t kern_phys = 0, gpu_phys = 0;
    uint32_t kern_pages = 0, gpu_pages = 0, kern_data_pages = 0;
    std::vector<bool> used;        // kernel pool data pages handed out
  };

  platform::ControlReply reply(uint32_t error, uint32_t bytes = 0) {
    platform::ControlReply r;
    r.error = error;
    r.bytes_returned = bytes;
    return r;
  }

  // ---- control codes: one entry each in kControlCodes, sizes checked by handle() before the handler runs ----
  struct Request {
    uint32_t code;
    const uint8_t* in;
    uint32_t in_len;
    uint8_t* out;
    uint32_t out_len;
  };
  struct InputSize {
    uint32_t min, max;
  };
  static constexpr InputSize kAnyInput{0, UINT32_MAX};
  static constexpr InputSize exactly(uint32_t n) { return {n, n}; }
  static constexpr InputSize at_least(uint32_t n) { return {n, UINT32_MAX}; }
  using Handler = platform::ControlReply (KDriver::*)(const Request& rq, std::string& detail);
  struct ControlCode {
    uint32_t code;
    InputSize in;  // the input lengths taken; a non-zero minimum also needs an input buffer
    uint32_t out;  // the output room needed (0: none checked here)
    Handler handler;
  };
  static const ControlCode kControlCodes[];

  platform::ControlReply get_dma_pool(const Request& rq, std::string& detail);
  platform::ControlReply map_range(const Request& rq, std::string& detail);
  platform::ControlReply unmap_range(const Request& rq, std::string& detail);
  platform::ControlReply get_prealloc_mem(const Request& rq, std::string& detail);
  platform::ControlReply nvme_query(const Request& rq, std::string& detail);
  platform::ControlReply nvme_dealloc(const Request& rq, std::string& detail);
  platform::ControlReply slot_reset(const Request& rq, std::string& detail);
  platform::ControlReply alloc_fake_id(const Request& rq, std::string& detail);
  platform::ControlReply free_fake_id(const Request& rq, std::string& detail);
  platform::ControlReply blk_create(const Request& rq, std::string& detail);
  platform::ControlReply blk_destroy(const Request& rq, std::string& detail);
  platform::ControlReply get_cpu_nr(const Request& rq, std::string& detail);
  platform::ControlReply dblfw_setup(const Request& rq, std::string& detail);
  platform::ControlReply dblfw_clear(const Request& rq, std::string& detail);
  platform::ControlReply get_driver_version(const Request& rq, std::string& detail);
  platform::ControlReply forcekmem_set(const Request& rq, std::string& detail);
  platform::ControlReply internal_io(const Request& rq, std::string& detail);
  platform::ControlReply opal(const Request& rq, std::string& detail);
  platform::ControlReply pd_set_dg(const Request& rq, std::string& detail);
  platform::ControlReply ctrler_disable(const Request& rq, std::string& detail);
  platform::ControlReply pci_config(const Request& rq, std::string& detail);
  platform::ControlReply service_request(const Request& rq, std::string& detail);

  uint32_t dealloc_all(uint32_t kid);
  uint32_t reset_queues(uint32_t kid);
  int create_pd_queues(Slot& s, int kid);
  uint64_t pd_sq_phys(int kid, uint32_t q) const;
  uint64_t pd_cq_phys(int kid, uint32_t q) const;
  uint64_t scratch_for(const std::string& drive);
  std::shared_ptr<NvmeHost> host_of(uint32_t kid, Slot* copy);
  int alloc_id(SlotKind kind) REQUIRES(mu_);
  void notify_loop();
  void forward_loop();
  uint8_t* kva(uint64_t phys, uint64_t len) const;

  KDriverHost& host_;  // the machine the driver runs in
  std::shared_ptr<platform::PhysMem> pm_;
  int64_t va_delta_ = 0;
  KernDmaPool pool_{};
  std::unique_ptr<PreallocMemRecord> prealloc_;
  std::vector<NodePool> nodes_;
  uint64_t aperture_ = 0, aperture_len_ = 0;
  std::chrono::milliseconds service_timeout_{60000};

  class PdDevice;
  std::shared_ptr<PdDevice> pd_devices_[kMaxKernelIds] GUARDED_BY(mu_);  // made on first use, kept

  mutable platform::Mutex mu_;
  Slot slots_[kMaxKernelIds] GUARDED_BY(mu_);
  std::map<std::string, uint64_t> scratch_ GUARDED_BY(mu_);  // drive -> host scratch memory
  uint64_t aperture_next_ GUARDED_BY(mu_) = 0;
  platform::VirDeviceRegistration reg_ GUARDED_BY(mu_){};
  bool registered_ GUARDED_BY(mu_) = false;
  std::string driver_version_;
  PciConfigHook pci_hook_ GUARDED_BY(mu_);
  platform::Mutex notify_mu_;  // held while the notify callback runs
  platform::Mutex fwd_mu_;  // one forwarding pass at a time
  std::vector<uint32_t> fwd_last_ GUARDED_BY(fwd_mu_);  // last forwarded word per slot/offset
  std::atomic<uint64_t> forwarded_{0};           // doorbells forwarded so far

  std::atomic<bool> running_{false};
  std::atomic<uint64_t> notifications_{0};
  std::thread notify_thread_, forward_thread_;
};

}  // namespace vorla::sim
