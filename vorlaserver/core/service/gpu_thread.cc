// The kick handshake and the gpu thread: every change the GPU kernels must see ends in a kick, which makes
// the gpu thread stop the kernels, publish the new state into the control page, prepare new queues and
// relaunch; the kicker waits for the acknowledgement and then brings the miniport in line.
//
// The acknowledgement is an event with a counter (gpu_ack_count): the kicker waits until the counter moved
// past the value it saw when it made its request, so spurious wake-ups and acknowledgements given before
// the request cannot end the wait. After a GPU assertion the engine run parks for good holding gpu_mutex; a
// kick then fails fast instead of waiting for a lock or an acknowledgement that never comes.
//
// Every wait of a kick is bounded: the kicker holds service_mutex, so a gpu thread that never answers (kernels
// that do not stop, a drive preparation that hangs) would otherwise stop every request, the worker, the
// device events and the stop. After kKickTimeout the kick is abandoned with an error and the caller goes on.
// The stop's wait for the gpu thread to end is bounded the same way (gpu_stop_limit).
//
// While a kick waits, the removals announced meanwhile are told to the kernels at once
// (apply_removal_notices): the kernels stop for the kick only once their outstanding member commands are
// back or overdue, and a member pulled together with the one whose removal made the kick would otherwise
// be waited for over its whole command time-out, its own removal queued behind this kick.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "vorlaserver/common/log.h"
#include "vorlaserver/core/service/service_drives.h"
#include "vorlaserver/core/service/vorla_service.h"
#include "vorlaserver/drives/cc_manager.h"
#include "vorlaserver/gpu/gpu_device.h"
#include "vorlaserver/gpu/gpu_engine.h"
#include "vorlaserver/os/miniport_service.h"

namespace vorla {

namespace {

// How often a waiting kicker re-checks the acknowledgement counter and the assertion word. The engine
// notifies gpu_ack without the kicker's lock, so the re-check closes the window of a notification that
// arrives just before the kicker starts to wait. A poll interval, not a timeout: real time on purpose.
constexpr auto kAckPoll = std::chrono::milliseconds(20);
constexpr auto kLockPoll = std::chrono::milliseconds(1);
// The longest a kick waits for gpu_mutex and the acknowledgement, on the platform clock. The
// kernels stop within the members' command time-out and the drives are prepared in parallel, so an
// acknowledgement that has not come after this long will not come.
constexpr auto kKickTimeout = std::chrono::seconds(60);
constexpr int kErrTimedOut = -ETIMEDOUT;
constexpr int kErrAsserted = -EIO;

uint64_t load64(const uint64_t& v) {
  return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(v)).load(std::memory_order_acquire);
}
void store64(uint64_t& v, uint64_t value) { std::atomic_ref<uint64_t>(v).store(value, std::memory_order_release); }
uint8_t member_count(const IpcDgRecord& r) {
  return std::atomic_ref<uint8_t>(const_cast<uint8_t&>(r.member_count)).load(std::memory_order_acquire);
}

}  // namespace

// Not checked by the analysis: a lock primitive itself (the loop's failed attempts hold nothing).
bool VorlaService::try_lock_gpu_mutex(std::chrono::steady_clock::time_point deadline, int& rc)
    NO_THREAD_SAFETY_ANALYSIS {
  while (!gpu_mutex.try_lock()) {
    apply_removal_notices();
    rc = gpu_asserted() ? kErrAsserted : kErrTimedOut;
    if (rc == kErrAsserted || platform::clock().now() >= deadline) return false;
    std::this_thread::sleep_for(kLockPoll);
  }
  rc = 0;
  return true;
}

