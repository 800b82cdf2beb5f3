// The stripe-cache target of a served virtual drive: creation over both disks, its refusals, removal and
// flush progress, the busy check, the path the queries show, and the loop guard of cache links.
#include <gtest/gtest.h>

#include "platform/test_clock.h"
#include "testing/drives/stripe_cache_test_support.h"
#include "testing/log_capture.h"

namespace vorla {
namespace {

using Calls = std::vector<std::vector<std::string>>;

std::string vorla_disk_path(int n) {
  return "\\\\?\\scsi#disk&ven_vorla&prod_virtual_drive#4&1&0&00000" + std::to_string(n) +
         "#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
}

// Served drive DG0/VD0 (four-member RAID5, 1,000 blocks) and cache drive DG1/VD0 (RAID1), both started,
// each with a disk of this platform's kind, linked as a pair.
class VirtualDriveCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    served = bench.add_vd(bench.add_group(0, vlapi::DGM_RAID5, 4), 0, 1000, vorla_disk_path(1));
    cache = bench.add_vd(bench.add_group(1, vlapi::DGM_RAID1, 2), 0, 1000, vorla_disk_path(2));
    served->cache_vd = cache.get();
    cache->cached_vd = served.get();
  }

  drivetest::CacheBench bench;
  std::shared_ptr<VorlaVirtualDrive> served, cache;
};

TEST_F(VirtualDriveCacheTest, AddCreatesTheTargetOverBothDisksAndClearsTheCacheHead) {
  bench.fill_image("vvd1n0", 8192, '\xff');
  ASSERT_EQ(served->add_stripe_cache(true), 0);
  const std::string disk = served->dev_path(), cache_disk = cache->dev_path();
  EXPECT_EQ(disk.rfind("\\\\.\\PHYSICALDRIVE", 0), 0u);
  EXPECT_EQ(bench.dm.calls(), (Calls{{"create", "dg0vd0", "--table",
                                      "0 8000 stripecache 3 " + disk + " " + cache_disk + " 0"}}));
  const std::string head = bench.image_head("vvd1n0", 8192);
  EXPECT_EQ(head.find_first_not_of('\0'), 4096u);
  EXPECT_EQ(head.find_first_not_of('\xff', 4096), std::string::npos);
  EXPECT_TRUE(served->stripe_cache_active);
  EXPECT_EQ(served->display_path(), "/dev/mapper/dg0vd0");
  EXPECT_EQ(cache->display_path(), "= Stripe Cache =");

  // Already active: nothing is run again.
  EXPECT_EQ(served->add_stripe_cache(true), 0);
  EXPECT_EQ(bench.dm.calls().size(), 1u);

  // The busy check of either drive reads the served drive's target.
  bench.dm.reply("1\n");
  EXPECT_EQ(cache->check(), -16);
  bench.dm.reply("0\n");
  EXPECT_EQ(served->check(), 0);
  EXPECT_EQ(bench.dm.calls().back().back(), "/dev/mapper/dg0vd0");
}

TEST_F(VirtualDriveCacheTest, AddRefusals) {
  auto clock = std::make_shared<platform::ScaledClock>(1000.0);
  platform::ScopedClock scoped(clock);
  auto no_disk = bench.add_vd(bench.groups[1], 1, 1000);  // its disk has not arrived: "N/A"
  struct Case {
    const char* name;
    std::function<void()> arrange;
    int rc;
    const char* log;
    bool runs_dmsetup;
  } cases[] = {
      {"no cache drive", [&] { served->cache_vd = nullptr; }, -22,
       "BUG: cache_vd not set while setting up stripe-cache", false},
      {"served not started", [&] { served->started = false; }, -22,
       "BUG: VD not started while setting up stripe-cache", false},
      {"cache not started", [&] { cache->started = false; }, -22,
       "BUG: Cache VD not started while setting up stripe-cache", false},
      {"cache disk not yet there", [&] { served->cache_vd = no_disk.get(); }, -19, nullptr, false},
      {"dmsetup fails", [&] { bench.dm.reply("device-mapper: reload ioctl failed\n", 1); }, -5,
       "Failed to add stripe cache: -5", true},
  };
  for (const auto& c : cases) {
    served->cache_vd = cache.get();
    served->started = cache->started = true;
    bench.dm.reply("");
    c.arrange();
    LogCapture logs;
    const size_t before = bench.dm.calls().size();
    EXPECT_EQ(served->add_stripe_cache(false), c.rc) << c.name;
    if (c.log) {
      EXPECT_TRUE(logs.contains(c.log)) << c.name;
    }
    EXPECT_EQ(bench.dm.calls().size() > before, c.runs_dmsetup) << c.name;
    EXPECT_FALSE(served->stripe_cache_active) << c.name;
  }
}

TEST_F(VirtualDriveCacheTest, RemovalWaitsForTheFlushAndIsUnsupportedHere) {
  // Without a target there is nothing to remove.
  EXPECT_EQ(served->remove_stripe_cache(true), 0);
  EXPECT_TRUE(bench.dm.calls().empty());
  EXPECT_EQ(served->display_path(), "");  // paired, started, target not active

  served->stripe_cache_active = true;
  bench.dm.reply("0 8000 stripecache 3 200 100\n");
  float progress = 0;
  EXPECT_EQ(served->remove_stripe_cache(true, &progress), -11);
  EXPECT_FLOAT_EQ(progress, 0.5f);
  bench.dm.reply("0 8000 stripecache 3 200 200\n");
  LogCapture logs;
  EXPECT_EQ(served->remove_stripe_cache(true, &progress), -130);
  EXPECT_TRUE(logs.contains("Failed to remove stripe cache: -130"));
  EXPECT_TRUE(served->stripe_cache_active);

  EXPECT_EQ(served->start_cache_flush(), 0);
  EXPECT_EQ(bench.dm.calls().back(), (std::vector<std::string>{"message", "/dev/mapper/dg0vd0", "0", "cleaner"}));

  // A drive without a cache drive is fully flushed, and nothing is run.
  const size_t before = bench.dm.calls().size();
  EXPECT_EQ(cache->cache_flush_progress(&progress), 0);
  EXPECT_EQ(progress, 1.0f);
  EXPECT_EQ(bench.dm.calls().size(), before);
}

TEST_F(VirtualDriveCacheTest, LinksThatWouldLoopAreDetected) {
  auto third = bench.add_vd(bench.groups[1], 1, 1000);
  EXPECT_TRUE(served->cache_link_would_cycle(*served));  // a drive its own cache
  EXPECT_FALSE(cache->cache_link_would_cycle(*third));   // served -> cache -> third is a chain
  EXPECT_TRUE(cache->cache_link_would_cycle(*served));   // served -> cache -> served
  third->cache_vd = cache.get();
  EXPECT_TRUE(cache->cache_link_would_cycle(*third));    // cache -> third -> cache
}

}  // namespace
}  // namespace vorla
