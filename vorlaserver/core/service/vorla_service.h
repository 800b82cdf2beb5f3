// VorlaService: the server's core object. It owns the drives, drive groups and virtual drives, the GPU
// objects, the control page shared with the GPU kernels and the two threads that run the array engine (the
// worker thread and the gpu thread). Activation (initialize) connects it to the event database, the
// consistency-check manager, the GPU and the DMA memory and re-creates the configured drives and groups;
// shutdown undoes that. The gRPC handlers (vorlaserver/rpc/) reach the service through one shared
// reference and hold service_mutex for their whole body.
//
// Lock order: service_mutex, then gpu_mutex, then the notifier's mutex, then a stream's own mutex. The gpu
// thread never takes service_mutex; every kick is made with service_mutex held.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vorlaserver/common/ipc_page.h"
#include "vorlaserver/core/cleaner.h"
#include "vorlaserver/gpu/gpu_device.h"
#include "platform/mutex.h"

namespace vlapiv2 {
class ManagedResourcesInfo;
}

namespace vorla {

class VorlaPhysicalDrive;
class VorlaDriveGroup;
class VorlaVirtualDrive;
class VorlaHandle;
class VorlaConfig;
class VorlaEventDB;
class DMASpace;
class GPUDevice;
class CCManager;
class HotspareManager;
class VorlaLedManager;
class ResourceUpdateNotifier;

// The kinds of the resource-change feed (same numbers as vlapiv2::ResourceType).
enum class ResourceKind : int {
  kPd = 0,
  kDg = 1,
  kVd = 2,
  kCc = 8,
  kServiceStatus = 10,
};

// The activation's refusal of a configuration file that is older than the drives' copies, or differs from
// their copies of its own epoch (-ESTALE).
inline constexpr int kConfigRefusedByDrives = -ESTALE;
// The activation's refusal of a configuration whose groups are larger than their members present can hold
// (-ENOSPC). Like kConfigRefusedByDrives, nothing has been written.
inline constexpr int kConfigDoesNotFitDrives = -ENOSPC;

// Key of a virtual drive in the stripe-cache maps: group id * 65536 + the drive's own id.
constexpr int32_t vd_key(int32_t dg_id, int32_t vd_id) { return dg_id * 65536 + vd_id; }

class VorlaService {
 public:
  // cpu_count is the number of per-processor queues of every group, already capped at 128 by the caller.
  VorlaService(std::shared_ptr<VorlaHandle> handle, std::shared_ptr<VorlaConfig> config,
               std::shared_ptr<ResourceUpdateNotifier> notifier, int32_t cpu_count);
  // REQUIRES: both threads joined (shutdown did that) or never started; a joinable thread ends the process.
  virtual ~VorlaService();
  VorlaService(const VorlaService&) = delete;
  VorlaService& operator=(const VorlaService&) = delete;

  // ---- Life cycle ----

  // Activation, once at start. already_locked: the caller holds service_mutex. 0; -103 already activated;
  // -22 (event database, consistency-check manager, GPU device, pending TCC/HAGS switch); -12 (DMA space,
  // GPU resources); -5 (a drive could not be created, a group member is missing); kConfigRefusedByDrives
  // (a drive holds a newer copy of this configuration than the file, or a copy of the file's epoch with
  // other contents: nothing is written, and the run sequence ends); kConfigDoesNotFitDrives (a group is
  // larger than its members present hold; the same); or a group's start result. On failure
  // the service stays not activated and answers only the ungated RPCs.
  [[nodiscard]] int initialize(bool already_locked);
  // The stop guard: true when the service may stop (not activated, or no GPU assertion and no virtual
  // drive in use). Takes service_mutex.
  bool prepare_shutdown() EXCLUDES(service_mutex);
  // The deactivation: takes service_mutex; nothing happens when not activated or after a GPU assertion.
  // Bounded: a gpu thread that has not ended gpu_stop_limit after the shutdown kick is left behind.
  void shutdown() EXCLUDES(service_mutex);

  // ---- Kick handshake (gpu_thread.cc) ----

