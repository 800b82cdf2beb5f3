// The process-wide clock and the test clocks.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/test_clock.h"

namespace vorla::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The block installs the manual clock through ScopedClock, and leaving it must bring real time
// back without a call to set_clock here. Inside, elapsed time is compared with equality, since
// only advance moves a manual clock.
TEST(Clock, SetClockReplacesAndNullRestoresRealTime) {
  auto manual = std::make_shared<ManualClock>();
  {
    ScopedClock use(manual);
    const auto t0 = clock().now();
    manual->advance(seconds(61));
    EXPECT_EQ(clock().now() - t0, seconds(61));
  }
  // Real time again: far from the manual clock's frozen reading after a manual jump of a day.
  manual->advance(std::chrono::hours(24));
  // If the manual clock were still installed, both sides would read the same value and this strict
  // comparison would fail.
  EXPECT_LT(clock().now(), manual->now());
}

TEST(ManualClock, SleeperWakesOnlyWhenItsTimeHasPassed) {
  auto manual = std::make_shared<ManualClock>();
  ScopedClock use(manual);
  std::atomic<bool> woke{false};
  std::thread t([&] {
    clock().sleep_for(seconds(20));
    woke = true;
  });
  // The thread must be asleep before time moves. If advance ran first, the deadline would be
  // counted from the later time, the 20 s would never be reached and join would hang.
  manual->wait_for_sleepers(1);
  manual->advance(seconds(19));
  EXPECT_FALSE(woke.load());
  EXPECT_EQ(manual->sleepers(), 1u);
  // 19 s + 1 s lands exactly on the 20 s deadline, so a sleeper is due at its deadline, not only
  // past it.
  manual->advance(seconds(1));
  t.join();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(manual->sleepers(), 0u);
}

TEST(ManualClock, WaitForTimesOutWhenTimeIsAdvanced) {
  auto manual = std::make_shared<ManualClock>();
  ScopedClock use(manual);
  std::mutex mu;
  std::condition_variable cv;
  // Starts as the opposite of the expected answer, so a false can only come from wait_for. A plain
  // bool is enough because it is read after join.
  bool result = true;
  std::thread t([&] {
    std::unique_lock<std::mutex> lock(mu);
    result = clock().wait_for(lock, cv, seconds(61), [] { return false; });
  });
  manual->wait_for_sleepers(1);
  manual->advance(seconds(61));
  t.join();
  EXPECT_FALSE(result);
}

// Time is never advanced here, so the 61 s cannot run out and only the predicate can end the wait.
TEST(ManualClock, WaitForReturnsWhenPredicateHoldsWithoutTimePassing) {
  auto manual = std::make_shared<ManualClock>();
  ScopedClock use(manual);
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  bool result = false;
  std::thread t([&] {
    std::unique_lock<std::mutex> lock(mu);
    result = clock().wait_for(lock, cv, seconds(61), [&] { return ready; });
  });
  manual->wait_for_sleepers(1);
  {
    // Changing ready under the waiter's mutex keeps the change from falling between its predicate
    // check and its sleep, where the notify would be lost.
    std::lock_guard<std::mutex> lock(mu);
    ready = true;
  }
  cv.notify_all();
  t.join();
  EXPECT_TRUE(result);
}

TEST(ManualClock, ManySleepersWakeInDeadlineOrder) {
  auto manual = std::make_shared<ManualClock>();
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> threads;
  // Started out of order, so a result of 1, 2, 3 must come from the deadlines and not from the
  // order of creation.
  for (int s : {3, 1, 2}) {
    threads.emplace_back([&, s] {
      manual->sleep_for(seconds(s));
      std::lock_guard<std::mutex> lock(mu);
      order.push_back(s);
    });
  }
  manual->wait_for_sleepers(3);
  for (int i = 1; i <= 3; ++i) {
    manual->advance(seconds(1));
    // The one sleeper whose deadline passed has recorded itself before the next step.
    while (true) {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (order.size() == static_cast<size_t>(i)) break;
      }
      std::this_thread::yield();
    }
    // After step i, 3 - i sleepers remain: 2, 1, then 0.
    EXPECT_EQ(manual->sleepers(), static_cast<size_t>(3 - i));
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(ManualClock, WallTimeStartsWhereToldAndMovesWithAdvance) {
  const auto start = std::chrono::system_clock::time_point(seconds(1609459200));
  ManualClock manual(start);
  manual.advance(milliseconds(1500));
  EXPECT_EQ(manual.wall_now() - start, milliseconds(1500));
}

TEST(ScaledClock, LongSleepRunsFastAndTimeMovesScaled) {
  auto scaled = std::make_shared<ScaledClock>(1000.0);
  ScopedClock use(scaled);
  const auto t0 = clock().now();
  const auto w0 = clock().wall_now();
  // At a factor of 1000 the sleep may overrun in real time, so the checks below set only a lower
  // limit.
  clock().sleep_for(seconds(20));  // 20 ms of real time
  EXPECT_GE(clock().now() - t0, seconds(20));
  EXPECT_GE(clock().wall_now() - w0, seconds(20));
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(mu);
  EXPECT_FALSE(clock().wait_for(lock, cv, seconds(5), [] { return false; }));
}

}  // namespace
}  // namespace vorla::platform

namespace vorla::platform {
namespace {

TEST(Clock, ReplacingTheClockWhileOthersUseItIsSafe) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> users;
  for (int i = 0; i < 4; ++i) {
    users.emplace_back([&] {
      while (!stop) {
        clock().now();
        clock().wall_now();
        // A zero sleep is needed: nobody advances the manual clocks installed below, so a longer
        // one could block its thread for good.
        clock().sleep_for(std::chrono::milliseconds(0));
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    set_clock(i % 2 ? std::shared_ptr<Clock>(std::make_shared<ManualClock>())
                    : std::shared_ptr<Clock>(std::make_shared<ScaledClock>(10.0)));
  }
  // The last pass (i = 199) leaves a manual clock installed; real time is restored before later
  // tests run.
  set_clock(nullptr);
  stop = true;
  for (auto& t : users) t.join();
}

// Adding milliseconds::max() to the current time would overflow the deadline. The wait is cut to
// kMaxClockWait, so advancing by just that much wakes the sleeper and lets join return.
TEST(ManualClock, ForeverWaitDoesNotOverflow) {
  auto manual = std::make_shared<ManualClock>();
  std::thread t([&] { manual->sleep_for(std::chrono::milliseconds::max()); });
  manual->wait_for_sleepers(1);
  manual->advance(kMaxClockWait);
  t.join();
}

}  // namespace
}  // namespace vorla::platform
