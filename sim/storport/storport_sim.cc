// The Storport and kernel-services stand-in (see storport_sim.h).
#include "sim/storport/storport_sim.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>

#include "platform/activity.h"
#include "platform/clock.h"
#include "platform/mutex.h"
#include "sim/common/machine_config.h"

namespace vorla::sim {

using namespace vorla::platform;

namespace {

thread_local uint32_t t_cpu = 0;
thread_local bool t_timer_thread = false;
thread_local bool t_vcpu_thread = false;
// Set while an interrupt routine runs (StorportSim::interrupt): the DPCs it queues are run, or their
// processor's thread woken, when it returns.
thread_local bool t_in_isr = false;

// Runs fn on the calling thread as processor `cpu` at dispatch level, for a thread that holds that
// processor's run lock without being its thread.
template <typename Fn>
void as_processor(uint32_t cpu, const Fn& fn) {
  const uint32_t saved = t_cpu;
  t_cpu = cpu;
  const uint8_t irql = KeRaiseIrqlToDpcLevel();
  fn();
  KeLowerIrql(irql);
  t_cpu = saved;
}

// Names the calling thread as tools (top, perf) show it; longer names are cut to what the system keeps.
void name_thread(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

char16_t* copy_u16(const std::u16string& s, void* buffer) {
  auto* out = static_cast<char16_t*>(buffer);
  std::copy(s.begin(), s.end(), out);
  out[s.size()] = 0;
  return out;
}

// A unit's device object: Storport writes its location as "Bus Number 0, Target Id t, LUN l".
class UnitDevice : public DEVICE_OBJECT {
 public:
  std::u16string location;
};

// The adapter's device object: takes the service requests the outside driver forwards.
class AdapterDevice : public DEVICE_OBJECT {
 public:
  explicit AdapterDevice(StorportSim* sim) : sim_(sim) {}
  void device_control(std::shared_ptr<IoDeviceControl> request) override {
    if (request->control_code != IOCTL_MINIPORT_PROCESS_SERVICE_IRP) {
      request->complete(STATUS_INVALID_DEVICE_REQUEST, 0);
      return;
    }
    std::vector<uint8_t> bytes(request->buffer.begin(),
                               request->buffer.begin() + std::min<size_t>(request->input_length, request->buffer.size()));
    NTSTATUS s = sim_->service_request(bytes);
    request->complete(s, NT_SUCCESS(s) ? request->input_length : 0);
  }

 private:
  StorportSim* sim_;
};

struct AlignedFree {
  void operator()(uint8_t* p) const { std::free(p); }
};

std::u16string to_u16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

}  // namespace

struct StorportSim::Vcpu {
  uint32_t index = 0;
  std::thread thread;
  // Held by whatever runs on this processor: its thread running a DPC or a task, or a thread that starts a
  // request on it directly (start_io), so the processor still runs one thing at a time.
  platform::Mutex run;
  platform::Mutex m;
  std::condition_variable cv;
  std::deque<KDPC*> dpcs GUARDED_BY(m);
  std::deque<std::function<void()>> tasks GUARDED_BY(m);
  bool stop GUARDED_BY(m) = false;
};

struct StorportSim::Unit {
  uint8_t target = 0, lun = 0;
  bool present = false;
  bool paused = false;
  std::deque<std::shared_ptr<Pending>> held;
  std::set<uint32_t> free_tags;
  std::unique_ptr<UnitDevice> device;
  std::unique_ptr<DEVICE_OBJECT> disk;
  UnitInfo info;
};

struct StorportSim::Timer {
  EXT_CALLBACK callback = nullptr;
  void* context = nullptr;
  bool active = false;
  bool running = false;
  bool deleted = false;
  std::chrono::steady_clock::time_point due;
  std::chrono::nanoseconds period{0};
  // A no-wake timer does not wake a quiet machine: while nothing happened in the machine since its last
  // run (the activity count has not moved), a due expiry is passed over, for at most kNoWakeMaxSkip.
  bool no_wake = false;
  uint32_t activity_seen = 0;
  std::chrono::steady_clock::time_point last_run;
};

namespace {
constexpr std::chrono::seconds kNoWakeMaxSkip{1};
// How long a request the port reset is waited for before it counts as still held by the miniport.
constexpr std::chrono::milliseconds kResetGrace{1000};
// How long a waiter holding the claim takes completions itself before it leaves them to the driver's thread
// and waits as every other waiter does (with the request timeout); each of its sleeps is at most kTakerNap.
constexpr std::chrono::milliseconds kTakerWindow{50};
constexpr std::chrono::microseconds kTakerNap{5000};
// Set on the thread taking completions as a claimant: a completion it makes itself needs no wake-up.
thread_local bool t_taking = false;
// While every timer's next expiry lies beyond a period, the timer thread of a quiet machine sleeps on the
// activity count instead of stepping through passed-over expiries; it still looks at the clock this often
// (a test's manual clock moves without anybody signalling).
constexpr std::chrono::milliseconds kQuietLookInterval{100};
}  // namespace

struct StorportSim::Pending {
  std::unique_ptr<StorageRequestBlock> srb;
  std::unique_ptr<uint8_t, AlignedFree> ext;
  std::vector<uint8_t> sense;
  uint8_t target = 0, lun = 0;
  uint32_t cpu = 0;
  uint32_t tag = 0;
  bool in_miniport = false;  // StartIo was called: the miniport holds it
  // Its completion, and its waiter's wake-up: a lock of its own, so a completion wakes the one thread
  // waiting for it without queueing it, and every other waiter, on a lock all requests share.
  platform::Mutex done_mu;
  bool completed GUARDED_BY(done_mu) = false;
  // Its waiter holds the claim on the driver's activity and sleeps on the activity count, not on done_cv.
  bool taker GUARDED_BY(done_mu) = false;
  ScsiResult result;       // written before completed is set
  std::condition_variable done_cv;
};

namespace {
struct SysThread {
  std::thread th;
};
}  // namespace

StorportConfig storport_config_from(const MachineConfig& machine) {
  StorportConfig cfg;
  cfg.processors = std::max<uint32_t>(1, machine.processors);
  cfg.numa_nodes = std::max<uint32_t>(1, machine.numa_nodes);
  cfg.registry = machine.blockport_registry;
  return cfg;
}

std::shared_ptr<StorportSim> StorportSim::install(const StorportConfig& cfg) {
  auto sim = std::make_shared<StorportSim>(cfg);
  set_kernel_host(sim);
  return sim;
}

StorportSim::StorportSim(const StorportConfig& cfg)
    : cfg_(cfg), watchdog_(cfg.watchdog), activity_(platform::activity_word()) {
  if (cfg_.processors == 0) cfg_.processors = 1;
  if (cfg_.numa_nodes == 0) cfg_.numa_nodes = 1;
  echo_log_ = std::getenv("VORLA_SIM_DBGPRINT") != nullptr;
  adapter_ = std::make_unique<AdapterDevice>(this);
  physical_ = std::make_unique<DEVICE_OBJECT>();
  start_threads();
}

StorportSim::~StorportSim() { shutdown(); }

void StorportSim::start_threads() {
  for (uint32_t i = 0; i < cfg_.processors; ++i) {
    auto v = std::make_unique<Vcpu>();
    v->index = i;
    Vcpu* raw = v.get();
    v->thread = std::thread([raw, activity = activity_] {
      name_thread("vcpu-" + std::to_string(raw->index));
      t_cpu = raw->index;
      t_vcpu_thread = true;
      KeRaiseIrqlToDpcLevel();
      platform::MutexLock lock(raw->m);
      for (;;) {
        raw->cv.wait(lock.native(), [&] {
          raw->m.assert_held();
          return raw->stop || !raw->dpcs.empty() || !raw->tasks.empty();
        });
        // The processor is taken before its queues are: whoever holds it runs their heads in order.
        lock.unlock();
        platform::MutexLock run(raw->run);
        lock.lock();
        if (!raw->dpcs.empty()) {
          KDPC* d = raw->dpcs.front();
          raw->dpcs.pop_front();
          // The arguments are taken before the DPC may be queued again: a new insert writes them as soon
          // as it sees Queued clear.
          void* a1 = d->Arg1;
          void* a2 = d->Arg2;
          d->Queued.store(false);
          lock.unlock();
          d->Routine(d, d->Context, a1, a2);
          run.unlock();
          lock.lock();
          continue;
        }
        if (!raw->tasks.empty()) {
          auto fn = std::move(raw->tasks.front());
          raw->tasks.pop_front();
          lock.unlock();
          fn();
          run.unlock();
          // A request started: the miniport has rung its queue's doorbell (the poll timer's DPCs, which
          // run every few milliseconds, do not signal, so an idle machine stays quiet).
          platform::activity_signal(activity, platform::kActivityGpuQueues | platform::kActivityPort);
          lock.lock();
          continue;
        }
        if (raw->stop) break;
      }
    });
    vcpus_.push_back(std::move(v));
  }
  timer_thread_ = std::thread([this] {
    name_thread("port-timer");
    timer_loop();
  });
  enum_thread_ = std::thread([this] {
    platform::MutexLock lock(unit_mutex_);
    for (;;) {
      enum_cv_.wait(lock.native(), [&] {
        unit_mutex_.assert_held();
        return stopping_.load() || enum_requested_ > enum_done_;
      });
      if (stopping_.load()) break;
      uint64_t target = enum_requested_;
      lock.unlock();
      enumerate();
      lock.lock();
      enum_done_ = target;
      unit_cv_.notify_all();
    }
  });
}

void StorportSim::shutdown() {
  if (stopping_.load()) return;
  remove_adapter();
  stopping_.store(true);
  {
    platform::MutexLock lock(unit_mutex_);
    enum_cv_.notify_all();
    unit_cv_.notify_all();
  }
  if (enum_thread_.joinable()) enum_thread_.join();
  {
    platform::MutexLock lock(timer_mutex_);
    timer_cv_.notify_all();
  }
  platform::activity_signal(activity_, platform::kActivityPort);
  if (timer_thread_.joinable()) timer_thread_.join();
  for (auto& v : vcpus_) {
    {
      platform::MutexLock lock(v->m);
      v->stop = true;
    }
    v->cv.notify_all();
    v->thread.join();
  }
  std::vector<std::thread> work;
  {
    platform::MutexLock lock(work_mutex_);
    work.swap(work_threads_);
  }
  for (auto& t : work) t.join();
  if (kernel_host_raw() == this) set_kernel_host(nullptr);
}

// ---- Loading --------------------------------------------------------------------------------------------

NTSTATUS StorportSim::load(DRIVER_INITIALIZE entry) {
  static int driver_object_token, registry_path_token;
  NTSTATUS s = entry(&driver_object_token, &registry_path_token);
  if (s != STATUS_SUCCESS || !initialized_) return s != STATUS_SUCCESS ? s : STATUS_UNSUCCESSFUL;
  size_t size = (init_.DeviceExtensionSize + 63) & ~size_t(63);
  dev_ext_ = std::aligned_alloc(64, size);
  std::memset(dev_ext_, 0, size);
  removed_ = false;
  removing_.store(false);
  uint32_t r = init_.HwFindAdapter(dev_ext_, &port_config_);
  if (r != SP_RETURN_FOUND) {
    std::free(dev_ext_);
    dev_ext_ = nullptr;
    return STATUS_UNSUCCESSFUL;
  }
  uint8_t old = KeRaiseIrqlToDpcLevel();
  bool ok = init_.HwInitialize(dev_ext_);
  KeLowerIrql(old);
  if (ok && passive_init_ != nullptr) ok = passive_init_(dev_ext_);
  if (!ok) {
    init_.HwFreeAdapterResources(dev_ext_);
    std::free(dev_ext_);
    dev_ext_ = nullptr;
    return STATUS_UNSUCCESSFUL;
  }
  started_ = true;
  return STATUS_SUCCESS;
}

void StorportSim::remove_adapter() {
  if (!started_) return;
  StorageRequestBlock srb;
  srb.SrbFunction = SRB_FUNCTION_PNP;
  srb.HasPnp = true;
  srb.PnPAction = StorRemoveDevice;
  srb.SrbPnPFlags = SRB_PNP_FLAGS_ADAPTER_REQUEST;
  // The removal runs to its end even when the machine has given up its other waits: its worker tears the
  // groups down through the adapter, which is freed only afterwards.
  auto p = std::make_shared<Pending>();
  p->srb = std::make_unique<StorageRequestBlock>(srb);
  dispatch(p);
  {
    platform::MutexLock lock(p->done_mu);
    clock().wait_for(lock.native(), p->done_cv, std::chrono::milliseconds(cfg_.request_timeout_ms), [&] {
      p->done_mu.assert_held();
      return p->completed;
    });
  }
  removing_.store(true);
  // No work item may run on a freed adapter, and none is queued once it is being removed.
  std::vector<std::thread> work;
  {
    platform::MutexLock lock(work_mutex_);
    work.swap(work_threads_);
  }
  for (auto& t : work) t.join();
  std::unique_lock<std::shared_mutex> lock(adapter_mutex_);
  removed_ = true;
  init_.HwFreeAdapterResources(dev_ext_);
  KeFlushQueuedDpcs();
  started_ = false;
  std::free(dev_ext_);
  dev_ext_ = nullptr;
}

NTSTATUS StorportSim::StorPortInitialize(void*, void*, VIRTUAL_HW_INITIALIZATION_DATA* init) {
  if (init == nullptr || init->HwInitializationDataSize < sizeof(VIRTUAL_HW_INITIALIZATION_DATA) ||
      init->HwFindAdapter == nullptr || init->HwStartIo == nullptr || init->HwInitialize == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  init_ = *init;
  initialized_ = true;
  return STATUS_SUCCESS;
}

bool StorportSim::StorPortEnablePassiveInitialization(void*, HW_PASSIVE_INITIALIZE_ROUTINE r) {
  passive_init_ = r;
  return true;
}

// ---- Requests --------------------------------------------------------------------------------------------

StorportSim::Unit* StorportSim::unit(uint8_t target, uint8_t lun) {
  auto& u = units_[uint32_t(target) << 8 | lun];
  if (!u) {
    u = std::make_unique<Unit>();
    u->target = target;
    u->lun = lun;
    for (uint32_t t = 0; t < 2047; ++t) u->free_tags.insert(t);
  }
  return u.get();
}

std::shared_ptr<StorportSim::Pending> StorportSim::start(uint8_t target, uint8_t lun, const std::vector<uint8_t>& cdb,
                                                        uint8_t* data, uint32_t length, uint32_t cpu,
                                                        uint8_t sense_length) {
  auto srb = std::make_unique<StorageRequestBlock>();
  srb->SrbFunction = SRB_FUNCTION_EXECUTE_SCSI;
  srb->TargetId = target;
  srb->Lun = lun;
  srb->DataBuffer = data;
  srb->DataTransferLength = length;
  srb->CdbLength = uint8_t(std::min<size_t>(cdb.size(), sizeof srb->Cdb));
  std::memcpy(srb->Cdb, cdb.data(), srb->CdbLength);
  auto p = std::make_shared<Pending>();
  p->sense.assign(sense_length, 0);
  srb->SenseInfoBuffer = sense_length ? p->sense.data() : nullptr;
  srb->SenseInfoBufferLength = sense_length;
  p->srb = std::move(srb);
  p->cpu = cpu % cfg_.processors;
  dispatch(p);
  return p;
}

void StorportSim::dispatch(const std::shared_ptr<Pending>& p) {
  StorageRequestBlock* srb = p->srb.get();
  p->target = srb->TargetId;
  p->lun = srb->Lun;
  size_t size = (init_.SrbExtensionSize + 63) & ~size_t(63);
  p->ext.reset(static_cast<uint8_t*>(std::aligned_alloc(64, size ? size : 64)));
  srb->SrbExtension = p->ext.get();
  bool hold = false;
  {
    platform::MutexLock lock(unit_mutex_);
    Unit* u = unit(p->target, p->lun);
    if (u->free_tags.empty()) {
      p->tag = 2047;  // beyond the queue depth: the miniport must refuse it
    } else {
      p->tag = *u->free_tags.begin();
      u->free_tags.erase(u->free_tags.begin());
    }
    srb->RequestTag = p->tag;
    {
      platform::MutexLock rl(req_mutex_);
      outstanding_[srb] = p;
    }
    if (u->paused && srb->SrbFunction == SRB_FUNCTION_EXECUTE_SCSI) {
      u->held.push_back(p);
      hold = true;
    }
  }
  if (!hold) start_io(p);
}

void StorportSim::start_io(const std::shared_ptr<Pending>& p) {
  auto begin = [this, p] {
    StorageRequestBlock* srb = p->srb.get();
    for (;;) {
      if (removing_.load() || !started_) {
        srb->SrbStatus = SRB_STATUS_NO_HBA;
        StorPortRequestComplete(nullptr, srb);
        return;
      }
      if (adapter_mutex_.try_lock_shared()) break;
      std::this_thread::yield();
    }
    if (!started_ || dev_ext_ == nullptr) {
      adapter_mutex_.unlock_shared();
      srb->SrbStatus = SRB_STATUS_NO_HBA;
      StorPortRequestComplete(nullptr, srb);
      return;
    }
    {
      platform::MutexLock lock(req_mutex_);
      p->in_miniport = true;
    }
    init_.HwStartIo(dev_ext_, srb);
    adapter_mutex_.unlock_shared();
  };
  // A thread of no processor (a console's request) whose processor is free starts the request on it
  // itself, as that processor's thread would, which saves handing it over and waking that thread. A busy
  // processor, or a caller that is some processor already, leaves it to the processor's thread in turn.
  Vcpu* v = vcpus_[p->cpu % vcpus_.size()].get();
  if (!t_vcpu_thread && !t_timer_thread && KeGetCurrentIrql() == PASSIVE_LEVEL) {
    if (v->run.try_lock()) {
      as_processor(v->index, begin);
      v->run.unlock();
      platform::activity_signal(activity_, platform::kActivityGpuQueues | platform::kActivityPort);
      return;
    }
  }
  post(p->cpu, std::move(begin));
}

bool StorportSim::take_own_completion(const std::shared_ptr<Pending>& p) {
  if (!take_completions_ || t_vcpu_thread || t_timer_thread || t_in_isr) return false;
  {
    // With other requests in flight their completions would hold up this one's answer (the waiter runs
    // their DPCs too), and the notification thread is kept busy by them anyway.
    platform::MutexLock lock(req_mutex_);
    if (outstanding_.size() > 1) return false;
  }
  if (!platform::activity_claim(activity_, platform::kActivityDriver)) return false;
  {
    platform::MutexLock lock(p->done_mu);
    p->taker = true;
  }
  auto completed = [&] {
    platform::MutexLock lock(p->done_mu);
    return p->completed || waits_abandoned_.load();
  };
  const auto until = std::chrono::steady_clock::now() + kTakerWindow;
  bool done = false;
  t_taking = true;
  while (!done && std::chrono::steady_clock::now() < until) {
    platform::ActivityWait quiet(activity_, platform::kActivityTaker);  // before the last look
    take_completions_();
    done = completed();
    if (!done) quiet.wait(kTakerNap);
  }
  {
    platform::MutexLock lock(p->done_mu);
    p->taker = false;
  }
  platform::activity_release(activity_);
  take_completions_();  // what was signalled to this thread before the release
  t_taking = false;
  return done;
}

ScsiResult StorportSim::wait(const std::shared_ptr<Pending>& p) {
  take_own_completion(p);
  platform::MutexLock lock(p->done_mu);
  auto done = [&] {
    p->done_mu.assert_held();
    return p->completed || waits_abandoned_.load();
  };
  if (clock().wait_for(lock.native(), p->done_cv, std::chrono::milliseconds(cfg_.request_timeout_ms), done) &&
      p->completed) {
    return p->result;
  }
  if (!p->completed && !waits_abandoned_.load()) {
    lock.unlock();
    take_back(p);
    lock.lock();
    // The miniport completes what it gives up within its reset, or at the latest its DPCs just after.
    clock().wait_for(lock.native(), p->done_cv, kResetGrace, done);
  }
  ScsiResult r;
  if (p->completed) r = p->result;
  r.lost = true;
  r.held = !p->completed;
  return r;
}

void StorportSim::take_back(const std::shared_ptr<Pending>& p) {
  platform::MutexLock serial(reset_mutex_);
  {
    platform::MutexLock lock(p->done_mu);
    if (p->completed) return;  // an earlier reset gave it up
  }
  bool was_held = false;
  {
    platform::MutexLock lock(unit_mutex_);
    Unit* u = unit(p->target, p->lun);
    auto it = std::find(u->held.begin(), u->held.end(), p);
    if (it != u->held.end()) {
      u->held.erase(it);
      was_held = true;
    }
  }
  if (was_held) {
    p->srb->SrbStatus = SRB_STATUS_ABORTED;
    StorPortRequestComplete(nullptr, p->srb.get());
    return;
  }
  if (t_vcpu_thread || t_timer_thread || removing_.load() || !started_ || init_.HwResetBus == nullptr) return;
  for (;;) {
    if (removing_.load() || !started_) return;
    if (adapter_mutex_.try_lock_shared()) break;
    std::this_thread::yield();
  }
  if (dev_ext_ != nullptr) {
    std::fprintf(stderr, "storport: request %p (target %u, lun %u) not completed in %d ms; resetting the bus\n",
                 static_cast<void*>(p->srb.get()), p->target, p->lun, cfg_.request_timeout_ms);
    run_on(0, [&] { init_.HwResetBus(dev_ext_, 0); });
  }
  adapter_mutex_.unlock_shared();
}

void StorportSim::abandon_waits() {
  // A waiter waits only for a request not completed yet, which is still outstanding or is being completed
  // (and then wakes it itself).
  platform::MutexLock lock(req_mutex_);
  waits_abandoned_.store(true);
  for (auto& [srb, p] : outstanding_) {
    { platform::MutexLock done(p->done_mu); }  // a waiter looks at the flag, or already sleeps
    p->done_cv.notify_all();
  }
  platform::activity_signal(activity_, platform::kActivityTaker);
}

ScsiResult StorportSim::scsi(uint8_t target, uint8_t lun, const std::vector<uint8_t>& cdb, uint8_t* data,
                             uint32_t length, uint32_t cpu, uint8_t sense_length) {
  ScsiResult r;
  const auto give_up = clock().now() + std::chrono::milliseconds(cfg_.request_timeout_ms);
  for (int attempt = 0; attempt < 2000; ++attempt) {
    r = wait(start(target, lun, cdb, data, length, cpu, sense_length));
    if (r.lost || r.status() != SRB_STATUS_BUSY || clock().now() >= give_up) return r;
    clock().sleep_for(std::chrono::milliseconds(1));
  }
  return r;
}

ScsiResult StorportSim::raw(StorageRequestBlock& srb, uint32_t cpu) {
  auto p = std::make_shared<Pending>();
  p->srb = std::make_unique<StorageRequestBlock>(srb);
  p->cpu = cpu % cfg_.processors;
  dispatch(p);
  ScsiResult r = wait(p);
  // A lost request is still the miniport's: its request block is not read while the miniport may write it.
  if (!r.lost) {
    srb.SrbStatus = r.srb_status;
    srb.ScsiStatus = r.scsi_status;
    srb.DataTransferLength = r.transfer_length;
  }
  return r;
}

namespace {
std::vector<uint8_t> rw16(uint8_t op, uint64_t lba, uint32_t blocks) {
  std::vector<uint8_t> c(16, 0);
  c[0] = op;
  for (int i = 0; i < 8; ++i) c[2 + i] = uint8_t(lba >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) c[10 + i] = uint8_t(blocks >> (24 - 8 * i));
  return c;
}
}  // namespace

ScsiResult StorportSim::read(uint8_t target, uint8_t lun, uint64_t lba, uint32_t blocks, uint8_t* data,
                             uint32_t cpu) {
  return scsi(target, lun, rw16(0x88, lba, blocks), data, blocks * 4096u, cpu);
}
ScsiResult StorportSim::write(uint8_t target, uint8_t lun, uint64_t lba, uint32_t blocks, const uint8_t* data,
                              uint32_t cpu) {
  return scsi(target, lun, rw16(0x8A, lba, blocks), const_cast<uint8_t*>(data), blocks * 4096u, cpu);
}
ScsiResult StorportSim::flush(uint8_t target, uint8_t lun, uint32_t cpu) {
  std::vector<uint8_t> c(10, 0);
  c[0] = 0x35;
  return scsi(target, lun, c, nullptr, 0, cpu);
}

void StorportSim::StorPortRequestComplete(void*, StorageRequestBlock* srb) {
  std::shared_ptr<Pending> p;
  {
    platform::MutexLock lock(req_mutex_);
    auto it = outstanding_.find(srb);
    if (it == outstanding_.end()) {
      double_completions_.fetch_add(1);
      std::fprintf(stderr, "storport: request %p (function %u, target %u, lun %u) completed twice or unknown\n",
                   static_cast<void*>(srb), srb->SrbFunction, srb->TargetId, srb->Lun);
      return;
    }
    p = it->second;
    outstanding_.erase(it);
    p->result.srb_status = srb->SrbStatus;
    p->result.scsi_status = srb->ScsiStatus;
    p->result.sense = p->sense;
    p->result.transfer_length = srb->DataTransferLength;
  }
  {
    platform::MutexLock lock(unit_mutex_);
    Unit* u = unit(p->target, p->lun);
    if (p->tag < 2047) u->free_tags.insert(p->tag);
  }
  bool taker = false;
  {
    platform::MutexLock lock(p->done_mu);
    p->completed = true;
    taker = p->taker;
  }
  if (!taker) {
    p->done_cv.notify_all();  // p (held here) keeps the condition alive
  } else if (!t_taking) {
    platform::activity_signal(activity_, platform::kActivityTaker);
  }
}

void StorportSim::StorPortCompleteRequest(void*, uint8_t path, uint8_t target, uint8_t lun, uint8_t srb_status) {
  std::vector<StorageRequestBlock*> match;
  {
    platform::MutexLock lock(req_mutex_);
    for (auto& [srb, p] : outstanding_) {
      if (p->in_miniport && (target == 0xFF || srb->TargetId == target) && (lun == 0xFF || srb->Lun == lun)) match.push_back(srb);
    }
  }
  for (auto* srb : match) {
    srb->SrbStatus = srb_status;
    StorPortRequestComplete(nullptr, srb);
  }
}

uint64_t StorportSim::outstanding_requests() {
  platform::MutexLock lock(req_mutex_);
  return outstanding_.size();
}

bool StorportSim::reset_bus() {
  bool r = false;
  run_on(0, [&] { r = init_.HwResetBus(dev_ext_, 0); });
  return r;
}

void StorportSim::post(uint32_t cpu, std::function<void()> fn) {
  Vcpu* v = vcpus_[cpu % vcpus_.size()].get();
  {
    platform::MutexLock lock(v->m);
    v->tasks.push_back(std::move(fn));
  }
  v->cv.notify_all();
}

void StorportSim::run_on(uint32_t cpu, const std::function<void()>& fn) {
  std::promise<void> done;
  auto f = done.get_future();
  post(cpu, [&] {
    fn();
    done.set_value();
  });
  f.wait();
}

// ---- Units and enumeration ---------------------------------------------------------------------------------

void StorportSim::StorPortBusChangeDetected(void*, uint8_t) {
  platform::MutexLock lock(unit_mutex_);
  ++enum_requested_;
  enum_cv_.notify_all();
}

void StorportSim::wait_for_enumeration() {
  platform::MutexLock lock(unit_mutex_);
  uint64_t want = enum_requested_;
  clock().wait_for(lock.native(), unit_cv_, std::chrono::milliseconds(cfg_.request_timeout_ms), [&] {
    unit_mutex_.assert_held();
    return enum_done_ >= want || stopping_.load();
  });
}

void StorportSim::set_unit_listener(UnitListener listener) {
  platform::MutexLock lock(unit_mutex_);
  unit_listener_ = std::move(listener);
}

void StorportSim::enumerate() {
  if (!started_) return;
  std::vector<std::pair<UnitInfo, bool>> changes;
  for (uint8_t t = 0; t < 4; ++t) {
    for (uint8_t l = 0; l < 8; ++l) {
      std::vector<uint8_t> inq(36, 0);
      ScsiResult r = scsi(t, l, {0x12, 0, 0, 0, 36, 0}, inq.data(), 36);
      bool present = !r.lost && r.status() == SRB_STATUS_SUCCESS;
      bool was_present;
      {
        platform::MutexLock lock(unit_mutex_);
        was_present = unit(t, l)->present;
      }
      if (present && !was_present) {
        STOR_ADDR_BTL8 addr;
        addr.Target = t;
        addr.Lun = l;
        if (init_.HwUnitControl != nullptr) init_.HwUnitControl(dev_ext_, ScsiUnitStart, &addr);
        UnitInfo info;
        // The unit's own transfer limit, as the port keeps it per unit: the miniport sets it in the port
        // configuration at unit start and restores the adapter's once the unit's capacity was read.
        info.max_transfer = port_config_.MaximumTransferLength.load();
        info.target = t;
        info.lun = l;
        info.vendor.assign(reinterpret_cast<char*>(inq.data() + 8), 8);
        info.product.assign(reinterpret_cast<char*>(inq.data() + 16), 16);
        // The class driver's start-up sequence: the VPD pages, the capacities, the mode pages.
        uint32_t limit_blocks = 0;
        for (uint8_t page : {0x00, 0x80, 0x83, 0xB0, 0xB1}) {
          std::vector<uint8_t> buf(255, 0);
          ScsiResult v = scsi(t, l, {0x12, 1, page, 0, 255, 0}, buf.data(), 255);
          if (v.lost || v.status() != SRB_STATUS_SUCCESS) continue;
          size_t len = std::min<size_t>(buf.size(), 4 + (size_t(buf[2]) << 8 | buf[3]));
          if (page == 0x80 && len > 4) info.serial.assign(reinterpret_cast<char*>(buf.data() + 4), len - 4);
          if (page == 0x83) info.vpd83.assign(buf.begin(), buf.begin() + len);
          if (page == 0xB0 && len >= 16) {  // block limits: granularity and maximum transfer, in blocks
            info.granularity = uint32_t(buf[6]) << 8 | buf[7];
            limit_blocks = uint32_t(buf[8]) << 24 | uint32_t(buf[9]) << 16 | uint32_t(buf[10]) << 8 | buf[11];
          }
        }
        std::vector<uint8_t> buf(255, 0);
        scsi(t, l, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, buf.data(), 8);
        std::vector<uint8_t> rc16(32, 0);
        std::vector<uint8_t> cdb16(16, 0);
        cdb16[0] = 0x9E;
        cdb16[1] = 0x10;
        cdb16[13] = 32;
        if (scsi(t, l, cdb16, rc16.data(), 32).status() == SRB_STATUS_SUCCESS) {
          uint64_t last = 0;
          for (int i = 0; i < 8; ++i) last = last << 8 | rc16[i];
          info.blocks = last + 1;
          info.block_size = uint32_t(rc16[8]) << 24 | uint32_t(rc16[9]) << 16 | uint32_t(rc16[10]) << 8 | rc16[11];
          info.unmap = (rc16[14] & 0x80) != 0;  // logical block provisioning management enabled
        }
        const uint64_t limit = uint64_t(limit_blocks) * info.block_size;
        if (limit != 0 && (info.max_transfer == 0 || limit < info.max_transfer)) {
          info.max_transfer = static_cast<uint32_t>(std::min<uint64_t>(limit, UINT32_MAX));
        }
        scsi(t, l, {0x1A, 0, 0x3F, 0, 255, 0}, buf.data(), 255);
        platform::MutexLock lock(unit_mutex_);
        Unit* u = unit(t, l);
        u->present = true;
        u->info = info;
        u->device = std::make_unique<UnitDevice>();
        u->device->location = to_u16("Bus Number 0, Target Id " + std::to_string(t) + ", LUN " + std::to_string(l));
        u->disk = std::make_unique<DEVICE_OBJECT>();
        u->device->AttachedDevice = u->disk.get();
        changes.emplace_back(info, true);
      } else if (!present && was_present) {
        platform::MutexLock lock(unit_mutex_);
        Unit* u = unit(t, l);
        u->present = false;
        if (u->device) retired_units_.push_back(std::move(u->device));
        if (u->disk) retired_units_.push_back(std::move(u->disk));
        changes.emplace_back(u->info, false);
      }
    }
  }
  // The driver's device list: the units in address order, then the adapter.
  UnitListener listener;
  {
    platform::MutexLock lock(unit_mutex_);
    DEVICE_OBJECT* prev = nullptr;
    DEVICE_OBJECT* first = nullptr;
    for (auto& [key, u] : units_) {
      if (!u->present || !u->device) continue;
      if (prev != nullptr) prev->NextDevice = u->device.get();
      if (first == nullptr) first = u->device.get();
      prev = u->device.get();
    }
    if (prev != nullptr) prev->NextDevice = adapter_.get();
    adapter_->NextDevice = nullptr;
    listener = unit_listener_;
  }
  if (listener) {
    for (const auto& [info, present] : changes) listener(info, present);
  }
}

std::vector<UnitInfo> StorportSim::units() {
  wait_for_enumeration();
  platform::MutexLock lock(unit_mutex_);
  std::vector<UnitInfo> out;
  for (auto& [key, u] : units_) {
    if (u->present) out.push_back(u->info);
  }
  return out;
}

bool StorportSim::unit_info(uint8_t target, uint8_t lun, UnitInfo* out) {
  wait_for_enumeration();
  platform::MutexLock lock(unit_mutex_);
  auto it = units_.find(uint32_t(target) << 8 | lun);
  if (it == units_.end() || !it->second->present) return false;
  *out = it->second->info;
  return true;
}

bool StorportSim::unit_shape(uint8_t target, uint8_t lun, UnitInfo* out) {
  platform::MutexLock lock(unit_mutex_);
  const uint64_t want = enum_requested_;
  if (enum_done_ < want && !stopping_.load()) {  // as wait_for_enumeration(), under the same lock
    clock().wait_for(lock.native(), unit_cv_, std::chrono::milliseconds(cfg_.request_timeout_ms), [&] {
      unit_mutex_.assert_held();
      return enum_done_ >= want || stopping_.load();
    });
  }
  auto it = units_.find(uint32_t(target) << 8 | lun);
  if (it == units_.end() || !it->second->present) return false;
  const UnitInfo& u = it->second->info;
  out->target = u.target;
  out->lun = u.lun;
  out->blocks = u.blocks;
  out->block_size = u.block_size;
  out->max_transfer = u.max_transfer;
  out->granularity = u.granularity;
  out->unmap = u.unmap;
  return true;
}

void StorportSim::set_disk_open(uint8_t target, uint8_t lun, bool open) {
  platform::MutexLock lock(unit_mutex_);
  Unit* u = unit(target, lun);
  if (u->disk) u->disk->ReferenceCount = open ? 1 : 0;
}

bool StorportSim::unit_paused(uint8_t target, uint8_t lun) {
  platform::MutexLock lock(unit_mutex_);
  return unit(target, lun)->paused;
}

DEVICE_OBJECT* StorportSim::IoGetFirstDriverDevice(DEVICE_OBJECT*) {
  platform::MutexLock lock(unit_mutex_);
  for (auto& [key, u] : units_) {
    if (u->present && u->device) return u->device.get();
  }
  return adapter_.get();
}

NTSTATUS StorportSim::IoGetDeviceProperty(DEVICE_OBJECT* device, DEVICE_REGISTRY_PROPERTY property,
                                          uint32_t buffer_length, void* buffer, uint32_t* result_length) {
  auto* unit_dev = dynamic_cast<UnitDevice*>(device);
  if (unit_dev == nullptr || property != DevicePropertyLocationInformation) return STATUS_INVALID_DEVICE_REQUEST;
  uint32_t need = uint32_t((unit_dev->location.size() + 1) * sizeof(char16_t));
  *result_length = need;
  if (buffer_length < need || buffer == nullptr) return STATUS_BUFFER_TOO_SMALL;
  copy_u16(unit_dev->location, buffer);
  return STATUS_SUCCESS;
}

bool StorportSim::StorPortSetDeviceQueueDepth(void*, uint8_t, uint8_t, uint8_t, uint32_t depth) {
  return depth <= 2047;
}

bool StorportSim::StorPortPauseDevice(void*, uint8_t, uint8_t target, uint8_t lun, uint32_t) {
  platform::MutexLock lock(unit_mutex_);
  unit(target, lun)->paused = true;
  return true;
}

bool StorportSim::StorPortResumeDevice(void*, uint8_t, uint8_t target, uint8_t lun) {
  std::deque<std::shared_ptr<Pending>> held;
  {
    platform::MutexLock lock(unit_mutex_);
    Unit* u = unit(target, lun);
    u->paused = false;
    held.swap(u->held);
  }
  for (auto& p : held) start_io(p);
  return true;
}

NTSTATUS StorportSim::StorPortGetDeviceObjects(void*, DEVICE_OBJECT** adapter, DEVICE_OBJECT** physical,
                                               DEVICE_OBJECT** lower) {
  if (adapter) *adapter = adapter_.get();
  if (physical) *physical = physical_.get();
  if (lower) *lower = nullptr;
  return STATUS_SUCCESS;
}

DEVICE_OBJECT* StorportSim::adapter_device() { return adapter_.get(); }

// ---- Service requests -----------------------------------------------------------------------------------------

NTSTATUS StorportSim::service_request(const std::vector<uint8_t>& envelope) {
  if (!started_ || init_.HwProcessServiceRequest == nullptr) return STATUS_NO_SUCH_DEVICE;
  std::vector<uint8_t> buf(envelope);
  buf.resize(envelope.size() + 8, 0);
  IRP irp;
  irp.MajorFunction = IRP_MJ_DEVICE_CONTROL;
  irp.IoControlCode = IOCTL_MINIPORT_PROCESS_SERVICE_IRP;
  irp.SystemBuffer = buf.data();
  irp.InputBufferLength = uint32_t(envelope.size());
  irp.OutputBufferLength = uint32_t(buf.size());
  init_.HwProcessServiceRequest(dev_ext_, &irp);
  platform::MutexLock lock(irp_mutex_);
  bool done = clock().wait_for(lock.native(), irp_cv_, std::chrono::milliseconds(cfg_.request_timeout_ms), [&] {
    irp_mutex_.assert_held();
    return completed_irps_.count(&irp) != 0;
  });
  completed_irps_.erase(&irp);
  return done ? irp.IoStatus.Status : STATUS_IO_TIMEOUT;
}

void StorportSim::StorPortCompleteServiceIrp(void*, IRP* irp) {
  platform::MutexLock lock(irp_mutex_);
  completed_irps_.insert(irp);
  irp_cv_.notify_all();
}

// ---- Port services -----------------------------------------------------------------------------------------

NTSTATUS StorportSim::StorPortQueryDpcWatchdogInformation(void*, STOR_DPC_WATCHDOG_INFORMATION* info) {
  platform::MutexLock lock(watchdog_mutex_);
  *info = watchdog_;
  return STATUS_SUCCESS;
}

void StorportSim::set_watchdog(const STOR_DPC_WATCHDOG_INFORMATION& info) {
  platform::MutexLock lock(watchdog_mutex_);
  watchdog_ = info;
}

NTSTATUS StorportSim::StorPortInitializePerfOpts(void*, bool query, PERF_CONFIGURATION_DATA* data) {
  if (data == nullptr || data->Version != 6 || data->Size != sizeof(PERF_CONFIGURATION_DATA)) {
    return STATUS_INVALID_PARAMETER;
  }
  if (query) {
    data->Flags = STOR_PERF_DPC_REDIRECTION | STOR_PERF_CONCURRENT_CHANNELS |
                  STOR_PERF_OPTIMIZE_FOR_COMPLETION_DURING_STARTIO | STOR_PERF_DPC_REDIRECTION_CURRENT_CPU |
                  STOR_PERF_NO_SGL;
  }
  return STATUS_SUCCESS;
}

NTSTATUS StorportSim::StorPortInitializeWorker(void*, void** worker) {
  *worker = new int(0);
  return STATUS_SUCCESS;
}

NTSTATUS StorportSim::StorPortQueueWorkItem(void* dev_ext, STOR_WORKITEM_ROUTINE routine, void* worker,
                                            void* context) {
  platform::MutexLock lock(work_mutex_);
  if (stopping_.load() || removing_.load()) return STATUS_UNSUCCESSFUL;
  work_threads_.emplace_back([dev_ext, routine, worker, context] { routine(dev_ext, context, worker); });
  return STATUS_SUCCESS;
}

NTSTATUS StorportSim::StorPortFreeWorker(void*, void* worker) {
  delete static_cast<int*>(worker);
  return STATUS_SUCCESS;
}

bool StorportSim::StorPortRegistryReadDword(void*, const char* name, uint32_t* value) {
  auto it = cfg_.registry.find(name);
  if (it == cfg_.registry.end()) return false;
  *value = it->second;
  return true;
}

// ---- Processors and time -------------------------------------------------------------------------------------

uint32_t StorportSim::KeQueryActiveProcessorCountEx(uint16_t) { return cfg_.processors; }

NTSTATUS StorportSim::KeGetProcessorNumberFromIndex(uint32_t index, PROCESSOR_NUMBER* number) {
  if (index >= cfg_.processors) return STATUS_INVALID_PARAMETER;
  number->Group = uint16_t(index / 64);
  number->Number = uint8_t(index % 64);
  return STATUS_SUCCESS;
}

NTSTATUS StorportSim::KeQueryNodeOfProcessor(const PROCESSOR_NUMBER& number, uint16_t* node) {
  uint32_t index = uint32_t(number.Group) * 64 + number.Number;
  if (index >= cfg_.processors) return STATUS_INVALID_PARAMETER;
  *node = uint16_t(uint64_t(index) * cfg_.numa_nodes / cfg_.processors);
  return STATUS_SUCCESS;
}

uint32_t StorportSim::KeGetCurrentProcessorNumberEx(PROCESSOR_NUMBER* number) {
  if (number != nullptr) {
    number->Group = uint16_t(t_cpu / 64);
    number->Number = uint8_t(t_cpu % 64);
  }
  return t_cpu;
}

uint64_t StorportSim::KeQueryTickCount() {
  auto t = clock().wall_now().time_since_epoch();
  return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(t).count() / 15625);
}

int64_t StorportSim::KeQueryPerformanceCounter(int64_t* frequency) {
  if (frequency != nullptr) *frequency = 10000000;
  auto t = clock().now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t).count() / 100;
}

// ---- DPCs ---------------------------------------------------------------------------------------------------

// The processor that took an interrupt runs the DPCs it queued once its interrupt routine returns; the
// stand-in's interrupt thread does so on each free processor, as that processor, which saves the wake-up
// of the processor's thread. A processor busy with something else keeps its DPCs for its own thread.
bool StorportSim::run_ready_dpcs() {
  if (t_vcpu_thread || KeGetCurrentIrql() != PASSIVE_LEVEL) return false;
  bool ran = false;
  for (auto& vp : vcpus_) {
    Vcpu* v = vp.get();
    if (!v->run.try_lock()) {
      // Busy: its thread runs them once free (a DPC queued by an interrupt routine did not wake it). The
      // queue is looked at under its lock, which the thread holds when it decides to sleep.
      bool queued = false;
      {
        platform::MutexLock lock(v->m);
        queued = !v->dpcs.empty();
      }
      if (queued) v->cv.notify_all();
      continue;
    }
    for (;;) {
      KDPC* d = nullptr;
      void* a1 = nullptr;
      void* a2 = nullptr;
      {
        platform::MutexLock lock(v->m);
        if (v->stop || v->dpcs.empty()) break;
        d = v->dpcs.front();
        v->dpcs.pop_front();
        a1 = d->Arg1;
        a2 = d->Arg2;
        d->Queued.store(false);
      }
      as_processor(v->index, [&] { d->Routine(d, d->Context, a1, a2); });
      ran = true;
    }
    v->run.unlock();
  }
  return ran;
}

uint32_t StorportSim::free_processor(uint32_t from) {
  for (size_t k = 0; k < vcpus_.size(); ++k) {
    Vcpu* v = vcpus_[(from + k) % vcpus_.size()].get();
    if (v->run.try_lock()) {
      v->run.unlock();
      return v->index;
    }
  }
  return from % cfg_.processors;
}

void StorportSim::interrupt(const std::function<void()>& isr) {
  if (t_vcpu_thread || t_in_isr || KeGetCurrentIrql() != PASSIVE_LEVEL) {  // not an interrupt thread: as before
    isr();
    return;
  }
  t_in_isr = true;
  isr();
  t_in_isr = false;
  run_ready_dpcs();
}

bool StorportSim::KeInsertQueueDpc(KDPC* dpc, void* arg1, void* arg2) {
  if (stopping_.load() || dpc->Queued.exchange(true)) return false;
  {
    platform::MutexLock lock(dpc_log_mutex_);
    if (record_dpcs_) dpc_log_.push_back(dpc);
  }
  dpc->Arg1 = arg1;
  dpc->Arg2 = arg2;
  Vcpu* v = vcpus_[dpc->TargetProcessor % vcpus_.size()].get();
  {
    platform::MutexLock lock(v->m);
    if (dpc->HighImportance) {
      v->dpcs.push_front(dpc);
    } else {
      v->dpcs.push_back(dpc);
    }
  }
  if (!t_in_isr) v->cv.notify_all();  // an interrupt's DPCs: see interrupt()
  return true;
}

void StorportSim::record_dpcs(bool on) {
  platform::MutexLock lock(dpc_log_mutex_);
  record_dpcs_ = on;
  dpc_log_.clear();
}

std::vector<KDPC*> StorportSim::recorded_dpcs() {
  platform::MutexLock lock(dpc_log_mutex_);
  return dpc_log_;
}

bool StorportSim::KeRemoveQueueDpc(KDPC* dpc) {
  Vcpu* v = vcpus_[dpc->TargetProcessor % vcpus_.size()].get();
  platform::MutexLock lock(v->m);
  auto it = std::find(v->dpcs.begin(), v->dpcs.end(), dpc);
  if (it == v->dpcs.end()) return false;
  v->dpcs.erase(it);
  dpc->Queued.store(false);
  return true;
}

void StorportSim::KeFlushQueuedDpcs() {
  for (auto& v : vcpus_) {
    if (v->index == t_cpu && KeGetCurrentIrql() >= DISPATCH_LEVEL) continue;  // this processor's own queue
    std::promise<void> done;
    auto f = done.get_future();
    {
      platform::MutexLock lock(v->m);
      if (v->stop) continue;
      v->tasks.push_front([&] { done.set_value(); });
    }
    v->cv.notify_all();
    f.wait();
  }
}

// ---- Timers ---------------------------------------------------------------------------------------------------

EX_TIMER* StorportSim::ExAllocateTimer(EXT_CALLBACK callback, void* context, uint32_t attributes) {
  auto t = std::make_unique<Timer>();
  t->callback = callback;
  t->context = context;
  t->no_wake = (attributes & EX_TIMER_NO_WAKE) != 0;
  platform::MutexLock lock(timer_mutex_);
  Timer* raw = t.get();
  timers_.push_back(std::move(t));
  return reinterpret_cast<EX_TIMER*>(raw);
}

bool StorportSim::ExSetTimer(EX_TIMER* timer, int64_t due_time, int64_t period, const EXT_SET_PARAMETERS*) {
  auto* t = reinterpret_cast<Timer*>(timer);
  platform::MutexLock lock(timer_mutex_);
  bool was = t->active;
  int64_t due_100ns = due_time < 0 ? -due_time : due_time;
  t->due = clock().now() + std::chrono::nanoseconds(due_100ns * 100);
  t->period = std::chrono::nanoseconds(period * 100);
  t->active = true;
  timer_cv_.notify_all();
  platform::activity_signal(activity_, platform::kActivityPort);  // ends a quiet sleep of the timer thread
  return was;
}

bool StorportSim::ExCancelTimer(EX_TIMER* timer) {
  auto* t = reinterpret_cast<Timer*>(timer);
  platform::MutexLock lock(timer_mutex_);
  bool was = t->active;
  t->active = false;
  timer_cv_.notify_all();
  platform::activity_signal(activity_, platform::kActivityPort);
  return was;
}

bool StorportSim::ExDeleteTimer(EX_TIMER* timer, bool, bool wait) {
  auto* t = reinterpret_cast<Timer*>(timer);
  platform::MutexLock lock(timer_mutex_);
  t->active = false;
  if (t->running && t_timer_thread) {
    t->deleted = true;  // freed by the timer thread once its callback returns
    return true;
  }
  if (wait) timer_cv_.wait(lock.native(), [&] { return !t->running; });
  timers_.erase(std::remove_if(timers_.begin(), timers_.end(), [&](auto& p) { return p.get() == t; }),
                timers_.end());
  timer_cv_.notify_all();
  return true;
}

void StorportSim::wait_for_due_timers() {
  platform::MutexLock lock(timer_mutex_);
  timer_cv_.wait(lock.native(), [&] {
    timer_mutex_.assert_held();
    if (stopping_.load()) return true;
    auto now = clock().now();
    for (auto& t : timers_) {
      if (t->running || (t->active && t->due <= now)) return false;
    }
    return true;
  });
}

uint32_t StorportSim::ExSetTimerResolution(uint32_t desired, bool) { return desired; }

void StorportSim::ExQueryTimerResolution(uint32_t* maximum, uint32_t* minimum, uint32_t* current) {
  *maximum = 156250;
  *minimum = 5000;
  *current = 156250;
}

// The earliest time any timer has to run: a no-wake timer that passes over its expiries while the machine
// stays as quiet as count says runs next when its longest skip ends.
std::chrono::steady_clock::time_point StorportSim::next_timer_run(uint32_t count) const {
  auto first = std::chrono::steady_clock::time_point::max();
  for (const auto& t : timers_) {
    if (!t->active) continue;
    auto at = t->due;
    if (t->no_wake && t->period.count() > 0 && count == t->activity_seen) {
      at = std::max(at, t->last_run + kNoWakeMaxSkip);
    }
    first = std::min(first, at);
  }
  return first;
}

// A no-wake timer just passed over an expiry of a quiet machine. Instead of waking each period to find it
// still quiet, the thread sleeps until a signal for the port (a request started, a timer set, a stop), the
// longest skip, another timer's expiry or the look interval, whichever comes first; other activity in the
// machine is seen at the latest at the look interval. The skipped timer keeps its period: once the machine
// moved, it runs at its next expiry.
void StorportSim::sleep_while_quiet(uint32_t count, std::chrono::steady_clock::time_point now) {
  const auto until = next_timer_run(count);
  if (until <= now) return;
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - now);
  for (const auto& t : timers_) {
    if (t->active && left <= t->period) return;  // no quieter than stepping
  }
  platform::ActivityWait quiet(activity_, platform::kActivityPort);
  if (stopping_.load() || platform::activity_count(activity_) != count) return;
  timer_mutex_.unlock();
  quiet.wait(std::min<std::chrono::microseconds>(left, kQuietLookInterval));
  timer_mutex_.lock();
}