  // Asks the gpu thread to relaunch the kernels with the current state (shutdown false) or to stop them and
  // end (shutdown true), waits for its acknowledgement, then destroys queued groups, flushes write caches
  // and (restart only) brings the miniport's virtual drives in line. Returns at once when the gpu thread
  // is not running, and without waiting after a GPU assertion (the kernels are parked). 0, -5 after a GPU
  // assertion, or -110 when the gpu thread gave no access or acknowledgement within the kick's time limit
  // (logged as an error; the post-acknowledgement steps are skipped).
  [[nodiscard]] int kick_gpu_thread(bool shutdown) REQUIRES(service_mutex);

  // ---- Helpers of the RPC handlers ----

  // Saves the configuration (file and every drive's metadata copy) and announces VORLA_PD, VORLA_DG,
  // VORLA_VD and VORLA_CC in this order. The save's result (0 or negative); the announcement happens also
  // when the save failed.
  [[nodiscard]] int save_config_and_notify() REQUIRES(service_mutex);
  // Saves the configuration with the drives of pd_map; 0 or the save's negative result.
  [[nodiscard]] int save_config() REQUIRES(service_mutex);
  // Announces one resource kind to the change feed (no-op without a notifier hook). No lock needed: the
  // hook is set before activation, and the notifier has a lock of its own.
  void notify(ResourceKind kind);
  void notify_all_kinds();  // PD, DG, VD, CC

  // Whether initialize has succeeded and shutdown has not run (no lock needed).
  bool activated_flag() const { return activated.load(); }
  // A TCC or GPU-scheduling switch waits for a reboot (no lock needed).
  bool reboot_pending() const { return tcc_switch_pending.load() || hags_switch_pending.load(); }
  // The running configuration's identity (0, 0 without a configuration). No lock needed.
  void config_uuid(uint64_t& low, uint64_t& high) const;
  // Whether the GPU kernels reported an assertion (assert_code or assert_handled set in the control page).
  bool gpu_asserted() const;

  // ---- Snapshot of the second API (managed_resources.cc) ----

  // Appends every drive, group, virtual drive and the consistency-check state, from the live objects, in
  // that order. Takes service_mutex for the whole snapshot. The control page and the consistency-check
  // manager are read only while activated.
  void fill_managed_resources(vlapiv2::ManagedResourcesInfo& reply) EXCLUDES(service_mutex);
  // The four steps.
  void fill_pd_resources(vlapiv2::ManagedResourcesInfo& reply) REQUIRES(service_mutex);
  void fill_dg_resources(vlapiv2::ManagedResourcesInfo& reply) REQUIRES(service_mutex);
  void fill_vd_resources(vlapiv2::ManagedResourcesInfo& reply) REQUIRES(service_mutex);
  void fill_cc_resources(vlapiv2::ManagedResourcesInfo& reply) REQUIRES(service_mutex);

  // ---- Hot-plug (hotplug_service.cc) ----

  // Device notifications: each takes service_mutex and does nothing while not activated.
  void handle_nvme_subsys_added(const std::string& nqn) EXCLUDES(service_mutex);
  void handle_disk_added(const std::string& path) EXCLUDES(service_mutex);
  void handle_disk_removed(const std::string& path) EXCLUDES(service_mutex);
  void handle_pd_event(uint32_t code, const std::string& nqn) EXCLUDES(service_mutex);
  // True when the gpu thread must be kicked.
  bool handle_pd_added(const std::string& guid, bool from_driver) REQUIRES(service_mutex);
  bool handle_pd_removed(const std::string& guid) REQUIRES(service_mutex);
  // A drive's removal as soon as it is announced, before its handler runs: records its key (a guid or NQN,
  // or with by_path a disk path). Takes only a lock of its own, so the thread that receives the device
  // notifications records a second removal while the first one's handler waits in its kick.
  void notice_removal(const std::string& key, bool by_path);
  // Tells the kernels at once of every recorded removal of a member: its slot reads missing in the control
  // page, so they stop waiting for its commands and serve its blocks from the others. The removal's handler
  // does the rest when its turn comes. Every kick calls this while it waits for the kernels.
  void apply_removal_notices() REQUIRES(service_mutex);

