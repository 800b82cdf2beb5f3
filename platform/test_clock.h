// Clocks for tests. ManualClock stands still until the test advances it; ScaledClock runs N times faster
// than real time. ScopedClock installs one as the process-wide clock for a scope:
//
//   auto manual = std::make_shared<vorla::platform::ManualClock>();
//   vorla::platform::ScopedClock use(manual);
//   std::thread t([] { vorla::platform::clock().sleep_for(std::chrono::seconds(20)); });
//   manual->wait_for_sleepers(1);            // t is asleep
//   manual->advance(std::chrono::seconds(20));  // t wakes
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "platform/clock.h"
#include "platform/mutex.h"

namespace vorla::platform {

// Time moves only by advance(). Sleepers and waiters wake once the clock reaches their deadline. A
// waiter in wait_for also wakes on its condition variable as usual.
class ManualClock final : public Clock {
 public:
  // Starts at the real current steady time and the given wall time (the real one by default).
  ManualClock();
  explicit ManualClock(std::chrono::system_clock::time_point wall_start);

  std::chrono::steady_clock::time_point now() override;
  std::chrono::system_clock::time_point wall_now() override;
  void sleep_for(std::chrono::milliseconds d) override;
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                std::chrono::milliseconds d, const std::function<bool()>& pred) override;

  // Moves both times forward by d and wakes every sleeper and waiter whose deadline passed.
  void advance(std::chrono::milliseconds d);
  // Threads currently inside sleep_for or wait_for on this clock.
  size_t sleepers();
  // Blocks (in real time) until at least n threads sleep or wait on this clock.
  void wait_for_sleepers(size_t n);

 private:
  struct Waiter {
    std::condition_variable* cv;
  };

  Mutex mu_;
  std::condition_variable changed_;  // time advanced or the sleeper count changed
  std::chrono::steady_clock::time_point now_ GUARDED_BY(mu_);
  std::chrono::system_clock::time_point wall_ GUARDED_BY(mu_);
  std::list<Waiter> waiters_ GUARDED_BY(mu_);
  size_t sleepers_ GUARDED_BY(mu_) = 0;
};

// Time runs factor times faster than real time from the moment of construction: a sleep of d takes
// d / factor of real time, and now() moves factor times faster.
class ScaledClock final : public Clock {
 public:
  explicit ScaledClock(double factor);

  std::chrono::steady_clock::time_point now() override;
  std::chrono::system_clock::time_point wall_now() override;
  void sleep_for(std::chrono::milliseconds d) override;
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                std::chrono::milliseconds d, const std::function<bool()>& pred) override;

 private:
  std::chrono::nanoseconds scaled(std::chrono::nanoseconds real) const;
  std::chrono::nanoseconds real(std::chrono::milliseconds scaled) const;

  const double factor_;
  const std::chrono::steady_clock::time_point steady_base_;
  const std::chrono::system_clock::time_point wall_base_;
};

// Installs a clock as the process-wide clock and restores real time when the scope ends.
class ScopedClock {
 public:
  explicit ScopedClock(std::shared_ptr<Clock> c) { set_clock(std::move(c)); }
  ~ScopedClock() { set_clock(nullptr); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

}  // namespace vorla::platform
