// The worker thread: once a second, under the service lock, turn what the GPU kernels reported through the
// control page into state changes of drives and groups, and kick the gpu thread when anything changed.
#include <chrono>
#include <mutex>

#include "platform/clock.h"
#include "vorlaserver/common/log.h"
#include "vorlaserver/core/event_db.h"
#include "vorlaserver/core/service/vorla_service.h"
#include "vorlaserver/gpu/gpu_device.h"

namespace vorla {

namespace {

constexpr double kLockPatienceSeconds = 3.0;
constexpr int kMaxEvents = 1000;

double unix_seconds() {
  auto t = platform::clock().wall_now().time_since_epoch();
  return std::chrono::duration<double>(t).count();
}

}  // namespace

void VorlaService::worker_thread() {
  logger()->info("worker thread: started");
  if (gpu) (void)gpu->select_device();  // a failure is logged there
  double last_checks = unix_seconds();
  // A cycle skips its checks while service_mutex is busy, unless the last checks are too long ago.
  auto checks = [this, &last_checks] {
    if (!service_mutex.try_lock()) {
      if (unix_seconds() - last_checks <= kLockPatienceSeconds) return;
      service_mutex.lock();
    }
    last_checks = unix_seconds();
    run_worker_checks();
    service_mutex.unlock();
  };
  while (worker_running) {
    checks();
    check_gpu_assertion();
    {
      std::unique_lock<std::mutex> sleep_lock(worker_sleep_mutex);
      platform::clock().wait_for(sleep_lock, worker_wake, std::chrono::seconds(1),
                                 [this] { return !worker_running; });
    }
    ++worker_cycle;
  }
}

void VorlaService::run_worker_checks() {
  bool changed = check_gpu_pd_failures();
  changed |= check_slow_members();
  changed |= update_progress();
  changed |= replace_failed_pds();
  changed |= check_cc();
  changed |= check_pd_smart();
  // A failed kick or purge is logged; the next cycle tries again.
  if (changed) (void)kick_gpu_thread(false);
  if (worker_cycle % 8 == 0 && event_db && event_db->count_events() > kMaxEvents) (void)event_db->purge_events(0, -1);
}

}  // namespace vorla