void StorportSim::timer_loop() {
  t_timer_thread = true;
  KeRaiseIrqlToDpcLevel();
  platform::MutexLock lock(timer_mutex_);
  while (!stopping_.load()) {
    Timer* next = nullptr;
    for (auto& t : timers_) {
      if (t->active && (next == nullptr || t->due < next->due)) next = t.get();
    }
    if (next == nullptr) {
      timer_cv_.wait(lock.native());
      continue;
    }
    auto now = clock().now();
    if (next->due > now) {
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next->due - now) + std::chrono::milliseconds(1);
      auto due = next->due;
      clock().wait_for(lock.native(), timer_cv_, wait, [&] {
        timer_mutex_.assert_held();
        if (stopping_.load()) return true;
        for (auto& t : timers_) {
          if (t->active && t->due < due) return true;
        }
        return clock().now() >= due;
      });
      continue;
    }
    if (next->no_wake && next->period.count() > 0) {
      const uint32_t count = platform::activity_count(activity_);
      if (count == next->activity_seen && now - next->last_run < kNoWakeMaxSkip) {
        next->due = now + next->period;
        timer_cv_.notify_all();
        sleep_while_quiet(count, now);
        continue;
      }
      next->activity_seen = count;
      next->last_run = now;
    }
    next->running = true;
    if (next->period.count() > 0) {
      next->due += next->period;
      if (next->due < now) next->due = now + next->period;
    } else {
      next->active = false;
    }
    lock.unlock();
    next->callback(reinterpret_cast<EX_TIMER*>(next), next->context);
    lock.lock();
    next->running = false;
    if (next->deleted) {
      timers_.erase(std::remove_if(timers_.begin(), timers_.end(), [&](auto& p) { return p.get() == next; }),
                    timers_.end());
    }
    timer_cv_.notify_all();
  }
}

