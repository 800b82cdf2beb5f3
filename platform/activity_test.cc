#include "platform/activity.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/phys_mem.h"

namespace vorla::platform {
namespace {

namespace fs = std::filesystem;

struct TempMachine {
  TempMachine() {
    dir = fs::temp_directory_path() / ("vorla_activity_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::string err;
    pm = PhysMem::open((dir / "physmem").string(), 1 << 20, true, err);
  }
  ~TempMachine() { fs::remove_all(dir); }
  fs::path dir;
  std::shared_ptr<PhysMem> pm;
};

TEST(Activity, OneWordPerPhysicalMemoryAndOneOfTheProcessWithout) {
  TempMachine m;
  ASSERT_TRUE(m.pm);
  EXPECT_EQ(activity_word(m.pm.get()), activity_word(m.pm.get()));
  EXPECT_NE(activity_word(m.pm.get()), activity_word(nullptr));
  EXPECT_EQ(activity_word(nullptr), activity_word(nullptr));
}

// A signal given after the waiter registered ends its wait, whether it comes before the wait starts or
// while it sleeps; a lost wake would leave the wait to its (long) bound and the count unmoved.
TEST(Activity, ASignalAfterRegistrationEndsTheWait) {
  ActivityWord* a = activity_word(nullptr);
  {
    ActivityWait w(a);
    const uint32_t before = activity_count(a);
    activity_signal(a);
    w.wait(std::chrono::minutes(10));
    EXPECT_NE(activity_count(a), before);
  }
  ActivityWait w(a);
  const uint32_t before = activity_count(a);
  std::thread t([a] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    activity_signal(a);
  });
  w.wait(std::chrono::minutes(10));
  t.join();
  EXPECT_NE(activity_count(a), before);
}

// A waiter is woken by a signal for its kind (a doorbell for the devices, say), whether the signal comes
// while it watches the count or after its watch, when it sleeps: the wait ends long before its bound and
// reports the move.
TEST(Activity, ASignalOfTheWaitersKindWakesIt) {
  using std::chrono::milliseconds;
  ActivityWord* a = activity_word(nullptr);
  for (milliseconds watch : {milliseconds(0), milliseconds(5), milliseconds(200)}) {
    SCOPED_TRACE(watch.count());
    ActivityWait w(a, kActivityDevice);
    std::thread t([a] {
      std::this_thread::sleep_for(milliseconds(20));
      activity_signal(a, kActivityDevice);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(w.wait(std::chrono::minutes(10), watch));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    t.join();
  }
}

// A write to a register of a marked page is for that page's device alone; a register of an unmarked page
// (or none) is for every device. The signal of a marked page wakes the device that waits on its channel.
TEST(Activity, AMarkedRegisterPageNamesItsDevicesChannel) {
  alignas(4096) static uint8_t pages[2][4096];
  std::memset(pages, 0, sizeof pages);
  const uint32_t channel = activity_device_channel(3);
  activity_mark_page(pages[0], channel);
  EXPECT_EQ(activity_page_kinds(pages[0] + 8), channel);
  EXPECT_EQ(activity_page_kinds(pages[0] + 4000), channel);
  EXPECT_EQ(activity_page_kinds(pages[1] + 8), uint32_t{kActivityDevice});
  EXPECT_EQ(activity_page_kinds(nullptr), uint32_t{kActivityDevice});
  EXPECT_NE(activity_device_channel(3), activity_device_channel(4));
  EXPECT_EQ(activity_device_channel(3) & ~kActivityDeviceChannels, 0u);

  ActivityWord* a = activity_word(nullptr);
  ActivityWait w(a, kActivityDevice | channel);
  std::thread t([a] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    activity_signal(a, activity_page_kinds(pages[0] + 8));
  });
  EXPECT_TRUE(w.wait(std::chrono::minutes(10)));
  t.join();
}

// A signal skips the wake when no waiter of its kinds went to sleep since the last wake of them. Waiters
// that sleep one after another, with signals of other kinds and repeated ones between, are each woken long
// before their bound.
TEST(Activity, EverySleeperIsWokenThoughRepeatedSignalsSkipTheWake) {
  ActivityWord* a = activity_word(nullptr);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ActivityWait w(a, kActivityDriver | kActivityPort);
    std::thread t([a] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      activity_signal(a, kActivityGpu);   // nobody of this kind sleeps
      activity_signal(a, kActivityPort);  // wakes the sleeper
      activity_signal(a, kActivityPort);  // finds it woken already
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(w.wait(std::chrono::seconds(20)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    t.join();
  }
}

// Once a waiter has registered, a signal of any kind, even one meant for other waiters, ends its wait at
// once: a producer that signals between the waiter's last look and its sleep is never slept through.
TEST(Activity, AnySignalBeforeTheSleepEndsTheWait) {
  ActivityWord* a = activity_word(nullptr);
  for (uint32_t kind : {uint32_t{kActivityGpu}, uint32_t{kActivityDevice}, uint32_t{kActivityDriver},
                        uint32_t{kActivityPort}, uint32_t{kActivityAll}}) {
    ActivityWait w(a, kActivityDevice);
    activity_signal(a, kind);
    EXPECT_TRUE(w.wait(std::chrono::minutes(10))) << "kind " << kind;
  }
}

// A claim takes a poller's signals: while it holds, a signal of the claimed kind wakes the claimant's sleep
// (kActivityTaker); one claim at a time; after the release the poller's kind wakes the poller again.
TEST(Activity, AClaimTakesThePollersSignalsUntilReleased) {
  ActivityWord* a = activity_word(nullptr);
  ASSERT_TRUE(activity_claim(a, kActivityDriver));
  EXPECT_FALSE(activity_claim(a, kActivityDriver));
  for (const bool claimed : {true, false}) {
    SCOPED_TRACE(claimed);
    ActivityWait w(a, claimed ? uint32_t{kActivityTaker} : uint32_t{kActivityDriver});
    std::thread t([a] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      activity_signal(a, kActivityDriver | kActivityGpu);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(w.wait(std::chrono::seconds(20)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    t.join();
    if (claimed) activity_release(a);
  }
  EXPECT_TRUE(activity_claim(a, kActivityDriver));
  activity_release(a);
}

// The bound starts short after activity, doubles with every quiet wait up to its longest, and is short
// again after the next activity.
TEST(Activity, BoundGrowsWhileQuietAndResetsOnActivity) {
  using std::chrono::milliseconds;
  ActivityBound b(milliseconds(20), milliseconds(100));
  std::vector<int64_t> seen;
  for (int i = 0; i < 5; ++i) {
    seen.push_back(std::chrono::duration_cast<milliseconds>(b.current()).count());
    b.after(false);
  }
  EXPECT_EQ(seen, (std::vector<int64_t>{20, 40, 80, 100, 100}));
  b.after(true);
  EXPECT_EQ(b.current(), milliseconds(20));
  b.after(false);
  b.reset();
  EXPECT_EQ(b.current(), milliseconds(20));
}

// The word is shared through the file beside the physical memory: a process that opens the same memory
// wakes a waiter of this one.
TEST(Activity, AnotherProcessOfTheMachineWakesTheWaiter) {
  TempMachine m;
  ASSERT_TRUE(m.pm);
  ActivityWord* a = activity_word(m.pm.get());
  ActivityWait w(a);
  const uint32_t before = activity_count(a);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string err;
    auto other = PhysMem::open(m.pm->path(), 0, false, err);
    if (other) activity_signal(activity_word(other.get()));
    ::_exit(other ? 0 : 1);
  }
  w.wait(std::chrono::minutes(10));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(activity_count(a), before);
}

}  // namespace
}  // namespace vorla::platform
