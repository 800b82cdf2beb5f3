// ManualClock and ScaledClock.
#include "platform/test_clock.h"

#include <thread>

namespace vorla::platform {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// A waiter on a caller's condition variable cannot be woken without a lost-wake-up race unless the
// caller's mutex is taken, which advance() must not do (lock order). So advance() notifies registered
// waiters and every waiter also re-checks the clock after this much real time.
static constexpr milliseconds kManualWaitSlice{5};

// Provides two clocks: one that moves when told to and one that runs at a fixed multiple of real
// time. With ManualClock, a thread entering sleep_for or wait_for counts itself as a sleeper;
// another thread calls wait_for_sleepers, so that the deadline is already set, and then advance to
// reach it. mu_ guards the manual time, the count and the waiter list. ScaledClock keeps two base
// times and scales the real time elapsed since then.
ManualClock::ManualClock() : ManualClock(std::chrono::system_clock::now()) {}

ManualClock::ManualClock(std::chrono::system_clock::time_point wall_start)
    : now_(std::chrono::steady_clock::now()), wall_(wall_start) {}

std::chrono::steady_clock::time_point ManualClock::now() {
  MutexLock lock(mu_);
  return now_;
}

std::chrono::system_clock::time_point ManualClock::wall_now() {
  MutexLock lock(mu_);
  return wall_;
}

void ManualClock::sleep_for(milliseconds d) {
  MutexLock lock(mu_);
  const auto deadline = now_ + clamp_clock_wait(d);
  ++sleepers_;
  changed_.notify_all();
  changed_.wait(lock.native(), [&] {
    mu_.assert_held();
    return now_ >= deadline;
  });
  --sleepers_;
  changed_.notify_all();
}

bool ManualClock::wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, milliseconds d,
                           const std::function<bool()>& pred) {
  std::list<Waiter>::iterator me;
  std::chrono::steady_clock::time_point deadline;
  {
    MutexLock g(mu_);
    deadline = now_ + clamp_clock_wait(d);
    me = waiters_.insert(waiters_.end(), Waiter{&cv});
    ++sleepers_;
    changed_.notify_all();
  }
  // pred runs under the caller's lock, with mu_ released. With d at 100 ms, advance(60 ms) leaves
  // the loop waiting and a further advance(40 ms) reaches the deadline, so the last pred result is
  // returned.
  bool ok = pred();
  while (!ok && now() < deadline) {
    cv.wait_for(lock, kManualWaitSlice);
    ok = pred();
  }
  MutexLock g(mu_);
  waiters_.erase(me);
  --sleepers_;
  changed_.notify_all();
  return ok;
}

void ManualClock::advance(milliseconds d) {
  MutexLock lock(mu_);
  now_ += d;
  wall_ += d;
  // Registered waiters are inside wait_for (they deregister under mu_), so their variables are alive.
  for (auto& w : waiters_) w.cv->notify_all();
  changed_.notify_all();
}

size_t ManualClock::sleepers() {
  MutexLock lock(mu_);
  return sleepers_;
}

void ManualClock::wait_for_sleepers(size_t n) {
  MutexLock lock(mu_);
  changed_.wait(lock.native(), [&] {
    mu_.assert_held();
    return sleepers_ >= n;
  });
}

// A zero or negative factor falls back to 1.0, which also keeps real() from dividing by zero.
ScaledClock::ScaledClock(double factor)
    : factor_(factor > 0 ? factor : 1.0),
      steady_base_(std::chrono::steady_clock::now()),
      wall_base_(std::chrono::system_clock::now()) {}

nanoseconds ScaledClock::scaled(nanoseconds real) const {
  return nanoseconds(static_cast<int64_t>(static_cast<double>(real.count()) * factor_));
}

// The inverse of scaled: at factor 10, a 500 ms wait takes 50 ms of real time, and those 50 ms
// read as 500 ms in now().
nanoseconds ScaledClock::real(milliseconds scaled) const {
  return nanoseconds(
      static_cast<int64_t>(static_cast<double>(nanoseconds(clamp_clock_wait(scaled)).count()) / factor_));
}

std::chrono::steady_clock::time_point ScaledClock::now() {
  return steady_base_ + scaled(std::chrono::steady_clock::now() - steady_base_);
}

std::chrono::system_clock::time_point ScaledClock::wall_now() {
  // Advances from the steady clock, so changes to the system time after construction do not show.
  return wall_base_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                          scaled(std::chrono::steady_clock::now() - steady_base_));
}

void ScaledClock::sleep_for(milliseconds d) { std::this_thread::sleep_for(real(d)); }

bool ScaledClock::wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, milliseconds d,
                           const std::function<bool()>& pred) {
  return cv.wait_for(lock, real(d), pred);
}

}  // namespace vorla::platform
