// VorlaService: construction, destruction, activation, the stop guard and the deactivation, and the
// save-and-notify helper of the handlers.
#include "vorlaserver/core/service/vorla_service.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>

#include "platform/clock.h"
#include "platform/crt_errno.h"
#include "vorlaapi.pb.h"
#include "vorlaserver/common/log.h"
#include "vorlaserver/core/config_store.h"
#include "vorlaserver/core/event_db.h"
#include "vorlaserver/core/meta_copy.h"
#include "vorlaserver/core/server_config.h"
#include "vorlaserver/core/service/service_drives.h"
#include "vorlaserver/core/task_group.h"
#include "vorlaserver/drives/hotspare.h"
#include "vorlaserver/drives/physical_drive.h"
#include "vorlaserver/gpu/dma_space.h"
#include "vorlaserver/gpu/gpu_device.h"
#include "vorlaserver/gpu/gpu_resources.h"
#include "vorlaserver/os/miniport_service.h"
#include "vorlaserver/os/sysinfo.h"

namespace vorla {

namespace {

// The controller GPU: the first CUDA device.
constexpr int kControllerGpuOrdinal = 0;

template <class T>
T load_page(const T& field) {
  return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_acquire);
}
template <class T>
void store_page(T& field, T value) {
  std::atomic_ref<T>(field).store(value, std::memory_order_release);
}

}  // namespace

VorlaService::VorlaService(std::shared_ptr<VorlaHandle> handle_in, std::shared_ptr<VorlaConfig> config_in,
                           std::shared_ptr<ResourceUpdateNotifier> notifier_in, int32_t cpu_count_in)
    : cleaner(std::make_unique<ShutdownCleaner>()),
      handle(std::move(handle_in)),
      config(std::move(config_in)),
      notifier(std::move(notifier_in)),
      cpu_count(cpu_count_in) {
  hotspare_mgr = std::make_shared<HotspareManager>(config);
  if (config) {
    config_uuid_low_ = config->proto().uuid_low();
    config_uuid_high_ = config->proto().uuid_high();
  }
}

VorlaService::~VorlaService() {
  if (gpu_thread_.joinable() || worker_thread_.joinable()) {
    logger()->critical("VorlaService destroyed with its threads running");
    std::abort();
  }
  // Drives may outlive the service (held by tests or a later service): they must not call into this one.
  if (drive_services().owner == this) reset_drive_services();
}

void VorlaService::config_uuid(uint64_t& low, uint64_t& high) const {
  low = config_uuid_low_;
  high = config_uuid_high_;
}

bool VorlaService::gpu_asserted() const {
  if (ipc == nullptr) return false;
  return load_page(ipc->assert_code) != 0 || load_page(ipc->assert_handled) != 0;
}

int VorlaService::initialize(bool already_locked) {
  if (!already_locked) {
    platform::MutexLock lock(service_mutex);
    return activate();
  }
  service_mutex.assert_held();  // the caller's word
  return activate();
}

int VorlaService::activate() {
  auto log = logger();
  ShutdownCleaner undo;
  undo.push([this] { cleaner->run_all(); });
  // On every way out: the undo list runs (it is empty after success).
  struct RunUndo {
    ShutdownCleaner& u;
    ~RunUndo() { u.run_all(); }
  } run_undo{undo};

  if (activated) {
    undo.clear();
    return -platform::crt::kEalready;
  }

  event_db = VorlaEventDB::instance();
  if (!event_db) {
    log->error("Failed to initialize event DB");
    return -EINVAL;
  }
  cleaner->push([this] { event_db.reset(); });

  if (detail::acquire_cc_manager(*this) != 0) {
    log->error("Failed to initialize CC manager");
    return -EINVAL;
  }
  cleaner->push([this] { cc_mgr.reset(); });

  {
    VorlaServerConfig settings;
    if (settings.get_bool("tcc")) {
      bool need_reboot = false;
      if (!ensure_tcc_mode(kControllerGpuOrdinal, need_reboot)) return -EINVAL;
      if (need_reboot) tcc_switch_pending = true;
    } else if (settings.get_bool("hags")) {
      bool changed = false;
      os_enable_hags(changed);
      if (changed) hags_switch_pending = true;
    }
    if (tcc_switch_pending || hags_switch_pending) return -EINVAL;
  }

  gpu = GPUDevice::create(handle, kControllerGpuOrdinal);
  if (!gpu) {
    log->error("Failed to get GPU device");
    return -EINVAL;
  }
  cleaner->push([this] { gpu.reset(); });

  dma = DMASpace::create(handle, gpu);
  if (!dma) {
    log->error("Failed to setup host DMA memory");
    return -ENOMEM;
  }
  cleaner->push([this] { dma.reset(); });

  if (upload_gpu_resources(&dma->dma_pool(), dma->addr_offs(), 0, dma->bar1_window_dptr(), dma->bar1_page_count(),
                           dma->bar1_page_list(), dma->bar1_prp_dptr(), dma->bar1_p2p_dptr(),
                           dma->bar1_counter_pages()) != 0) {
    log->error("Failed to init GPU device resources");
    return -ENOMEM;
  }
  cleaner->push([] { free_gpu_paddr_tables(); });

  ipc_addr = dma->ipc_page();
  ipc = reinterpret_cast<IPCPage*>(ipc_addr.uva);
  std::memset(static_cast<void*>(ipc), 0, sizeof(IPCPage));
  store_page(ipc->work_dg, static_cast<int16_t>(-1));
  cleaner->push([this] {
    ipc = nullptr;
    ipc_addr = DmaAddr{};
  });

  detail::apply_led_config(*this);
  platform::clock().sleep_for(std::chrono::seconds(1));

  if (int rc = detail::restore_drives(*this); rc < 0) {
    if (rc != kConfigRefusedByDrives && rc != kConfigDoesNotFitDrives)
      log->error("Initialize failed: some PD got error: {}", rc);
    return rc;
  }
  // A server that ended without its deactivation (killed) left its groups and virtual drives in the
  // miniport; nothing serves them any more, and the groups below could not be created again over them.
  (void)ioctl_destroy_all(handle);
  if (int rc = detail::restore_groups(*this); rc < 0) return rc;
  detail::restore_cache_pairs(*this);
  (void)save_config_and_notify();  // a failed save is logged; the next change saves again
  detail::load_hotspares(*this);

  {
    platform::MutexLock gpu_lock(gpu_mutex);
    gpu_running = true;
    gpu_exited = false;
  }
  store_page(ipc->assert_code, 0u);
  store_page(ipc->assert_handled, static_cast<uint8_t>(0));

  gpu_thread_ = std::thread([this] { gpu_thread(); });
  worker_running = true;
  worker_thread_ = std::thread([this] { worker_thread(); });

  if (!dg_map.empty()) (void)kick_gpu_thread(false);  // a failed kick is logged

  undo.clear();
  activated = true;
  return 0;
}

