#include "platform/activity.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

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
