// The Storport and kernel-services stand-in: loads a virtual miniport through its driver entry and runs it
// as Windows would, on virtual processors (one thread each, running StartIo calls and DPCs at dispatch
// level), a timer thread, system threads bound to a processor, port work items, pool memory with tags, the
// adapter's registry values and the debug-print log. It issues SCSI requests to logical units as the disk
// class driver would and hands back SRB status, SCSI status, sense data and bytes.
//
// Oracles: every request block is completed exactly once (double completions and requests left
// outstanding are counted), pool allocations are accounted by tag, and blocking waits at dispatch level are
// counted by the platform layer (platform::irql_violations()).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/activity.h"
#include "platform/mutex.h"
#include "platform/storport.h"

namespace vorla::sim {

struct MachineConfig;

struct StorportConfig {
  uint32_t processors = 4;
  uint32_t numa_nodes = 1;
  std::map<std::string, uint32_t> registry;  // Parameters\Device values
  platform::STOR_DPC_WATCHDOG_INFORMATION watchdog;  // DpcWatchdogLimit 0: the watchdog is off
  int request_timeout_ms = 30000;  // a request not completed by then counts as lost
};

// The stand-in's view of the processors, NUMA nodes and registry values of a machine description.
StorportConfig storport_config_from(const MachineConfig& machine);

// What a SCSI request came back with.
struct ScsiResult {
  uint8_t srb_status = 0;       // with the autosense bit as the miniport left it
  uint8_t scsi_status = 0;
  std::vector<uint8_t> sense;   // the sense buffer (its whole length)
  uint32_t transfer_length = 0;
  bool lost = false;            // not completed within the request timeout
  // Lost, and the miniport still holds it after the port's reset: its buffers may still be written or read
  // by the request and must not be handed on.
  bool held = false;
  uint8_t status() const { return platform::SRB_STATUS(srb_status); }
};

// One logical unit the port has found.
struct UnitInfo {
  uint8_t target = 0;
  uint8_t lun = 0;
  uint64_t blocks = 0;       // from READ CAPACITY(16)
  uint32_t block_size = 0;
  std::string vendor, product;  // INQUIRY bytes 8..15 and 16..31, as the unit answered them
  std::string serial;           // unit serial number page (0x80)
  std::vector<uint8_t> vpd83;   // device identification page (0x83), whole
  // The largest transfer in bytes: what the miniport set in the port configuration when the unit started,
  // bounded by the maximum transfer length of its block limits page (0xB0); 0 when it gave none.
  uint32_t max_transfer = 0;
  // The optimal transfer length granularity of the block limits page, in blocks (0 when none).
  uint32_t granularity = 0;
  // READ CAPACITY(16) shows logical block provisioning (LBPME): the unit takes UNMAP.
  bool unmap = false;
};

class StorportSim : public platform::KernelHost, public std::enable_shared_from_this<StorportSim> {
 public:
  // Creates the stand-in and installs it as the process-wide kernel host.
  static std::shared_ptr<StorportSim> install(const StorportConfig& cfg);
  explicit StorportSim(const StorportConfig& cfg);
  ~StorportSim() override;

  // Loads the miniport (calls its driver entry) and starts the adapter: find adapter, initialise,
  // passive initialisation. Returns the driver entry's status, or STATUS_UNSUCCESSFUL when the adapter
  // did not start.
  platform::NTSTATUS load(platform::DRIVER_INITIALIZE entry);
  bool adapter_started() const { return started_; }
  // PnP removal of the adapter, then release of its resources. Safe to call twice.
  void remove_adapter();
  // Stops everything; called by the destructor. Uninstalls the host when it is this one.
  void shutdown();

  // Service request (the envelope bytes) through the miniport's service-request routine; the IRP status.
  platform::NTSTATUS service_request(const std::vector<uint8_t>& envelope);
  // The adapter device object; the outside driver sends IOCTL_MINIPORT_PROCESS_SERVICE_IRP to it.
  platform::DEVICE_OBJECT* adapter_device();

