// The GPU runtime stand-in: simulated devices whose memory is process memory, streams served by one thread
// each, and kernels whose warps are stepped by a few CPU threads per launch. Host registration of a shared
// mapping creates a second mapping of the same pages as the device view.
#include "platform/gpu_runtime.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>

#include "platform/activity.h"
#include "platform/linux/gpu_sim_state.h"
#include "platform/sanitizer.h"

namespace vorla::platform {

// A first-in, first-out queue of closures served by one worker thread, so the ops of a stream run
// one at a time in the order they were pushed. mu guards the queue and both flags. The one
// condition variable serves the worker, which waits for ops, and the callers of drain, which wait
// for quiet, so signals go to all waiters.
struct GpuStreamImpl {
  Mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> ops GUARDED_BY(mu);
  // True while the worker runs an op it has already taken off the queue. An empty queue alone does
  // not mean the work is finished, so drain and idle look at both.
  bool busy GUARDED_BY(mu) = false;
  bool stop GUARDED_BY(mu) = false;
  std::thread worker;

  // The worker's body. stop ends the wait but not the queue: the loop returns only once ops is
  // empty, so with stop set and two ops left, both still run before the thread ends.
  void run() {
    MutexLock lock(mu);
    for (;;) {
      cv.wait(lock.native(), [&] {
        mu.assert_held();
        return stop || !ops.empty();
      });
      if (ops.empty()) return;
      auto op = std::move(ops.front());
      ops.pop_front();
      busy = true;
      // The op runs without the lock, so others can push or ask idle meanwhile. A kernel launch is
      // also an op and may run for long.
      lock.unlock();
      op();
      lock.lock();
      busy = false;
      // Wakes the callers of drain: they need busy to fall as well, and the queue was already
      // shortened before the op ran.
      cv.notify_all();
    }
  }
  void push(std::function<void()> op) {
    MutexLock lock(mu);
    ops.push_back(std::move(op));
    cv.notify_all();
  }
  // Waits until the queue is empty and the worker is between ops. Ops pushed during the wait
  // prolong it. It must not be called from an op of the same stream, because busy stays true until
  // that op returns.
  void drain() {
    MutexLock lock(mu);
    cv.wait(lock.native(), [&] {
      mu.assert_held();
      return ops.empty() && !busy;
    });
  }
  bool idle() {
    MutexLock lock(mu);
    return ops.empty() && !busy;
  }
};

namespace detail {

// Built on first use, when the language lets one thread run the initialiser while others wait. The
// state is not freed, so it stays valid for threads and static destructors still running at
// process exit.
GpuSim& gpu_sim() {
  static GpuSim* s = [] {
    auto* g = new GpuSim;
    MutexLock lock(g->mu);
    for (const auto& d : g->config.devices) g->devices.push_back(SimDeviceState{d});
    return g;
  }();
  return *s;
}

// The caller holds s.mu. The call is logged until the log has 200000 entries, while faults go on
// counting beyond that. The first fault that fires ends the loop, so later entries for the same
// call do not count this one.
int gpu_sim_enter(GpuSim& s, const char* call) {
  if (s.calls.size() < 200000) s.calls.emplace_back(call);
  for (auto& f : s.faults) {
    if (f.fault.call != call) continue;
    ++f.seen;
    // nth counts from 1, and count 0 means without end. With nth 3 and count 2, the third and
    // fourth matching calls fail (3 <= seen < 5) and the fifth passes again.
    if (f.seen >= f.fault.nth && (f.fault.count == 0 || f.seen < f.fault.nth + f.fault.count)) {
      return f.fault.error;
    }
  }
  return 0;
}

}  // namespace detail

namespace {

using detail::GpuSim;
using detail::gpu_sim;

struct ThreadState {
  uint64_t generation = 0;
  int device = 0;
  int last_error = 0;
};

// gpu_sim_configure cannot reach the thread-local state of other threads, so it raises the
// generation instead. A thread notices the difference at its next access here and starts over with
// device 0 and no error.
ThreadState& thread_state() {
  thread_local ThreadState t;
  const uint64_t gen = gpu_sim().generation.load();
  if (t.generation != gen) t = ThreadState{gen, 0, 0};
  return t;
}

// Passes the code through, so a failing call can return and record in one expression. Success does
// not wipe an earlier error. It may be called with s.mu held, since it touches only thread-local
// state and the generation, which is read without that lock.
int note(int error) {
  if (error != kGpuSuccess) thread_state().last_error = error;
  return error;
}

// Records the call and answers its scripted fault (0 when none). Takes the state lock briefly.
int enter(const char* call) {
  // Callers must not hold s.mu here, as the lock is not recursive. It is released on return, so a
  // caller that needs the state takes it again, and the state may have changed in between.
  auto& s = gpu_sim();
  MutexLock lock(s.mu);
  return detail::gpu_sim_enter(s, call);
}

// ---- Device-module registries: alive from static initialisation on --------------------------------------

struct VariableEntry {
  void* address;
  size_t bytes;
};

// Has its own lock and lies outside GpuSim, so gpu_sim_configure leaves the registered variables
// and kernels in place. The kernel pointers are borrowed, not owned.
struct Registry {
  Mutex mu;
  std::unordered_map<std::string, VariableEntry> variables;
  std::unordered_map<std::string, const GpuKernel*> kernels;
};

// A function-local static is built at its first use, so static initialisers in other translation
// units can register whatever order they run in.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// Copies the entry out, so the caller keeps no reference into the map once the lock is gone. out
// is left alone when the name is unknown.
bool find_variable(const std::string& name, VariableEntry& out) {
  auto& r = registry();
  MutexLock lock(r.mu);
  auto it = r.variables.find(name);
  if (it == r.variables.end()) return false;
  out = it->second;
  return true;
}

// Ops on the legacy default stream wait behind every other stream's work on a real GPU; running kernels make
// them hang there. The stand-in counts such ops instead of hanging.
void note_default_stream_locked(GpuSim& s) REQUIRES(s.mu) {
  // running_kernels is raised when a launch is accepted, so a kernel still queued behind other ops
  // of its stream counts here too.
  if (s.running_kernels > 0) ++s.default_stream_while_running;
}

void note_default_stream() {
  auto& s = gpu_sim();
  MutexLock lock(s.mu);
  note_default_stream_locked(s);
}

// Runs op on the stream's thread, or at once for the default stream.
void submit(GpuStream stream, std::function<void()> op) {
  // A null stream makes even the async calls synchronous: the op has finished when this returns.
  // On another stream the op runs later, so buffers it points to must stay valid until then.
  if (stream == nullptr) {
    note_default_stream();
    op();
    return;
  }
  stream->push(std::move(op));
}

// Looks the handle up in the set of live streams without dereferencing it, so a stale handle can
// be refused. The lock is gone when the answer is used: a caller must not destroy a stream that
// another thread is still using.
bool stream_known(GpuStream stream) {
  if (stream == nullptr) return true;
  auto& s = gpu_sim();
  MutexLock lock(s.mu);
  return s.streams.count(stream) != 0;
}

// ---- The warp launcher ----------------------------------------------------------------------------------

struct Launch {
  // Borrowed: the kernel object has to outlive the launch, which may still be waiting in a stream
  // after gpu_launch_kernel returned.
  const GpuKernel* kernel;
  unsigned blocks;
  unsigned block_threads;
  unsigned block_warps;
  size_t dynamic_shared;
  unsigned threads;
  // The launch's own copy, so the caller's argument buffer can go as soon as gpu_launch_kernel
  // returns.
  std::vector<uint8_t> args;
  std::vector<std::vector<uint8_t>> shared;  // per block: static then dynamic
  std::vector<std::vector<uint8_t>> state;   // per warp
  // The contexts hold raw pointers into shared, state and args, so those vectors must not be
  // resized once make_launch has filled them in.
  std::vector<GpuWarpContext> warps;
};

// The activity word of the launcher thread running this thread's warps (null elsewhere).
thread_local ActivityWord* t_launch_activity = nullptr;

// When a kernel of this process last wrote a device register (a doorbell), in steady-clock nanoseconds:
// the device's answer (completions for the warps that reap them, then progress for the others) is due
// shortly after, and the launcher threads watch for it instead of sleeping.
std::atomic<int64_t> g_doorbell_at{0};
// How long after a doorbell its answer may come: an emulated controller's wake-up and a transfer.
constexpr std::chrono::microseconds kAnswerTime{200};

// Steps a fixed share of the warps in rounds until they are done: with 10 warps and a stride of 4,
// the thread with first = 1 owns warps 1, 5 and 9. Warps take turns on the thread, so a step has
// to return for the others to advance.
void run_warps(Launch& l, unsigned first, unsigned stride) {
  std::vector<unsigned> mine;
  for (unsigned i = first; i < l.warps.size(); i += stride) mine.push_back(i);
  ActivityWord* activity = activity_word();
  // A step that writes a device register calls gpu_device_register_written on this thread, which
  // then signals with this word.
  t_launch_activity = activity;
  // Polling hardware spins; the stand-in, once every warp of this thread found nothing to do, waits for
  // activity anywhere in the machine. The waiter is registered before the round that is the last look for
  // work. The bound is emulated hardware's real time, not a wait of the system's logic: short right after
  // activity, growing while the machine stays quiet, and always far below the heartbeat period of the
  // persistent kernels (the host's own stamps are the only input nobody signals once it is idle). While the
  // answer to a doorbell a kernel of this process rang is due, the thread watches for it rather than sleeps.
  ActivityBound bound(std::chrono::milliseconds(20), std::chrono::milliseconds(200));
  // A kernel that names its own wake kinds still gets kActivityGpu added, because that is what
  // gpu_stream_synchronize signals to rouse sleeping warps.
  const uint32_t kinds = l.kernel->wake_kinds != 0 ? kActivityGpu | l.kernel->wake_kinds : kActivityGpuAny;
  constexpr uint32_t kEveryone = kActivityGpuAny | kActivityDriver;
  const uint32_t progress = l.kernel->progress_kinds != 0 ? l.kernel->progress_kinds : kEveryone;
  unsigned idle_rounds = 0;
  int64_t rung_seen = 0;
  while (!mine.empty()) {
    const int64_t rung = g_doorbell_at.load(std::memory_order_relaxed);
    // Comparing with the last stamp seen extends the bound once per observed doorbell. Several
    // rings within one round collapse into the latest. As rung_seen starts at 0, a ring from
    // before this launch is also taken up in the first round.
    if (rung != rung_seen) {
      rung_seen = rung;
      bound.expect(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(rung)) + kAnswerTime);
    }
    std::optional<ActivityWait> quiet;
    // The first idle round only raises idle_rounds to 1. The second registers before stepping, so
    // activity signalled during that round is not missed, and if it is idle too, idle_rounds
    // becomes 2 and the thread waits. A busy round just drops the registration.
    if (idle_rounds >= 1) quiet.emplace(activity, kinds);
    bool busy = false, returned = false;
    for (size_t k = 0; k < mine.size();) {
      GpuWarpStep r = l.kernel->step(l.warps[mine[k]]);
      if (r == GpuWarpStep::kDone) {
        // The next warp slides into position k, so k is not advanced. A finished warp is not
        // stepped again.
        mine.erase(mine.begin() + static_cast<long>(k));
        // A return counts as progress and also widens the signal below to kEveryone, whatever
        // progress kinds the kernel declares.
        busy = returned = true;
        continue;
      }
      if (r == GpuWarpStep::kBusy) busy = true;
      ++k;
    }
    if (busy) {
      // Progress here (a completion posted with its notify bit, a command taken) may be what the driver's
      // notification thread or another warp waits for. Doorbells signal the devices themselves.
      activity_signal(activity, returned ? kEveryone : progress);
      idle_rounds = 0;
      bound.reset();
    } else if (++idle_rounds > 1 && quiet) {
      bound.wait(*quiet);
    }
  }
  // For a default-stream launch this is the caller's own thread, which lives on after the kernel.
  // Register writes it makes later have to use its own word again.
  t_launch_activity = nullptr;
}

// Runs a launch to its end on the calling thread plus threads - 1 helpers. The caller is a
// stream's worker or, for the default stream, the thread inside gpu_launch_kernel.
void run_launch(const std::shared_ptr<Launch>& l) {
  std::vector<std::thread> threads;
  // The launcher's own threads carry a name that shows them in tools. The calling thread keeps its name:
  // on the default stream it may be the process's main thread, whose name is the process name others
  // look the program up by.
  for (unsigned t = 1; t < l->threads; ++t) {
    // The helper holds a plain reference to the launch. That is enough because the joins below
    // come before this function lets go of l.
    threads.emplace_back([&l = *l, t] {
      pthread_setname_np(pthread_self(), "gpu-warps");
      run_warps(l, t, l.threads);
    });
  }
  run_warps(*l, 0, l->threads);
  for (auto& t : threads) t.join();
  auto& s = gpu_sim();
  MutexLock lock(s.mu);
  // Takes back the count gpu_launch_kernel added. It comes after the joins, so the kernel counts
  // as running until its last warp is done.
  --s.running_kernels;
}

// Builds the memory of the launch up front, zeroed, and wires one context per warp to it. It
// checks nothing itself: gpu_launch_kernel has already made sure that blocks and block_threads are
// at least 1 and that the arguments fit the kernel.
std::shared_ptr<Launch> make_launch(const GpuKernel& k, unsigned blocks, unsigned block_threads,
                                    size_t dynamic_shared, const void* args, size_t args_bytes,
                                    unsigned launch_threads) {
  auto l = std::make_shared<Launch>();
  l->kernel = &k;
  l->blocks = blocks;
  l->block_threads = block_threads;
  // Rounds up to whole warps of 32 lanes: 100 threads give (100 + 31) / 32 = 4 warps, and the last
  // one has min(32, 100 - 96) = 4 lanes.
  l->block_warps = (block_threads + 31) / 32;
  l->dynamic_shared = dynamic_shared;
  if (args_bytes) l->args.assign(static_cast<const uint8_t*>(args), static_cast<const uint8_t*>(args) + args_bytes);
  l->shared.resize(blocks);
  // The extra bytes keep the buffer non-empty, so the context pointers refer to real storage even
  // for a kernel without shared memory.
  for (auto& b : l->shared) b.assign(k.static_shared_bytes + dynamic_shared + 16, 0);
  const unsigned nwarps = blocks * l->block_warps;
  l->state.resize(nwarps);
  l->warps.resize(nwarps);
  for (unsigned i = 0; i < nwarps; ++i) {
    auto& c = l->warps[i];
    // Warps are numbered block by block: with 4 warps per block, index 6 is warp 2 of block 1.
    c.block = i / l->block_warps;
    c.warp = i % l->block_warps;
    c.lanes = std::min(32u, block_threads - c.warp * 32);
    c.grid_blocks = blocks;
    c.block_threads = block_threads;
    c.block_warps = l->block_warps;
    // Warps of one block get the same buffer, which is how they share memory. The dynamic part
    // starts right behind the static bytes.
    c.static_shared = l->shared[c.block].data();
    c.dynamic_shared = l->shared[c.block].data() + k.static_shared_bytes;
    c.dynamic_shared_bytes = dynamic_shared;
    l->state[i].assign(k.warp_state_bytes + 1, 0);
    c.state = l->state[i].data();
    c.args = l->args.empty() ? nullptr : l->args.data();
  }
  // No more threads than warps, so none starts without work, and at least one even if the
  // configuration says 0. A setting of 8 with 3 warps gives 3 threads.
  l->threads = std::max(1u, std::min(launch_threads, nwarps));
  return l;
}

// A limit set through gpu_func_set_attribute wins, 0 included; a negative stored value counts as
// not set. The default shrinks by the kernel's static bytes and can fall below zero, in which case
// gpu_launch_kernel refuses even a launch with no dynamic memory.
int dynamic_shared_allowance(GpuSim& s, const GpuKernel& k) REQUIRES(s.mu) {
  auto it = s.attributes.find(&k);
  if (it != s.attributes.end() && it->second.max_dynamic_shared >= 0) return it->second.max_dynamic_shared;
  return detail::kDefaultDynamicShared - static_cast<int>(k.static_shared_bytes);
}

// Null when the thread's device is not in the list, as when no devices are configured. The pointer
// is good only while s.mu is held, because gpu_sim_configure rebuilds the vector.
detail::SimDeviceState* current_device_locked(GpuSim& s) REQUIRES(s.mu) {
  int d = thread_state().device;
  if (d < 0 || d >= static_cast<int>(s.devices.size())) return nullptr;
  return &s.devices[static_cast<size_t>(d)];
}

}  // namespace