// ---- Threads, pool, log ----------------------------------------------------------------------------------------

KTHREAD* StorportSim::PsCreateSystemThread(KSTART_ROUTINE routine, void* context, const GROUP_AFFINITY& affinity) {
  uint32_t cpu = uint32_t(affinity.Group) * 64;
  for (uint32_t b = 0; b < 64; ++b) {
    if (affinity.Mask & (1ull << b)) {
      cpu += b;
      break;
    }
  }
  auto* st = new SysThread;
  st->th = std::thread([routine, context, cpu] {
    t_cpu = cpu;
    routine(context);
  });
  return reinterpret_cast<KTHREAD*>(st);
}

void StorportSim::KeWaitForThreadAndRelease(KTHREAD* thread) {
  auto* st = reinterpret_cast<SysThread*>(thread);
  if (st == nullptr) return;
  st->th.join();
  delete st;
}

void* StorportSim::ExAllocatePoolWithTag(size_t size, uint32_t tag) {
  platform::MutexLock lock(pool_mutex_);
  auto f = pool_failures_.find(tag);
  if (f != pool_failures_.end() && f->second > 0) {
    --f->second;
    return nullptr;
  }
  void* p = std::calloc(1, size ? size : 1);
  if (p != nullptr) pool_[p] = {tag, size};
  return p;
}