  // A SCSI request on processor `cpu` (its StartIo runs there). BUSY answers are retried by the port, as
  // the disk class driver retries them: up to 2000 times, 1 ms apart, for at most the request time-out in
  // all; then the BUSY answer is the result. (A miniport that answers BUSY for a request its drives keep
  // failing would otherwise hold the caller for 2000 of those failures.)
  ScsiResult scsi(uint8_t target, uint8_t lun, const std::vector<uint8_t>& cdb, uint8_t* data, uint32_t length,
                  uint32_t cpu = 0, uint8_t sense_length = 18);
  // The same, started without waiting; wait() returns its result. A request not completed within the
  // request timeout is taken back as the port driver does: the miniport's bus reset, after which the
  // miniport completes (or aborts) what it holds; wait() then returns it lost, and held when the miniport
  // has still not given it up.
  struct Pending;
  std::shared_ptr<Pending> start(uint8_t target, uint8_t lun, const std::vector<uint8_t>& cdb, uint8_t* data,
                                 uint32_t length, uint32_t cpu = 0, uint8_t sense_length = 18);
  ScsiResult wait(const std::shared_ptr<Pending>& p);
  // From now on every wait (those under way too) returns at once, as lost, for a request not completed
  // yet: the machine is stopping, and a request whose group nobody serves any more would hold its caller
  // for the whole request timeout.
  void abandon_waits();
  // Windows-like helpers over 4096-byte blocks: READ(16), WRITE(16), SYNCHRONIZE CACHE(10).
  ScsiResult read(uint8_t target, uint8_t lun, uint64_t lba, uint32_t blocks, uint8_t* data, uint32_t cpu = 0);
  ScsiResult write(uint8_t target, uint8_t lun, uint64_t lba, uint32_t blocks, const uint8_t* data,
                   uint32_t cpu = 0);
  ScsiResult flush(uint8_t target, uint8_t lun, uint32_t cpu = 0);
  // Any request block function (PnP, WMI, IO_CONTROL ...): the caller fills the block; the port sets the
  // address, tag and extension. Returns when it completed.
  ScsiResult raw(platform::StorageRequestBlock& srb, uint32_t cpu = 0);
  // Calls the miniport's bus reset on processor 0 (as the port does after a request timeout).
  bool reset_bus();
  void set_request_timeout(int ms) { cfg_.request_timeout_ms = ms; }
  // How a waiter takes the completion notifications posted so far itself, as the interrupt the outside
  // driver's notification thread would take (true when it took any). With it set, a wait() for the only
  // request in flight that gets the claim on the driver's activity (one waiter at a time) takes its own
  // completion, and any other that comes meanwhile, instead of being woken by that thread: one hand-off
  // fewer per request. Set before requests flow.
  void set_completion_taker(std::function<bool()> take) { take_completions_ = std::move(take); }

  // Units found by the latest enumeration; waits for enumerations the miniport asked for to finish.
  std::vector<UnitInfo> units();
  // One of them; false when the enumeration did not find it.
  bool unit_info(uint8_t target, uint8_t lun, UnitInfo* out);
  // The same with its numbers only (blocks, block size, largest transfer, granularity, unmap; its texts and pages
  // left empty): what a request needs to know of its unit, at the cost of one look under the units' lock.
  bool unit_shape(uint8_t target, uint8_t lun, UnitInfo* out);
  void wait_for_enumeration();
  // Called on the enumeration thread for every unit that appeared (present) or went away since the
  // previous enumeration, after the port's own tables are updated. Set before the miniport is loaded.
  using UnitListener = std::function<void(const UnitInfo& unit, bool present)>;
  void set_unit_listener(UnitListener listener);
  // Opens or closes the disk above a unit (the reference count vorla_check_vd looks at).
  void set_disk_open(uint8_t target, uint8_t lun, bool open);
  bool unit_paused(uint8_t target, uint8_t lun);