// ---- Errors ---------------------------------------------------------------------------------------------

const char* gpu_error_string(int error) {
  switch (error) {
    case kGpuSuccess: return "no error";
    case kGpuErrorInvalidValue: return "invalid argument";
    case kGpuErrorMemoryAllocation: return "out of memory";
    case kGpuErrorInitialization: return "initialization error";
    case kGpuErrorInvalidConfiguration: return "invalid configuration argument";
    case kGpuErrorInvalidSymbol: return "invalid device symbol";
    case kGpuErrorInvalidDevicePointer: return "invalid device pointer";
    case kGpuErrorInsufficientDriver: return "CUDA driver version is insufficient for CUDA runtime version";
    case kGpuErrorNoDevice: return "no CUDA-capable device is detected";
    case kGpuErrorInvalidDevice: return "invalid device ordinal";
    case kGpuErrorInvalidContext: return "invalid device context";
    case kGpuErrorInvalidResourceHandle: return "invalid resource handle";
    case kGpuErrorNotFound: return "named symbol not found";
    case kGpuErrorNotReady: return "device not ready";
    case kGpuErrorHostMemoryAlreadyRegistered: return "part or all of the requested memory range is already mapped";
    case kGpuErrorHostMemoryNotRegistered: return "pointer does not correspond to a registered memory region";
    case kGpuErrorLaunchFailure: return "unspecified launch failure";
    case kGpuErrorNotSupported: return "operation not supported";
    default: return "unknown error";
  }
}