int VorlaService::kick_gpu_thread(bool shutdown) {
  auto log = logger();
  const auto deadline = platform::clock().now() + kKickTimeout;
  const char* kind = shutdown ? "shutdown" : "restart";
  auto timed_out = [&](const char* waiting_for) {
    log->error("kick gpu thread ({}): no {} from the gpu thread within {} s; kick abandoned", kind, waiting_for,
               std::chrono::duration_cast<std::chrono::seconds>(kKickTimeout).count());
    return kErrTimedOut;
  };
  int rc = kErrAsserted;
  if (gpu_asserted() || !try_lock_gpu_mutex(deadline, rc)) {
    if (rc != kErrAsserted) return timed_out("access");
    log->warn("kick gpu thread: GPU asserted, kick refused");
    return rc;
  }
  if (!gpu_running || gpu_exited) {
    gpu_mutex.unlock();
    return 0;
  }
  log->debug("kick gpu thread Start: {}", kind);
  apply_removal_notices();
  if (shutdown) gpu_running = false;

  const uint64_t seen = gpu_ack_count();
  store64(ipc->version_req, load64(ipc->version_req) + 1);
  gpu_wake.notify_one();
  gpu_mutex.unlock();

  // Wait for the acknowledgement without gpu_mutex, so that an engine that parks after an assertion
  // cannot hold the kicker.
  {
    std::mutex ack_mutex;
    std::unique_lock<std::mutex> ack_lock(ack_mutex);
    while (gpu_ack_count() == seen && !gpu_exited) {
      if (gpu_asserted()) {
        log->warn("kick gpu thread: GPU asserted while waiting for the gpu thread");
        return kErrAsserted;
      }
      if (platform::clock().now() >= deadline) return timed_out("acknowledgement");
      gpu_ack.wait_for(ack_lock, kAckPoll);
      apply_removal_notices();
    }
  }
  // The gpu thread lets go of gpu_mutex right after its acknowledgement: a fresh limit for that.
  if (!try_lock_gpu_mutex(platform::clock().now() + kKickTimeout, rc)) {
    if (rc != kErrAsserted) return timed_out("access after the acknowledgement");
    log->warn("kick gpu thread: GPU asserted, kick abandoned");
    return rc;
  }

  // A destroy the miniport refuses is logged; the group is gone from the kernels either way.
  for (int32_t dg_id : queued_dg_destroys) (void)ioctl_dg_destroy(handle, dg_id);
  queued_dg_destroys.clear();
  detail::flush_groups_vwc(*this);
  if (!shutdown) detail::align_virtual_drives(*this);
  gpu_mutex.unlock();
  log->debug("kick gpu thread End");
  return 0;
}

namespace detail {

void prepare_launch(VorlaService& s, uint64_t req, std::set<int>& changed) {
  IPCPage* ipc = s.ipc;
  publish_groups(s);
  if (s.cc_mgr && s.gpu) s.cc_mgr->drop_stale_reports(ipc, cc_event_list_of(*s.gpu));
  (void)s.save_config();  // a failed save is logged; the kernels run on the state they are given
  s.notify_all_kinds();
  std::vector<int32_t> new_groups;
  for (int32_t g = 0; g < kIpcMaxGroups; ++g) {
    if (member_count(ipc->dg_active[g]) == 0 && member_count(ipc->dg_pending[g]) != 0) new_groups.push_back(g);
  }
  store64(ipc->version_ack, req);
  (void)reset_new_groups(s, new_groups, changed);  // a refusal is logged; the rings stay
  prepare_pending_drives(s, changed);
  // The kernels get the groups as the preparation left them: a member whose reset failed there is missing
  // in the records they run on, never a member they send commands to through queues that were not set up.
  std::memcpy(static_cast<void*>(ipc->dg_active), ipc->dg_pending, sizeof ipc->dg_active);
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

}  // namespace detail

bool VorlaService::end_gpu_thread() {
  if (!gpu_thread_.joinable()) return true;
  const auto deadline = platform::clock().now() + gpu_stop_limit;
  while (!gpu_exited) {
    if (platform::clock().now() >= deadline) {
      logger()->error("stop: the gpu thread did not end within {} s; the stop goes on without it",
                      std::chrono::duration_cast<std::chrono::seconds>(gpu_stop_limit).count());
      gpu_thread_.detach();
      return false;
    }
    std::this_thread::sleep_for(kAckPoll);
  }
  // It has left its loop; what remains is its return.
  gpu_thread_.join();
  return true;
}

void VorlaService::gpu_thread() {
  auto log = logger();
  log->info("gpu thread: started");
  if (gpu) (void)gpu->select_device();  // a failure is logged there
  platform::MutexLock lock(gpu_mutex);
  std::set<int> changed;
  for (;;) {
    if (!gpu_running) {
      gpu_exited = true;
      gpu_ack.notify_all();
      log->info("gpu thread: exited");
      return;
    }
    const uint64_t req = load64(ipc->version_req);
    const uint64_t ack = load64(ipc->version_ack);
    if (req == ack) {
      log->debug("gpu thread: ipc version {}={}, waiting...", req, ack);
      if (gpu) gpu->flush_unmap_queue();
      gpu_wake.wait(lock.native());
      continue;
    }
    log->debug("gpu thread: version {}->{}, prepare to launch gpu kernel", ack, req);
    // A kicker holds service_mutex on this thread's behalf whenever it works outside its waits: a kick's
    // request starts the work (the launch here, the teardown after a run the next kick ended), and the
    // kicker waits for the acknowledgement and then for gpu_mutex, which this thread gives up only in its
    // waits. (A kick that gave up waiting after its time limit no longer holds it.)
    service_mutex.assert_held();
    changed.clear();
    detail::prepare_launch(*this, req, changed);
    log->debug("gpu thread: launch gpu kernel");
    (void)run_gpu_engine(gpu, dma, lock.native(), gpu_wake, gpu_ack, ipc_addr, cpu_count,
                         static_cast<int>(pd_queue_count), changed);  // its failures are logged there
    log->debug("gpu thread: gpu kernel exited");
    detail::teardown_pending_drives(*this);
    if (gpu) gpu->flush_unmap_queue();
  }
}

}  // namespace vorla