  // Oracles and test controls.
  uint64_t double_completions() const { return double_completions_.load(); }
  uint64_t outstanding_requests();
  std::map<uint32_t, uint64_t> pool_outstanding();  // tag -> allocations not freed
  void fail_pool_allocations(uint32_t tag, int count);  // the next `count` allocations with tag fail
  void set_watchdog(const platform::STOR_DPC_WATCHDOG_INFORMATION& info);
  std::vector<std::string> log_lines();
  bool log_contains(const std::string& text);
  void clear_log();
  platform::PORT_CONFIGURATION_INFORMATION& port_config() { return port_config_; }
  void* device_extension() { return dev_ext_; }
  uint32_t processors() const { return cfg_.processors; }
  // Records every DPC queued from now on (for checks of which processors a notification reaches).
  void record_dpcs(bool on);
  std::vector<platform::KDPC*> recorded_dpcs();
  // Blocks until every timer due at the clock's current time has run its callback. With a manual clock a
  // test advances the time, then calls this before it looks at what the callbacks did.
  void wait_for_due_timers();
  // Runs fn on processor `cpu` at dispatch level and waits for it.
  void run_on(uint32_t cpu, const std::function<void()>& fn);
  // Queues fn on processor `cpu` without waiting.
  void post_for_test(uint32_t cpu, std::function<void()> fn) { post(cpu, std::move(fn)); }
  // Runs, on the calling thread (the machine's interrupt thread, at passive level), the DPCs queued on the
  // processors that are free, each as its processor; wakes the thread of a busy processor that has DPCs
  // queued (it runs them once free). True when any ran here.
  bool run_ready_dpcs();
  // The first processor from `from` on (in turn) that runs nothing now, or `from` when all are busy: a
  // request issued there by a thread of no processor then starts on the issuing thread, with no hand-over.
  uint32_t free_processor(uint32_t from);
  // The machine's interrupt: runs isr on the calling thread (at passive level, the thread of no processor),
  // then its DPCs as run_ready_dpcs() does. A DPC the isr queues wakes no processor thread unless its
  // processor is busy then: a wake-up costs more than the DPC.
  void interrupt(const std::function<void()>& isr);