// Reading clears the error, so a second call answers 0; gpu_peek_at_last_error leaves it in place.
// Neither goes through enter, so they are not logged and cannot be given a fault.
int gpu_get_last_error() {
  auto& t = thread_state();
  int e = t.last_error;
  t.last_error = 0;
  return e;
}

int gpu_peek_at_last_error() { return thread_state().last_error; }

// ---- Devices --------------------------------------------------------------------------------------------

int gpu_get_device_count(int& count) {
  // A scripted fault returns before count is written. With no devices, count is set to 0 and the
  // call still answers kGpuErrorNoDevice.
  if (int e = enter("gpu_get_device_count")) return note(e);
  auto& s = gpu_sim();
  MutexLock lock(s.mu);
  count = static_cast<int>(s.devices.size());
  return count ? kGpuSuccess : note(kGpuErrorNoDevice);
}

int gpu_set_device(int ordinal) {
  if (int e = enter("gpu_set_device")) return note(e);
  auto& s = gpu_sim();
  size_t n;
  {
    MutexLock lock(s.mu);
    n = s.devices.size();
  }
  // Checked before the ordinal, so on a machine without devices every ordinal gets
  // kGpuErrorNoDevice rather than kGpuErrorInvalidDevice.
  if (n == 0) return note(kGpuErrorNoDevice);
  if (ordinal < 0 || static_cast<size_t>(ordinal) >= n) return note(kGpuErrorInvalidDevice);
  thread_state().device = ordinal;
  return kGpuSuccess;
}

// Reads only this thread's selection, which is 0 until gpu_set_device succeeds on the thread,
// whether or not a device 0 exists.
int gpu_get_device(int& ordinal) {
  ordinal = thread_state().device;
  return kGpuSuccess;
}