  // ---- Thread procedures ----

  // The once-a-second housekeeping loop (worker_thread.cc); returns when worker_running is cleared.
  void worker_thread();
  // The kernels' owner (gpu_thread.cc); returns after a shutdown kick.
  void gpu_thread();

  // The worker thread's checks. Each returns true when it changed something.
  bool check_gpu_pd_failures() REQUIRES(service_mutex);
  bool update_progress() REQUIRES(service_mutex);
  bool check_pd_smart() REQUIRES(service_mutex);
  bool check_cc() REQUIRES(service_mutex);
  // Members the kernels gave up as missing while their drive stayed attached (too slow): brought back
  // through the return of a missing member once a probe read is answered in time (worker_checks.cc).
  bool check_slow_members() REQUIRES(service_mutex);
  // Events for the rows a rebuild of dg could not write and retries, and for those rows once the rebuild
  // has written them (finished).
  void report_open_rows(const VorlaDriveGroup& dg, bool finished) REQUIRES(service_mutex);
  // Hot-spare replacement of failed members (hot-spare code).
  bool replace_failed_pds() REQUIRES(service_mutex);
  // Turns a new GPU assertion of the control page into a diagnostic report; runs without service_mutex
  // (diagnostic-report code).
  void check_gpu_assertion();

  // ---- Members ----

  // The service lock: held by every RPC handler for its whole body, by the worker thread's cycles, the
  // device-event handlers, the activation and the deactivation. Not recursive.
  platform::Mutex service_mutex;
  // Written under service_mutex; atomic because the ungated RPCs read them without it.
  std::atomic<bool> tcc_switch_pending{false};   // reboot needed (the GPU was switched to TCC)
  std::atomic<bool> activated{false};            // initialize succeeded and shutdown has not run
  std::atomic<bool> hags_switch_pending{false};  // reboot needed (GPU scheduling was enabled)
  // Releases of what the activation made; run by the deactivation (and by a failed activation).
  std::unique_ptr<ShutdownCleaner> cleaner;
  // All drives by guid, all groups by id (0..3).
  std::map<std::string, std::shared_ptr<VorlaPhysicalDrive>> pd_map GUARDED_BY(service_mutex);
  std::map<int32_t, std::shared_ptr<VorlaDriveGroup>> dg_map GUARDED_BY(service_mutex);
  // The hot-spare registry and the LED manager; a handler makes either on first use.
  std::shared_ptr<HotspareManager> hotspare_mgr GUARDED_BY(service_mutex);
  std::shared_ptr<VorlaLedManager> led_mgr GUARDED_BY(service_mutex);
  std::shared_ptr<VorlaHandle> handle;
  std::shared_ptr<VorlaConfig> config;
  std::shared_ptr<ResourceUpdateNotifier> notifier;
  std::shared_ptr<GPUDevice> gpu;  // empty until activation
  std::shared_ptr<DMASpace> dma;   // empty until activation
  int32_t cpu_count = 1;
  // I/O queues per drive the GPU engine uses: lowered to each present drive's I/O queue count, never raised.
  uint32_t pd_queue_count GUARDED_BY(service_mutex) = 65;
  DmaAddr ipc_addr{};       // where the control page lives
  IPCPage* ipc = nullptr;   // its host address; drives and groups keep the same pointer

  std::thread gpu_thread_;
  bool gpu_running GUARDED_BY(gpu_mutex) = false;  // the gpu thread may run; cleared by a shutdown kick
  platform::Mutex gpu_mutex;
  std::condition_variable gpu_wake;
  std::condition_variable gpu_ack;
  std::atomic<bool> gpu_exited{false};  // the gpu thread has ended (a kick then returns at once)
  // The longest the stop waits for the gpu thread to end after the shutdown kick, on the platform clock.
  // A gpu thread still running then is left behind (detached, an error logged) so the stop and the process
  // can end; the groups are then not marked clean.
  std::chrono::steady_clock::duration gpu_stop_limit = std::chrono::seconds(60);
  std::thread worker_thread_;
  std::atomic<bool> worker_running{false};
  std::atomic<uint64_t> worker_cycle{0};
  std::mutex worker_sleep_mutex;        // with worker_wake: lets a stop cut the worker's 1-second sleep short
  std::condition_variable worker_wake;