  // platform::KernelHost
  platform::NTSTATUS StorPortInitialize(void* driver_object, void* registry_path,
                                        platform::VIRTUAL_HW_INITIALIZATION_DATA* init) override;
  void StorPortRequestComplete(void* dev_ext, platform::StorageRequestBlock* srb) override;
  void StorPortBusChangeDetected(void* dev_ext, uint8_t path) override;
  bool StorPortEnablePassiveInitialization(void* dev_ext, platform::HW_PASSIVE_INITIALIZE_ROUTINE r) override;
  platform::NTSTATUS StorPortGetDeviceObjects(void* dev_ext, platform::DEVICE_OBJECT** adapter,
                                              platform::DEVICE_OBJECT** physical,
                                              platform::DEVICE_OBJECT** lower) override;
  void StorPortCompleteRequest(void* dev_ext, uint8_t path, uint8_t target, uint8_t lun,
                               uint8_t srb_status) override;
  bool StorPortSetDeviceQueueDepth(void* dev_ext, uint8_t path, uint8_t target, uint8_t lun,
                                   uint32_t depth) override;
  bool StorPortPauseDevice(void* dev_ext, uint8_t path, uint8_t target, uint8_t lun, uint32_t timeout_s) override;
  bool StorPortResumeDevice(void* dev_ext, uint8_t path, uint8_t target, uint8_t lun) override;
  void StorPortCompleteServiceIrp(void* dev_ext, platform::IRP* irp) override;
  platform::NTSTATUS StorPortQueryDpcWatchdogInformation(void* dev_ext,
                                                         platform::STOR_DPC_WATCHDOG_INFORMATION* info) override;
  platform::NTSTATUS StorPortInitializePerfOpts(void* dev_ext, bool query,
                                                platform::PERF_CONFIGURATION_DATA* data) override;
  platform::NTSTATUS StorPortInitializeWorker(void* dev_ext, void** worker) override;
  platform::NTSTATUS StorPortQueueWorkItem(void* dev_ext, platform::STOR_WORKITEM_ROUTINE routine, void* worker,
                                           void* context) override;
  platform::NTSTATUS StorPortFreeWorker(void* dev_ext, void* worker) override;
  bool StorPortRegistryReadDword(void* dev_ext, const char* name, uint32_t* value) override;
  platform::DEVICE_OBJECT* IoGetFirstDriverDevice(platform::DEVICE_OBJECT* device) override;
  platform::NTSTATUS IoGetDeviceProperty(platform::DEVICE_OBJECT* device, platform::DEVICE_REGISTRY_PROPERTY property,
                                         uint32_t buffer_length, void* buffer, uint32_t* result_length) override;
  uint32_t KeQueryActiveProcessorCountEx(uint16_t group) override;
  platform::NTSTATUS KeGetProcessorNumberFromIndex(uint32_t index, platform::PROCESSOR_NUMBER* number) override;
  platform::NTSTATUS KeQueryNodeOfProcessor(const platform::PROCESSOR_NUMBER& number, uint16_t* node) override;
  uint32_t KeGetCurrentProcessorNumberEx(platform::PROCESSOR_NUMBER* number) override;
  uint64_t KeQueryTickCount() override;
  int64_t KeQueryPerformanceCounter(int64_t* frequency) override;
  bool KeInsertQueueDpc(platform::KDPC* dpc, void* arg1, void* arg2) override;
  bool KeRemoveQueueDpc(platform::KDPC* dpc) override;
  void KeFlushQueuedDpcs() override;
  platform::EX_TIMER* ExAllocateTimer(platform::EXT_CALLBACK callback, void* context, uint32_t attributes) override;
  bool ExSetTimer(platform::EX_TIMER* timer, int64_t due_time, int64_t period,
                  const platform::EXT_SET_PARAMETERS* params) override;
  bool ExCancelTimer(platform::EX_TIMER* timer) override;
  bool ExDeleteTimer(platform::EX_TIMER* timer, bool cancel, bool wait) override;
  uint32_t ExSetTimerResolution(uint32_t desired, bool set) override;
  void ExQueryTimerResolution(uint32_t* maximum, uint32_t* minimum, uint32_t* current) override;
  platform::KTHREAD* PsCreateSystemThread(platform::KSTART_ROUTINE routine, void* context,
                                          const platform::GROUP_AFFINITY& affinity) override;
  void KeWaitForThreadAndRelease(platform::KTHREAD* thread) override;
  void* ExAllocatePoolWithTag(size_t size, uint32_t tag) override;
  void ExFreePoolWithTag(void* p, uint32_t tag) override;
  void DbgPrintLine(uint32_t component, uint32_t level, const char* text) override;

  struct Vcpu;
  struct Unit;
  struct Timer;

 private:
  void start_threads();
  void post(uint32_t cpu, std::function<void()> fn);
  // Runs StartIo for a request on its processor, or completes it with NO_HBA once the adapter is gone.
  void start_io(const std::shared_ptr<Pending>& p);
  // wait()'s first part, with a completion taker set: when it gets the claim on the driver's activity, takes
  // completions itself until p's came (true) or a short while passed.
  bool take_own_completion(const std::shared_ptr<Pending>& p);
  void dispatch(const std::shared_ptr<Pending>& p);
  // The port's answer to a request past its timeout: one held back at a paused unit is completed as
  // aborted by the port itself; one the miniport holds is given up through the miniport's bus reset.
  void take_back(const std::shared_ptr<Pending>& p);
  void enumerate();
  void timer_loop();
  std::chrono::steady_clock::time_point next_timer_run(uint32_t count) const REQUIRES(timer_mutex_);
  void sleep_while_quiet(uint32_t count, std::chrono::steady_clock::time_point now) REQUIRES(timer_mutex_);
  Unit* unit(uint8_t target, uint8_t lun) REQUIRES(unit_mutex_);
  uint32_t take_tag(Unit* u);
  void release_tag(Unit* u, uint32_t tag);