int gpu_set_device_flags(unsigned flags) {
  if (int e = enter("gpu_set_device_flags")) return note(e);
  auto& s = gpu_sim();
  MutexLock lock(s.mu);
  auto* d = current_device_locked(s);
  if (!d) return note(kGpuErrorInvalidDevice);
  d->flags = flags;
  return kGpuSuccess;
}

int gpu_get_device_properties(GpuDeviceProp& prop, int ordinal) {
  if (int e = enter("gpu_get_device_properties")) return note(e);
  auto& s = gpu_sim();
  MutexLock lock(s.mu);
  if (ordinal < 0 || static_cast<size_t>(ordinal) >= s.devices.size()) return note(kGpuErrorInvalidDevice);
  const auto& c = s.devices[static_cast<size_t>(ordinal)].cfg;
  // Starts from defaults, so fields the simulation does not fill do not keep what the caller had
  // in them.
  prop = GpuDeviceProp{};
  prop.name = c.name;
  std::memcpy(prop.uuid, c.uuid, sizeof prop.uuid);
  prop.pci_domain = c.pci_domain;
  prop.pci_bus = c.pci_bus;
  prop.pci_device = c.pci_device;
  prop.multi_processor_count = c.sm_count;
  prop.major = c.major;
  prop.minor = c.minor;
  prop.total_global_mem = c.total_global_mem;
  prop.shared_mem_per_block_optin = c.shared_mem_per_block_optin;
  return kGpuSuccess;
}

int gpu_driver_get_version(int& version) {
  if (int e = enter("gpu_driver_get_version")) return note(e);
  auto& s = gpu_sim();
  MutexLock lock(s.mu);
  version = s.config.driver_version;
  return kGpuSuccess;
}

int gpu_device_get_limit(GpuLimit limit, size_t& value) {
  if (int e = enter("gpu_device_get_limit")) return note(e);
  auto& s = gpu_sim();
  MutexLock lock(s.mu);
  auto* d = current_device_locked(s);
  if (!d) return note(kGpuErrorInvalidDevice);
  // Only the stack limit is stored per device. The other two are constants: 1 << 20 is 1048576
  // bytes and 8 << 20 is 8388608 bytes.
  switch (limit) {
    case GpuLimit::kStackSize: value = d->cfg.stack_limit; break;
    case GpuLimit::kPrintfFifoSize: value = 1 << 20; break;
    case GpuLimit::kMallocHeapSize: value = 8 << 20; break;
  }
  return kGpuSuccess;
}

int gpu_device_set_limit(GpuLimit limit, size_t value) {
  if (int e = enter("gpu_device_set_limit")) return note(e);
  auto& s = gpu_sim();
  MutexLock lock(s.mu);
  auto* d = current_device_locked(s);
  if (!d) return note(kGpuErrorInvalidDevice);
  // Other limits are accepted without effect. The new stack limit lasts until gpu_sim_configure
  // rebuilds the devices.
  if (limit == GpuLimit::kStackSize) d->cfg.stack_limit = value;
  return kGpuSuccess;
}

int gpu_device_synchronize() {
  if (int e = enter("gpu_device_synchronize")) return note(e);
  auto& s = gpu_sim();
  std::vector<GpuStreamImpl*> streams;
  {
    MutexLock lock(s.mu);
    if (s.running_kernels > 0) {
      // A real device would wait here for kernels that only stop when told to: record it, do not hang.
      note_default_stream_locked(s);
      return kGpuSuccess;
    }
    // The handles are copied so that draining happens without s.mu: a launch needs that lock to
    // finish in run_launch, and holding it here would block both sides. The streams must not be
    // destroyed by another thread meanwhile.
    streams.assign(s.streams.begin(), s.streams.end());
  }
  for (auto* st : streams) st->drain();
  return kGpuSuccess;
}

// The gpu_cu_ calls return their codes without note, so a failure here does not show up in
// gpu_get_last_error.
int gpu_cu_device_get(int& device, int ordinal) {
  if (int e = enter("gpu_cu_device_get")) return (e);
  auto& s = gpu_sim();
  MutexLock lock(s.mu);
  if (ordinal < 0 || static_cast<size_t>(ordinal) >= s.devices.size()) return (kGpuErrorInvalidDevice);
  device = ordinal;
  return kGpuSuccess;
}

int gpu_cu_primary_ctx_retain(int device) {
  if (int e = enter("gpu_cu_primary_ctx_retain")) return (e);
  auto& s = gpu_sim();
  MutexLock lock(s.mu);
  if (device < 0 || static_cast<size_t>(device) >= s.devices.size()) return (kGpuErrorInvalidDevice);
  ++s.devices[static_cast<size_t>(device)].ctx_refs;
  return kGpuSuccess;
}

// Undoes one gpu_cu_primary_ctx_retain. A release without a matching retain is refused, so the
// count does not drop below zero.
int gpu_cu_primary_ctx_release(int device) {
  if (int e = enter("gpu_cu_primary_ctx_release")) return (e);
  auto& s = gpu_sim();
  MutexLock lock(s.mu);
  if (device < 0 || static_cast<size_t>(device) >= s.devices.size()) return (kGpuErrorInvalidDevice);
  auto& d = s.devices[static_cast<size_t>(device)];
  if (d.ctx_refs == 0) return (kGpuErrorInvalidContext);
  --d.ctx_refs;
  return kGpuSuccess;
}

// ---- Memory ---------------------------------------------------------------------------------------------

namespace {

// Shared by the runtime and driver allocators; call is the name under which the log and the
// scripted faults see it. Zero bytes succeed with a null pointer and leave no entry in
// allocations.
int allocate(const char* call, void** out, size_t bytes) {
  *out = nullptr;
  if (int e = enter(call)) return note(e);
  if (bytes == 0) return kGpuSuccess;
  // aligned_alloc wants a size that is a multiple of the alignment, so 300 bytes become 512.
  void* p = std::aligned_alloc(256, (bytes + 255) & ~size_t{255});
  if (!p) return note(kGpuErrorMemoryAllocation);
  auto& s = gpu_sim();
  MutexLock lock(s.mu);
  // Keeps the requested size, not the rounded one, so pointer lookups and the statistics go by
  // what the caller asked for.
  s.allocations[reinterpret_cast<uint64_t>(p)] = bytes;
  *out = p;
  return kGpuSuccess;
}

// Takes only the start address of a live allocation; an address inside one is refused. Null
// succeeds without doing anything, though the call is still logged and may be given a fault.
int release(const char* call, void* p) {
  if (int e = enter(call)) return note(e);
  if (!p) return kGpuSuccess;
  auto& s = gpu_sim();
  {
    MutexLock lock(s.mu);
    auto it = s.allocations.find(reinterpret_cast<uint64_t>(p));
    if (it == s.allocations.end()) return note(kGpuErrorInvalidDevicePointer);
    // The entry goes while the lock is held and the memory after it. Of two threads releasing the
    // same pointer, one finds the entry and the other gets an error instead of freeing twice.
    s.allocations.erase(it);
  }
  std::free(p);
  return kGpuSuccess;
}

}  // namespace