  // The gpu thread works them off while a kicker holds service_mutex.
  std::vector<std::shared_ptr<VorlaPhysicalDrive>> pending_prep_pds GUARDED_BY(service_mutex);
  std::vector<std::shared_ptr<VorlaPhysicalDrive>> pending_teardown_pds GUARDED_BY(service_mutex);
  // Members given up for slowness, by guid, with their probe (check_slow_members).
  struct SlowMemberProbe {
    std::chrono::steady_clock::time_point next;  // when the next probe starts
    std::future<bool> answer;                    // a probe running or done (valid) or none
  };
  std::map<std::string, SlowMemberProbe> slow_members GUARDED_BY(service_mutex);
  // Rows (member blocks, [first, end)) a group's rebuild holds open that have been reported, by group id
  // (report_open_rows, worker_checks.cc).
  std::map<int32_t, std::set<std::pair<uint64_t, uint64_t>>> open_rows_reported GUARDED_BY(service_mutex);
  // Groups whose kernel object the next kick destroys after the acknowledgement.
  std::vector<int32_t> queued_dg_destroys GUARDED_BY(service_mutex);
  // Removals announced and not yet told to the kernels: key and whether it is a disk path.
  platform::Mutex removal_mutex;
  std::vector<std::pair<std::string, bool>> removal_notices GUARDED_BY(removal_mutex);
  // Stripe-cache pairing by vd_key: cache drive -> its user, and served drive -> its cache.
  std::map<int32_t, std::shared_ptr<VorlaVirtualDrive>> cache_users GUARDED_BY(service_mutex);
  std::map<int32_t, std::shared_ptr<VorlaVirtualDrive>> vd_caches GUARDED_BY(service_mutex);
  std::shared_ptr<VorlaEventDB> event_db;  // empty until activation
  std::shared_ptr<CCManager> cc_mgr;       // empty until activation

  // Delivery of the change feed: called by notify() with one kind and by notify_all_kinds() with the four
  // in that order, as one announcement. connect_resource_notifier (rpc/resource_notifier.h) points it at
  // the notifier; empty means announcements go nowhere.
  std::function<void(const std::vector<ResourceKind>&)> notify_hook;

 private:
  // initialize's work, under service_mutex.
  [[nodiscard]] int activate() REQUIRES(service_mutex);
  // One worker cycle's checks and their consequences.
  void run_worker_checks() REQUIRES(service_mutex);
  // Takes gpu_mutex unless the GPU has asserted (a parked engine keeps it for good) or the platform clock
  // passed deadline first. True when taken; else false with rc -5 (asserted) or -110 (timed out).
  [[nodiscard]] bool try_lock_gpu_mutex(std::chrono::steady_clock::time_point deadline, int& rc)
      TRY_ACQUIRE(true, gpu_mutex) REQUIRES(service_mutex);
  // The stop's end of the gpu thread: joins it once it has ended, or detaches it when it has not ended
  // within gpu_stop_limit (logged as an error). True when the thread has ended (or never ran).
  bool end_gpu_thread();

  // The configuration's identity, kept at construction: the load makes it and nothing changes it while the
  // service lives, and config_uuid reads it without service_mutex while a handler may be rewriting the
  // configuration (a failed save puts it back whole, clearing every field first).
  uint64_t config_uuid_low_ = 0;
  uint64_t config_uuid_high_ = 0;
};

// The service's hot-spare registry, made on first use when activation has not made it.
HotspareManager& hotspares(VorlaService& svc) REQUIRES(svc.service_mutex);

// Posts an event of the catalogue with its keys to the service's event database (or the process-wide one).
void post_event(VorlaService& svc, uint64_t code, const std::map<std::string, std::string>& keys);

}  // namespace vorla
