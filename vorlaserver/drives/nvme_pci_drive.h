// The NVMe PCIe drive: a local controller handed from the inbox driver to the outside driver, whose queues
// the GPU rings directly (the controller's doorbell page mapped for it) or through doorbell forwarding (the
// driver forwards what the GPU writes into the drive's DMA page). Brought up by its constructor; a SMART
// worker thread fetches the health log every 32 seconds outside the service mutex.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "vorlaserver/drives/physical_drive.h"
#include "vorlaserver/os/nvme_query.h"
#include "wire/nvme_ctrl_info.h"
#include "platform/mutex.h"

namespace vorla {

class NVMePCIDrive : public VorlaPhysicalDrive {
 public:
  // SMART fetch that runs this long counts as a removed drive.
  static constexpr uint32_t kSmartHangSeconds = 61;
  static constexpr uint32_t kSmartEveryTicks = 32;

  NVMePCIDrive(std::shared_ptr<VorlaHandle> handle, std::shared_ptr<DMASpace> dma_space,
               std::shared_ptr<GPUDevice> gpu_device, std::shared_ptr<VorlaLedManager> led_manager,
               IPCPage* ipc_page, const vlapi::PhysicalDriveConfig& config);
  ~NVMePCIDrive() override;

  // Queries and checks the controller and takes over its facts; how 0 at construction, 1 on hot-plug.
  // The query's negative result, or 0 (also when a check failed: the drive is then missing).
  [[nodiscard]] int init_drive(int how);

  DmaAddr get_doorbell_page() override;
  uint32_t doorbell_stride() override;
  bool is_rotational() override { return false; }
  void setup_doorbell() override;
  void teardown_doorbell() override;
  void update_led() override { led_update(); }
  [[nodiscard]] int reset_device() override;
  [[nodiscard]] int dealloc() override;
  [[nodiscard]] int disable_device() override;
  bool check_smart() override;
  [[nodiscard]] int get_vwc(bool& enabled) override;
  [[nodiscard]] int set_vwc(bool enable) override;
  uint32_t namespace_id() override { return ns_value_; }
  [[nodiscard]] int internal_io(InternalIoRequest& req) override;
  [[nodiscard]] int hot_plugged() override;
  [[nodiscard]] int hot_removed() override;

  void resume_smart();
  const NvmeCtrlInfo& ctrl_info() const { return ctrl_info_; }
  NVMeFeatureBits features() const { return features_; }
  const DmaAddr& doorbell_map() const { return doorbell_map_; }
  // Test view of the worker's state.
  bool smart_paused();
  // Seconds of the platform clock's monotonic time (never 0).
  static uint32_t monotonic_seconds();
  // Test seam: the start of the fetch in progress (0 none).
  void set_smart_fetch_start_for_test(uint32_t s);

 private:
  void smart_worker();
  void stop_smart_worker();
  [[nodiscard]] int init_failed(int rc);

  uint32_t ns_value_ = ~0u;
  NvmeCtrlInfo ctrl_info_{};
  DmaAddr doorbell_map_{};
  NVMeFeatureBits features_ = 0;

  platform::Mutex smart_mutex_;
  std::thread smart_thread_;
  std::condition_variable smart_cv_;
  uint32_t smart_fetch_start_ GUARDED_BY(smart_mutex_) = 0;
  bool smart_paused_ GUARDED_BY(smart_mutex_) = true;
  bool smart_running_ GUARDED_BY(smart_mutex_) = false;
  SmartSnapshot smart_fetched_ GUARDED_BY(smart_mutex_);
  std::string smart_devpath_ GUARDED_BY(smart_mutex_);  // devpath as the worker reads it
};

}  // namespace vorla
