/*
 * Checks the stripe-cache functions against a fake dmsetup that records the argument lists it
 * receives and answers with a chosen text and exit code. The tests compare those recorded
 * arguments, the negative results and the logged messages. Waiting for disks is driven by lambdas
 * that count their reads, and removal needs no fake because it does not run dmsetup.
 */
#include "vorlaserver/drives/stripe_cache.h"

#include <gtest/gtest.h>

#include "platform/test_clock.h"
#include "testing/drives/stripe_cache_test_support.h"
#include "testing/log_capture.h"

namespace vorla {
namespace {

using drivetest::FakeDmsetup;

// The shell characters in the disk path must arrive unchanged inside the one table argument. The
// 1,000 blocks become 8,000 sectors, and the four RAID5 members count as three data drives.
TEST(StripeCache, CreateCarriesGeometryAsOneTableArgument) {
  FakeDmsetup dm;
  // Served drive 0 of group 0 on a four-member RAID5 group, 1,000 blocks of 4 KiB.
  ASSERT_EQ(dm_stripe_cache_create(0, 0, 1000 * 8, 3, "/dev/vvda;$(id)", "/dev/vvdb"), 0);
  auto calls = dm.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"create", "dg0vd0", "--table",
                                                "0 8000 stripecache 3 /dev/vvda;$(id) /dev/vvdb 0"}));
  EXPECT_EQ(stripe_cache_target_path(2, 5), "/dev/mapper/dg2vd5");
}

TEST(StripeCache, FailedDmsetupIsAFailure) {
  FakeDmsetup dm;
  // This one reply has to serve both the create and the flush request below, since each is
  // expected to fail with -5.
  dm.reply("device-mapper: create ioctl failed\n", 1);
  LogCapture logs;
  EXPECT_EQ(dm_stripe_cache_create(1, 2, 8, 1, "/dev/vvda", "/dev/vvdb"), -5);
  EXPECT_TRUE(logs.contains("Failed to add stripe cache: -5"));
  EXPECT_EQ(dm_stripe_cache_start_flush(1, 2), -5);
  EXPECT_TRUE(logs.contains("Failed to start flushing stripe cache: -5"));
  EXPECT_EQ(dm.calls().back(), (std::vector<std::string>{"message", "/dev/mapper/dg1vd2", "0", "cleaner"}));
}

TEST(StripeCache, FlushProgressParsing) {
  struct Case {
    const char* status;
    int rc;
    float progress;
    const char* log;
  } cases[] = {
      {"0 8000 stripecache 3 200 50\n", 0, 0.25f, nullptr},
      {"0 8000 stripecache 3 200 200", 0, 1.0f, nullptr},
      {"0 8000 stripecache 3 200\n", -22, -1, "Failed to parse progress string"},
      {"0 8000 stripecache 3 0 0\n", -22, -1, "Failed to parse total dirty blocks"},
  };
  FakeDmsetup dm;
  for (const auto& c : cases) {
    dm.reply(c.status);
    LogCapture logs;
    // Starting at -1 shows that a failed parse leaves the output alone: the error cases expect -1
    // back, while 50 of 200 must give 0.25.
    float p = -1;
    EXPECT_EQ(dm_stripe_cache_flush_progress(0, 1, &p), c.rc) << c.status;
    EXPECT_FLOAT_EQ(p, c.progress) << c.status;
    if (c.log) {
      EXPECT_TRUE(logs.contains(c.log)) << c.status;
    }
  }
  EXPECT_EQ(dm.calls().back(), (std::vector<std::string>{"status", "/dev/mapper/dg0vd1"}));
}

// Leading blanks are accepted, but empty output and plain words are busy. In the last case the
// text reads 0 and the exit code is 1, and the exit code decides.
TEST(StripeCache, OpenCheckCountsUnreadableAsBusy) {
  struct Case {
    const char* out;
    int exit_code;
    int rc;
  } cases[] = {{"0\n", 0, 0}, {"  0\n", 0, 0}, {"2\n", 0, -16}, {"", 0, -16}, {"open\n", 0, -16}, {"0\n", 1, -16}};
  FakeDmsetup dm;
  for (const auto& c : cases) {
    dm.reply(c.out, c.exit_code);
    EXPECT_EQ(dm_stripe_cache_check_open(3, 4), c.rc) << "'" << c.out << "' exit " << c.exit_code;
  }
  EXPECT_EQ(dm.calls().back(),
            (std::vector<std::string>{"info", "-c", "-o", "open", "--noheadings", "/dev/mapper/dg3vd4"}));
}

TEST(StripeCache, WaitForDisksTreatsPlaceholderAsNotYet) {
  auto clock = std::make_shared<platform::ScaledClock>(1000.0);
  platform::ScopedClock scoped(clock);
  int reads = 0;
  std::string a, b;
  // The cache disk arrives on the fourth try.
  EXPECT_EQ(stripe_cache_wait_disks([] { return std::string("/dev/vvda"); },
                                    [&] { return ++reads < 4 ? std::string("N/A") : std::string("/dev/vvdb"); },
                                    &a, &b),
            0);
  EXPECT_EQ(b, "/dev/vvdb");
  // An empty path must be retried just like "N/A"; the count of six proves that the wait gives up
  // after the last allowed try.
  reads = 0;
  EXPECT_EQ(stripe_cache_wait_disks([] { return std::string("/dev/vvda"); },
                                    [&] { ++reads; return std::string(); }, &a, &b),
            -19);
  EXPECT_EQ(reads, 6);
}

TEST(StripeCache, RemovalIsUnsupportedHere) {
  LogCapture logs;
  EXPECT_EQ(dm_stripe_cache_remove(0, 0), -130);
  EXPECT_TRUE(logs.contains("Failed to remove stripe cache: -130"));
}

}  // namespace
}  // namespace vorla