  StorportConfig cfg_;
  std::vector<std::unique_ptr<Vcpu>> vcpus_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> waits_abandoned_{false};

  // Miniport.
  platform::VIRTUAL_HW_INITIALIZATION_DATA init_{};
  bool initialized_ = false;
  bool started_ = false;
  bool removed_ = false;
  void* dev_ext_ = nullptr;
  std::shared_mutex adapter_mutex_;  // shared by StartIo calls; exclusive while the adapter is freed
  std::atomic<bool> removing_{false};
  platform::PORT_CONFIGURATION_INFORMATION port_config_;
  platform::HW_PASSIVE_INITIALIZE_ROUTINE passive_init_ = nullptr;
  std::unique_ptr<platform::DEVICE_OBJECT> adapter_;
  std::unique_ptr<platform::DEVICE_OBJECT> physical_;

  // Requests.
  platform::Mutex req_mutex_;
  std::map<platform::StorageRequestBlock*, std::shared_ptr<Pending>> outstanding_ GUARDED_BY(req_mutex_);
  std::atomic<uint64_t> double_completions_{0};
  platform::Mutex reset_mutex_;  // one bus reset at a time

  // Units.
  platform::Mutex unit_mutex_;
  std::condition_variable unit_cv_;
  std::map<uint32_t, std::unique_ptr<Unit>> units_ GUARDED_BY(unit_mutex_);  // key target << 8 | lun
  std::vector<std::unique_ptr<platform::DEVICE_OBJECT>> retired_units_ GUARDED_BY(unit_mutex_);
  UnitListener unit_listener_ GUARDED_BY(unit_mutex_);
  uint64_t enum_requested_ GUARDED_BY(unit_mutex_) = 0;
  uint64_t enum_done_ GUARDED_BY(unit_mutex_) = 0;
  std::thread enum_thread_;
  std::condition_variable enum_cv_;

  // Service IRPs.
  platform::Mutex irp_mutex_;
  std::condition_variable irp_cv_;
  std::set<platform::IRP*> completed_irps_ GUARDED_BY(irp_mutex_);

  // Timers.
  platform::Mutex timer_mutex_;
  std::condition_variable timer_cv_;
  std::vector<std::unique_ptr<Timer>> timers_ GUARDED_BY(timer_mutex_);
  std::thread timer_thread_;
  std::thread::id timer_thread_id_;

  // Work items.
  platform::Mutex work_mutex_;
  std::vector<std::thread> work_threads_ GUARDED_BY(work_mutex_);

  // Pool.
  platform::Mutex pool_mutex_;
  std::map<void*, std::pair<uint32_t, size_t>> pool_ GUARDED_BY(pool_mutex_);
  std::map<uint32_t, int> pool_failures_ GUARDED_BY(pool_mutex_);

  // Log.
  platform::Mutex log_mutex_;
  std::vector<std::string> log_ GUARDED_BY(log_mutex_);
  bool echo_log_ = false;

  platform::Mutex dpc_log_mutex_;
  bool record_dpcs_ GUARDED_BY(dpc_log_mutex_) = false;
  std::vector<platform::KDPC*> dpc_log_ GUARDED_BY(dpc_log_mutex_);

  platform::STOR_DPC_WATCHDOG_INFORMATION watchdog_;
  platform::Mutex watchdog_mutex_;
  platform::ActivityWord* activity_;  // the machine's activity count (see platform/activity.h)
  std::function<bool()> take_completions_;  // see set_completion_taker
};

}  // namespace vorla::sim