int gpu_malloc(void** dptr, size_t bytes) { return allocate("gpu_malloc", dptr, bytes); }
int gpu_free(void* dptr) { return release("gpu_free", dptr); }

int gpu_cu_mem_alloc(uint64_t& dptr, size_t bytes) {
  void* p = nullptr;
  const int saved = thread_state().last_error;
  int e = allocate("gpu_cu_mem_alloc", &p, bytes);
  thread_state().last_error = saved;  // driver-level calls leave the runtime's last error alone
  // p stays null after a failure or a request for zero bytes, so dptr is then 0.
  dptr = reinterpret_cast<uint64_t>(p);
  return e;
}

int gpu_cu_mem_free(uint64_t dptr) {
  const int saved = thread_state().last_error;
  int e = release("gpu_cu_mem_free", reinterpret_cast<void*>(dptr));
  thread_state().last_error = saved;
  return e;
}

// dptr must be the start of an allocation, not an address inside it. The device's configuration
// can impose a refusal. The token is computed from the address alone, so asking again gives the
// same one and different allocations get different ones. The outputs are written only on success.
int gpu_cu_pointer_get_p2p_tokens(uint64_t dptr, uint64_t& p2p_token, uint32_t& va_space_token) {
  if (int e = enter("gpu_cu_pointer_get_p2p_tokens")) return (e);
  auto& s = gpu_sim();
  MutexLock lock(s.mu);
  if (!s.allocations.count(dptr)) return (kGpuErrorInvalidValue);
  auto* d = current_device_locked(s);
  if (!d) return (kGpuErrorInvalidDevice);
  if (d->cfg.p2p_tokens_result != 0) return (d->cfg.p2p_tokens_result);
  p2p_token = dptr ^ 0x5eed0000ull;
  va_space_token = 1;
  return kGpuSuccess;
}

int gpu_cu_pointer_set_sync_memops(uint64_t dptr, bool on) {
  if (int e = enter("gpu_cu_pointer_set_sync_memops")) return (e);
  auto& s = gpu_sim();
  MutexLock lock(s.mu);
  return s.allocations.count(dptr) ? kGpuSuccess : kGpuErrorInvalidValue;
}

// Device memory is process memory, so one memmove serves each direction and kind changes nothing.
// The size test allows null pointers with zero bytes, which memmove itself does not.
int gpu_memcpy(void* dst, const void* src, size_t bytes, GpuMemcpyKind kind) {
  if (int e = enter("gpu_memcpy")) return note(e);
  note_default_stream();
  if (bytes) std::memmove(dst, src, bytes);
  return kGpuSuccess;
}

int gpu_memset(void* dptr, int value, size_t bytes) {
  if (int e = enter("gpu_memset")) return note(e);
  note_default_stream();
  if (bytes) std::memset(dptr, value, bytes);
  return kGpuSuccess;
}

int gpu_memcpy_async(void* dst, const void* src, size_t bytes, GpuMemcpyKind kind, GpuStream stream) {
  if (int e = enter("gpu_memcpy_async")) return note(e);
  // Has to come before submit, which dereferences a non-null handle to push the op.
  if (!stream_known(stream)) return note(kGpuErrorInvalidResourceHandle);
  submit(stream, [=] {
    if (bytes) std::memmove(dst, src, bytes);
  });
  return kGpuSuccess;
}

int gpu_memset_async(void* dptr, int value, size_t bytes, GpuStream stream) {
  if (int e = enter("gpu_memset_async")) return note(e);
  if (!stream_known(stream)) return note(kGpuErrorInvalidResourceHandle);
  submit(stream, [=] {
    if (bytes) std::memset(dptr, value, bytes);
  });
  return kGpuSuccess;
}

int gpu_get_symbol_address(const std::string& symbol, uint64_t& dptr) {
  if (int e = enter("gpu_get_symbol_address")) return note(e);
  VariableEntry v;
  if (!find_variable(symbol, v)) return note(kGpuErrorInvalidSymbol);
  dptr = reinterpret_cast<uint64_t>(v.address);
  return kGpuSuccess;
}

int gpu_get_symbol_size(const std::string& symbol, size_t& bytes) {
  if (int e = enter("gpu_get_symbol_size")) return note(e);
  VariableEntry v;
  if (!find_variable(symbol, v)) return note(kGpuErrorInvalidSymbol);
  bytes = v.bytes;
  return kGpuSuccess;
}

namespace {

// Resolves a symbol and offset to an address. It returns the error without recording it, which is
// left to the callers, and writes at only on success.
int symbol_range(const std::string& symbol, size_t bytes, size_t offset, uint8_t*& at) {
  VariableEntry v;
  if (!find_variable(symbol, v)) return kGpuErrorInvalidSymbol;
  // Subtracting after the offset test avoids a sum that could wrap. For a 16-byte variable, offset
  // 12 with 4 bytes passes, 5 bytes fail, and offset 16 passes only with 0 bytes.
  if (offset > v.bytes || bytes > v.bytes - offset) return kGpuErrorInvalidValue;
  at = static_cast<uint8_t*>(v.address) + offset;
  return kGpuSuccess;
}

}  // namespace

int gpu_memcpy_to_symbol(const std::string& symbol, const void* src, size_t bytes, size_t offset) {
  if (int e = enter("gpu_memcpy_to_symbol")) return note(e);
  uint8_t* at = nullptr;
  if (int e = symbol_range(symbol, bytes, offset, at)) return note(e);
  note_default_stream();
  if (bytes) std::memmove(at, src, bytes);
  return kGpuSuccess;
}

int gpu_memcpy_from_symbol(void* dst, const std::string& symbol, size_t bytes, size_t offset) {
  if (int e = enter("gpu_memcpy_from_symbol")) return note(e);
  uint8_t* at = nullptr;
  if (int e = symbol_range(symbol, bytes, offset, at)) return note(e);
  note_default_stream();
  if (bytes) std::memmove(dst, at, bytes);
  return kGpuSuccess;
}

