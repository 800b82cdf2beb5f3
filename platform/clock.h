// The one clock every sleep and timeout of the system goes through. Real time by default; tests install a
// scaled or manual clock so the system's long waits (20 s, 61 s, retries) run in a moment.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace vorla::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time.
  virtual std::chrono::steady_clock::time_point now() = 0;
  // Wall-clock time (schedules, event stamps).
  virtual std::chrono::system_clock::time_point wall_now() = 0;
  virtual void sleep_for(std::chrono::milliseconds d) = 0;
  // Waits on cv until pred holds or d passes in this clock's time. Returns pred().
  virtual bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                        std::chrono::milliseconds d, const std::function<bool()>& pred) = 0;
};

// The longest wait any clock honours (about 100 years): longer durations, such as
// milliseconds::max() meant as "for ever", are cut to it instead of overflowing a deadline.
inline constexpr std::chrono::milliseconds kMaxClockWait = std::chrono::hours(24 * 365 * 100);

inline std::chrono::milliseconds clamp_clock_wait(std::chrono::milliseconds d) {
  return d > kMaxClockWait ? kMaxClockWait : d;
}

// The process-wide clock (real time unless a test replaced it).
Clock& clock();
// Replaces the process-wide clock; nullptr restores real time.
void set_clock(std::shared_ptr<Clock> c);

}  // namespace vorla::platform
