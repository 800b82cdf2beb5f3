// The process-wide clock: real time unless a test installed another one. clock() hands out a forwarding
// object, so a clock replaced while another thread sleeps on it stays alive until that sleep returns.
#include "platform/clock.h"

#include <thread>

#include "platform/mutex.h"

namespace vorla::platform {
namespace {

class RealClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() override { return std::chrono::system_clock::now(); }
  void sleep_for(std::chrono::milliseconds d) override {
    std::this_thread::sleep_for(clamp_clock_wait(d));
  }
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                std::chrono::milliseconds d, const std::function<bool()>& pred) override {
    return cv.wait_for(lock, clamp_clock_wait(d), pred);
  }
};

Mutex g_mu;
std::shared_ptr<Clock> g_installed GUARDED_BY(g_mu);  // null: real time

std::shared_ptr<Clock> current() {
  static const auto real = std::make_shared<RealClock>();
  MutexLock lock(g_mu);
  return g_installed ? g_installed : real;
}

// Forwards every call to the clock installed at the time of the call.
class ClockProxy final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override { return current()->now(); }
  std::chrono::system_clock::time_point wall_now() override { return current()->wall_now(); }
  void sleep_for(std::chrono::milliseconds d) override { current()->sleep_for(d); }
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                std::chrono::milliseconds d, const std::function<bool()>& pred) override {
    return current()->wait_for(lock, cv, d, pred);
  }
};

}  // namespace

Clock& clock() {
  static ClockProxy proxy;
  return proxy;
}

void set_clock(std::shared_ptr<Clock> c) {
  MutexLock lock(g_mu);
  g_installed = std::move(c);
}

}  // namespace vorla::platform