void StorportSim::ExFreePoolWithTag(void* p, uint32_t tag) {
  if (p == nullptr) return;
  {
    platform::MutexLock lock(pool_mutex_);
    auto it = pool_.find(p);
    if (it == pool_.end()) {
      std::fprintf(stderr, "storport: free of unknown pool block %p\n", p);
      return;
    }
    if (it->second.first != tag) std::fprintf(stderr, "storport: pool block %p freed with another tag\n", p);
    pool_.erase(it);
  }
  std::free(p);
}

std::map<uint32_t, uint64_t> StorportSim::pool_outstanding() {
  platform::MutexLock lock(pool_mutex_);
  std::map<uint32_t, uint64_t> out;
  for (auto& [p, info] : pool_) out[info.first]++;
  return out;
}

void StorportSim::fail_pool_allocations(uint32_t tag, int count) {
  platform::MutexLock lock(pool_mutex_);
  pool_failures_[tag] = count;
}

void StorportSim::DbgPrintLine(uint32_t, uint32_t, const char* text) {
  platform::MutexLock lock(log_mutex_);
  log_.emplace_back(text);
  if (echo_log_) std::fputs(text, stderr);
}

std::vector<std::string> StorportSim::log_lines() {
  platform::MutexLock lock(log_mutex_);
  return log_;
}

bool StorportSim::log_contains(const std::string& text) {
  platform::MutexLock lock(log_mutex_);
  for (auto& l : log_) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

void StorportSim::clear_log() {
  platform::MutexLock lock(log_mutex_);
  log_.clear();
}

}  // namespace vorla::sim