// The name and range are checked at the call, so those errors come back at once. The queued op
// carries just the resolved address, and src must stay valid until it has run.
int gpu_memcpy_to_symbol_async(const std::string& symbol, const void* src, size_t bytes, size_t offset,
                               GpuStream stream) {
  if (int e = enter("gpu_memcpy_to_symbol_async")) return note(e);
  uint8_t* at = nullptr;
  if (int e = symbol_range(symbol, bytes, offset, at)) return note(e);
  if (!stream_known(stream)) return note(kGpuErrorInvalidResourceHandle);
  submit(stream, [=] {
    if (bytes) std::memmove(at, src, bytes);
  });
  return kGpuSuccess;
}

int gpu_memcpy_from_symbol_async(void* dst, const std::string& symbol, size_t bytes, size_t offset,
                                 GpuStream stream) {
  if (int e = enter("gpu_memcpy_from_symbol_async")) return note(e);
  uint8_t* at = nullptr;
  if (int e = symbol_range(symbol, bytes, offset, at)) return note(e);
  if (!stream_known(stream)) return note(kGpuErrorInvalidResourceHandle);
  submit(stream, [=] {
    if (bytes) std::memmove(dst, at, bytes);
  });
  return kGpuSuccess;
}

// ---- Host registration ----------------------------------------------------------------------------------

int gpu_host_register(void* host, size_t bytes, unsigned flags) {
  if (int e = enter("gpu_host_register")) return note(e);
  if (!host || bytes == 0) return note(kGpuErrorInvalidValue);
  const uint64_t h = reinterpret_cast<uint64_t>(host);
  auto& s = gpu_sim();
  MutexLock lock(s.mu);
  // Registered ranges are disjoint and keyed by host start, so two neighbours decide. The next one
  // must not start before h + bytes, and the one at or before h must not reach past h. With 0x1000
  // to 0x2000 taken, a range at 0x2000 fits and one at 0x1fff does not.
  auto it = s.registrations.upper_bound(h);
  if (it != s.registrations.end() && it->first < h + bytes) return note(kGpuErrorHostMemoryAlreadyRegistered);
  if (it != s.registrations.begin() && std::prev(it)->first + std::prev(it)->second.bytes > h) {
    return note(kGpuErrorHostMemoryAlreadyRegistered);
  }
  detail::SimRegistration r;
  r.bytes = bytes;
  r.flags = flags;
  r.device = h;
  // A shared mapping gets a second mapping of the same pages; other memory keeps one address for both views,
  // as does every range under ThreadSanitizer (platform/sanitizer.h).
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  // Mappings work in whole pages, so the view covers every page the range touches. With 4096-byte
  // pages, h = 0x1010 and 0x1000 bytes, base is 0x1000 and the view is 0x2000 bytes, two pages.
  const uint64_t base = h & ~(page - 1);
  const size_t view_bytes = static_cast<size_t>((h - base + bytes + page - 1) & ~(page - 1));
  // With an old size of 0, mremap leaves a shareable mapping where it is and maps the same pages a
  // second time. If it fails, the registration still succeeds and the device address stays equal
  // to the host address.
  void* view = kOneViewPerRange ? MAP_FAILED : mremap(reinterpret_cast<void*>(base), 0, view_bytes, MREMAP_MAYMOVE);
  if (view != MAP_FAILED) {
    r.view = view;
    r.view_bytes = view_bytes;
    // Puts back the offset within the first page: 0x1010 on the host becomes view + 0x10.
    r.device = reinterpret_cast<uint64_t>(view) + (h - base);
  }
  s.registrations[h] = r;
  return kGpuSuccess;
}

int gpu_host_get_device_pointer(uint64_t& dptr, const void* host) {
  if (int e = enter("gpu_host_get_device_pointer")) return note(e);
  const uint64_t h = reinterpret_cast<uint64_t>(host);
  auto& s = gpu_sim();
  MutexLock lock(s.mu);
  // Finds the last registration that starts at or before h, so addresses inside a range translate
  // too. The end is exclusive: the first byte after the range is refused.
  auto it = s.registrations.upper_bound(h);
  if (it == s.registrations.begin()) return note(kGpuErrorInvalidValue);
  --it;
  if (h >= it->first + it->second.bytes) return note(kGpuErrorInvalidValue);
  dptr = it->second.device + (h - it->first);
  return kGpuSuccess;
}

int gpu_host_unregister(void* host) {
  if (int e = enter("gpu_host_unregister")) return note(e);
  auto& s = gpu_sim();
  detail::SimRegistration r;
  {
    MutexLock lock(s.mu);
    // Only the exact address given to gpu_host_register is accepted, not one inside the range.
    auto it = s.registrations.find(reinterpret_cast<uint64_t>(host));
    if (it == s.registrations.end()) return note(kGpuErrorHostMemoryNotRegistered);
    r = it->second;
    s.registrations.erase(it);
  }
  // Removes just the second mapping; the caller's own mapping stays. Device pointers handed out
  // for a range with a separate view are invalid from here on.
  if (r.view) munmap(r.view, r.view_bytes);
  return kGpuSuccess;
}

int gpu_pointer_get_attributes(GpuPointerAttributes& a, const void* ptr) {
  if (int e = enter("gpu_pointer_get_attributes")) return note(e);
  a = GpuPointerAttributes{};
  const uint64_t p = reinterpret_cast<uint64_t>(ptr);
  auto& s = gpu_sim();
  MutexLock lock(s.mu);
  a.device = thread_state().device;
  // The map is ordered by host address, but the pointer may belong to the device view, so the
  // ranges are tried one by one. Either view of a range yields both addresses.
  for (const auto& [host, r] : s.registrations) {
    if (p >= host && p < host + r.bytes) {
      a = {GpuMemoryType::kHost, a.device, r.device + (p - host), p, r.flags};
      return kGpuSuccess;
    }
    if (p >= r.device && p < r.device + r.bytes) {
      a = {GpuMemoryType::kHost, a.device, p, host + (p - r.device), r.flags};
      return kGpuSuccess;
    }
  }
  // A pointer in neither a registration nor an allocation is not an error: the call succeeds with
  // the default memory type and the thread's device.
  auto it = s.allocations.upper_bound(p);
  if (it != s.allocations.begin() && p < std::prev(it)->first + std::prev(it)->second) {
    a.type = GpuMemoryType::kDevice;
    a.device_pointer = p;
  }
  return kGpuSuccess;
}

// ---- Streams --------------------------------------------------------------------------------------------

int gpu_stream_create(GpuStream& stream) {
  stream = nullptr;
  if (int e = enter("gpu_stream_create")) return note(e);
  auto* st = new GpuStreamImpl;
  st->worker = std::thread([st] {
    pthread_setname_np(pthread_self(), "gpu-stream");
    st->run();
  });
  auto& s = gpu_sim();
  MutexLock lock(s.mu);
  // From here on stream_known accepts the handle. The worker is already running by then, waiting
  // on an empty queue.
  s.streams.insert(st);
  stream = st;
  return kGpuSuccess;
}