bool VorlaService::prepare_shutdown() {
  platform::MutexLock lock(service_mutex);
  if (!activated) return true;
  if (gpu_asserted()) {
    logger()->warn("GPU Asserted: Force shutdown required.");
    return false;
  }
  return !detail::any_vd_busy(*this);
}

void VorlaService::shutdown() {
  platform::MutexLock lock(service_mutex);
  if (!activated) return;
  if (gpu_asserted()) {
    logger()->warn("GPU Asserted: Force shutdown required.");
    return;
  }
  detail::offline_virtual_drives(*this);

  // The worker's cycle takes service_mutex; nothing else can take it now (the API server and the device
  // notifications are gone).
  worker_running = false;
  {
    std::lock_guard<std::mutex> wake(worker_sleep_mutex);
    worker_wake.notify_all();
  }
  lock.unlock();
  if (worker_thread_.joinable()) worker_thread_.join();
  lock.lock();

  detail::remove_stripe_caches(*this);
  // The virtual drives go first, with the kernels still serving them: the miniport pauses each one and
  // lets its write-back reach the members. The kernels' stop then flushes the members' caches.
  std::set<int32_t> unclean = detail::stop_virtual_drives(*this);
  (void)kick_gpu_thread(true);  // logged; a gpu thread that did not stop is handled below
  // Kernels whose thread did not end may still be writing: no group is clean then.
  if (!end_gpu_thread())
    for (const auto& [id, g] : dg_map) unclean.insert(id);
  // A member the kernels gave up after the worker's last cycle is recorded before the groups are saved.
  (void)check_gpu_pd_failures();
  detail::stop_groups_in_miniport(*this);
  detail::mark_groups_clean(*this, unclean);
  detail::save_cc_task(*this);
  (void)save_config();  // logged; the stop goes on
  notify_all_kinds();
  dg_map.clear();

  // Each drive ends on a thread of its own when the reference taken out here was its last.
  TaskGroup drops;
  for (auto it = pd_map.begin(); it != pd_map.end(); it = pd_map.erase(it)) {
    std::shared_ptr<VorlaPhysicalDrive> pd = std::move(it->second);
    drops.add([pd = std::move(pd)]() mutable {
      pd.reset();
      return 0;
    });
  }
  (void)drops.wait_all();  // the jobs only drop references

  activated = false;
  cleaner->run_all();
}

int VorlaService::save_config() {
  if (!config) return -EINVAL;
  MetaCopyTargets drives = detail::meta_copy_targets(*this);
  return config->save(&drives);
}

int VorlaService::save_config_and_notify() {
  int rc = save_config();
  notify_all_kinds();
  return rc;
}

void VorlaService::notify(ResourceKind kind) {
  if (notify_hook) notify_hook({kind});
}

void VorlaService::notify_all_kinds() {
  if (notify_hook) notify_hook({ResourceKind::kPd, ResourceKind::kDg, ResourceKind::kVd, ResourceKind::kCc});
}

HotspareManager& hotspares(VorlaService& svc) {
  if (!svc.hotspare_mgr) svc.hotspare_mgr = std::make_shared<HotspareManager>(svc.config);
  return *svc.hotspare_mgr;
}

void post_event(VorlaService& svc, uint64_t code, const std::map<std::string, std::string>& keys) {
  auto db = svc.event_db ? svc.event_db : VorlaEventDB::instance();
  if (db) (void)db->add_event(code, keys);
}

}  // namespace vorla