int gpu_stream_destroy(GpuStream stream) {
  if (int e = enter("gpu_stream_destroy")) return note(e);
  if (!stream) return note(kGpuErrorInvalidResourceHandle);
  auto& s = gpu_sim();
  {
    MutexLock lock(s.mu);
    // Taken out of the set first, so later calls refuse the handle and a second destroy gets an
    // error instead of reaching the delete.
    if (!s.streams.erase(stream)) return note(kGpuErrorInvalidResourceHandle);
  }
  {
    // stop is set under the stream's lock so the worker cannot miss the signal between testing its
    // condition and going to sleep.
    MutexLock lock(stream->mu);
    stream->stop = true;
    stream->cv.notify_all();
  }
  // The worker finishes the queued ops before it ends, so destroying a stream whose kernel is
  // still running waits for that kernel to return.
  stream->worker.join();
  delete stream;
  return kGpuSuccess;
}

int gpu_stream_synchronize(GpuStream stream) {
  if (int e = enter("gpu_stream_synchronize")) return note(e);
  // Goes through the other public call, so both names land in the log and a fault scripted for
  // either applies.
  if (!stream) return gpu_device_synchronize();
  if (!stream_known(stream)) return note(kGpuErrorInvalidResourceHandle);
  // A persistent grid returns only once it saw what the host wrote for it (a new version, a stop). Its
  // warps may be asleep in the stand-in; a real device polls, so it would see the write at once.
  activity_signal(activity_word(), kActivityGpu);
  stream->drain();
  return kGpuSuccess;
}

int gpu_stream_query(GpuStream stream) {
  if (int e = enter("gpu_stream_query")) return note(e);
  if (!stream) return kGpuSuccess;
  if (!stream_known(stream)) return note(kGpuErrorInvalidResourceHandle);
  // Not ready is an ordinary answer to polling, so it is returned without note and leaves the last
  // error alone.
  return stream->idle() ? kGpuSuccess : kGpuErrorNotReady;
}

// ---- Kernels --------------------------------------------------------------------------------------------

int gpu_func_set_attribute(const GpuKernel& kernel, GpuFuncAttribute attribute, int value) {
  if (int e = enter("gpu_func_set_attribute")) return note(e);
  auto& s = gpu_sim();
  MutexLock lock(s.mu);
  auto* d = current_device_locked(s);
  if (!d) return note(kGpuErrorInvalidDevice);
  // Creates the entry when the kernel has none, even if the value is then refused.
  auto& a = s.attributes[&kernel];
  switch (attribute) {
    case GpuFuncAttribute::kMaxDynamicSharedMemorySize:
      // Static and dynamic bytes together must fit the device's opt-in size: with 65536 allowed
      // and 1024 static, up to 64512 can be granted.
      if (value < 0 || value + static_cast<int>(kernel.static_shared_bytes) > d->cfg.shared_mem_per_block_optin) {
        return note(kGpuErrorInvalidValue);
      }
      a.max_dynamic_shared = value;
      break;
    case GpuFuncAttribute::kPreferredSharedMemoryCarveout:
      if (value < -1 || value > 100) return note(kGpuErrorInvalidValue);
      a.carveout = value;
      break;
  }
  return kGpuSuccess;
}

int gpu_func_get_attributes(GpuFuncAttributes& attributes, const GpuKernel& kernel) {
  if (int e = enter("gpu_func_get_attributes")) return note(e);
  auto& s = gpu_sim();
  MutexLock lock(s.mu);
  attributes = GpuFuncAttributes{};
  attributes.shared_size_bytes = kernel.static_shared_bytes;
  // The same figure that gpu_launch_kernel checks a launch against.
  attributes.max_dynamic_shared_size_bytes = dynamic_shared_allowance(s, kernel);
  auto it = s.attributes.find(&kernel);
  if (it != s.attributes.end()) attributes.preferred_shmem_carveout = it->second.carveout;
  return kGpuSuccess;
}

void gpu_device_register_written(const void* reg) {
  // Stored as a bare nanosecond count, from which run_warps rebuilds a time point, so both sides
  // have to use the steady clock.
  g_doorbell_at.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count(),
      std::memory_order_relaxed);
  activity_signal(t_launch_activity != nullptr ? t_launch_activity : activity_word(), activity_page_kinds(reg));
}

// Checks the request, books it in the shared state, builds the launch and runs it. On the default
// stream the call returns once every warp is done; on another stream it returns as soon as the
// launch is queued.
int gpu_launch_kernel(const GpuKernel& kernel, GpuDim3 grid, GpuDim3 block, size_t dynamic_shared,
                      GpuStream stream, const void* args, size_t args_bytes) {
  if (int e = enter("gpu_launch_kernel")) return note(e);
  // Widened to 64 bits before multiplying, so a grid of 65536 x 65536 x 1 yields 4294967296 and is
  // refused below instead of wrapping to 0.
  const uint64_t blocks = uint64_t{grid.x} * grid.y * grid.z;
  const uint64_t threads = uint64_t{block.x} * block.y * block.z;
  if (!kernel.step || blocks == 0 || threads == 0 || threads > 1024 || blocks > (1u << 20)) {
    return note(kGpuErrorInvalidConfiguration);
  }
  if (args_bytes != kernel.args_bytes || (args_bytes && !args)) return note(kGpuErrorInvalidValue);
  if (!stream_known(stream)) return note(kGpuErrorInvalidResourceHandle);
  std::shared_ptr<Launch> l;
  {
    auto& s = gpu_sim();
    MutexLock lock(s.mu);
    if (static_cast<int64_t>(dynamic_shared) > dynamic_shared_allowance(s, kernel)) {
      return note(kGpuErrorInvalidConfiguration);
    }
    // Noted before this launch is counted, so a default-stream kernel does not report itself as
    // running.
    if (stream == nullptr) note_default_stream_locked(s);
    // Raised only after the refusals above, so a rejected launch leaves no count behind.
    // run_launch lowers it again.
    ++s.running_kernels;
    ++s.launches;
    if (s.launched_kernels.size() < 100000) s.launched_kernels.emplace_back(kernel.name ? kernel.name : "");
    l = make_launch(kernel, static_cast<unsigned>(blocks), static_cast<unsigned>(threads), dynamic_shared, args,
                    args_bytes, s.config.launch_threads);
  }
  if (stream == nullptr) {
    run_launch(l);
  } else {
    // The closure shares ownership of the launch, which keeps its buffers alive until the worker
    // has run it.
    stream->push([l] { run_launch(l); });
  }
  return kGpuSuccess;
}

// ---- Registration ---------------------------------------------------------------------------------------

void gpu_register_variable(const char* module, const char* name, void* address, size_t bytes) {
  auto& r = registry();
  MutexLock lock(r.mu);
  // The name alone is the key, so registering it again, from whichever module, replaces the
  // earlier entry.
  r.variables[name] = VariableEntry{address, bytes};
}

const GpuKernel* gpu_register_kernel(const char* module, const GpuKernel* kernel) {
  auto& r = registry();
  MutexLock lock(r.mu);
  // A new name gets a null slot, so the result is null for a first registration and otherwise the
  // kernel that was replaced.
  auto& slot = r.kernels[kernel->name];
  const GpuKernel* before = slot;
  slot = kernel;
  return before;
}

const GpuKernel* gpu_find_kernel(const std::string& name) {
  auto& r = registry();
  MutexLock lock(r.mu);
  auto it = r.kernels.find(name);
  return it == r.kernels.end() ? nullptr : it->second;
}

// ---- Control surface ------------------------------------------------------------------------------------

std::vector<std::string> gpu_sim_variables() {
  auto& r = registry();
  MutexLock lock(r.mu);
  std::vector<std::string> out;
  for (const auto& [name, v] : r.variables) out.push_back(name);
  // The map's own order is unspecified; sorting gives callers a stable list.
  std::sort(out.begin(), out.end());
  return out;
}

// Replaces the simulated machine. The shared state is swapped under the lock, while the old
// streams, memory and mappings are only moved to local lists there and torn down afterwards.
void gpu_sim_configure(const SimGpuConfig& config) {
  auto& s = gpu_sim();
  std::vector<GpuStreamImpl*> streams;
  std::vector<std::pair<uint64_t, size_t>> allocations;
  std::vector<detail::SimRegistration> registrations;
  {
    MutexLock lock(s.mu);
    streams.assign(s.streams.begin(), s.streams.end());
    s.streams.clear();
    for (const auto& a : s.allocations) allocations.push_back(a);
    s.allocations.clear();
    for (const auto& [h, r] : s.registrations) registrations.push_back(r);
    s.registrations.clear();
    s.config = config;
    s.devices.clear();
    for (const auto& d : config.devices) s.devices.push_back(detail::SimDeviceState{d});
    s.faults.clear();
    s.attributes.clear();
    // running_kernels is not reset along with this: a launch still in flight on an old stream
    // takes its own count back when it ends.
    s.launches = 0;
    s.launched_kernels.clear();
    s.default_stream_while_running = 0;
    s.locked_clocks.clear();
    s.calls.clear();
    s.nvml_initialised = false;
    // Makes every thread drop its selected device and last error at its next access to
    // thread_state.
    ++s.generation;
  }
  // Done without s.mu because a launch takes that lock to finish, so joining under it could wait
  // forever. Queued ops still run, and a kernel that waits for a stop must have been told to stop.
  for (auto* st : streams) {
    {
      MutexLock lock(st->mu);
      st->stop = true;
      st->cv.notify_all();
    }
    st->worker.join();
    delete st;
  }
  // Comes after the joins, since ops of the old streams may still read or write this memory and
  // the views below.
  for (const auto& [p, n] : allocations) std::free(reinterpret_cast<void*>(p));
  for (const auto& r : registrations) {
    if (r.view) munmap(r.view, r.view_bytes);
  }
}

void gpu_sim_reset() { gpu_sim_configure(SimGpuConfig{}); }

void gpu_sim_add_fault(const SimGpuFault& fault) {
  auto& s = gpu_sim();
  MutexLock lock(s.mu);
  // The count of seen calls starts at 0, so nth is relative to the moment the fault was added.
  s.faults.push_back(detail::SimFaultState{fault, 0});
}

void gpu_sim_clear_faults() {
  auto& s = gpu_sim();
  MutexLock lock(s.mu);
  s.faults.clear();
}

void gpu_sim_script_sm_clock(int ordinal, const std::vector<unsigned>& mhz) {
  auto& s = gpu_sim();
  MutexLock lock(s.mu);
  if (ordinal < 0 || static_cast<size_t>(ordinal) >= s.devices.size()) return;
  auto& q = s.devices[static_cast<size_t>(ordinal)].cfg.sm_clock_script;
  // Appends to the readings already queued rather than replacing them. An ordinal out of range is
  // ignored without an error.
  q.insert(q.end(), mhz.begin(), mhz.end());
}

void gpu_sim_script_temperature(int ordinal, const std::vector<unsigned>& celsius) {
  auto& s = gpu_sim();
  MutexLock lock(s.mu);
  if (ordinal < 0 || static_cast<size_t>(ordinal) >= s.devices.size()) return;
  auto& q = s.devices[static_cast<size_t>(ordinal)].cfg.temperature_script;
  q.insert(q.end(), celsius.begin(), celsius.end());
}

void gpu_sim_set_driver_model(int ordinal, NvmlDriverModel current, NvmlDriverModel pending) {
  auto& s = gpu_sim();
  MutexLock lock(s.mu);
  if (ordinal < 0 || static_cast<size_t>(ordinal) >= s.devices.size()) return;
  s.devices[static_cast<size_t>(ordinal)].cfg.driver_model = current;
  s.devices[static_cast<size_t>(ordinal)].cfg.pending_driver_model = pending;
}

// A snapshot taken under one lock, so its figures belong together. The device fields describe
// device 0 only and keep their defaults when there is none.
SimGpuStats gpu_sim_stats() {
  auto& s = gpu_sim();
  MutexLock lock(s.mu);
  SimGpuStats st;
  if (!s.devices.empty()) {
    const auto& d = s.devices[0];
    st.primary_ctx_refs = d.ctx_refs;
    st.device_flags = d.flags;
    st.stack_limit = d.cfg.stack_limit;
    st.compute_mode = d.cfg.compute_mode;
    st.pending_driver_model = d.cfg.pending_driver_model;
  }
  st.locked_clocks = s.locked_clocks;
  for (const auto& [h, r] : s.registrations) st.host_registrations.push_back({h, r.bytes, r.flags, r.device});
  st.device_allocations = s.allocations.size();
  for (const auto& [p, n] : s.allocations) st.device_allocated_bytes += n;
  st.live_streams = static_cast<int>(s.streams.size());
  st.running_kernels = s.running_kernels;
  st.launches = s.launches;
  st.launched_kernels = s.launched_kernels;
  st.default_stream_while_running = s.default_stream_while_running;
  st.calls = s.calls;
  return st;
}

// Empties the two logs only. The launch total and the progress of scripted faults carry on.
void gpu_sim_clear_calls() {
  auto& s = gpu_sim();
  MutexLock lock(s.mu);
  s.calls.clear();
  s.launched_kernels.clear();
}

}  // namespace vorla::platform
