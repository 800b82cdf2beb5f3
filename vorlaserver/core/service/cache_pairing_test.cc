// Stripe-cache pairings at the service level: the four links and the configuration entry change
// together; the kick adds the targets of started pairs, the shutdown removes them and goes on past
// failures.
#include "vorlaserver/core/service/cache_pairing.h"

#include <gtest/gtest.h>

#include "testing/drives/stripe_cache_test_support.h"
#include "testing/log_capture.h"
#include "vorlaserver/core/config_store.h"
#include "vorlaserver/core/service/vorla_service.h"

namespace vorla {
namespace {

using drivetest::CacheBench;

// Two RAID1 groups with one virtual drive each: DG0/VD0 is the served drive and DG1/VD0 its cache.
// Each drive is both a live object in dg_map and an entry in the configuration, so a test can
// compare the two sides.
class CachePairingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config = std::make_shared<VorlaConfig>();
    svc = std::make_shared<VorlaService>(nullptr, config, nullptr, 4);
    for (int dg = 0; dg < 2; ++dg) {
      auto g = bench.add_group(dg, vlapi::DGM_RAID1, 2);
      svc->dg_map[dg] = g;
      // The group number ends the instance part of the path, so the two drives have different
      // device paths.
      auto vd = bench.add_vd(g, 0, 1000, "\\\\?\\scsi#disk&ven_vorla&prod_virtual_drive#4&1&0&00000" +
                                             std::to_string(dg) + "#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");
      (*(*config->proto().mutable_dg_map())[dg].mutable_virtual_drives_map())[0] = CacheBench::vd_config(dg, 0, 1000);
    }
    served = svc->dg_map[0]->find_vd(0);
    cache = svc->dg_map[1]->find_vd(0);
  }
  // Looks at the served drive's entry, DG0/VD0, since the pairing is recorded there and not with
  // the cache drive.
  int32_t stored_cache_key() { return config->proto().dg_map().at(0).virtual_drives_map().at(0).cache_dg_vd_id(); }

  CacheBench bench;
  std::shared_ptr<VorlaConfig> config;
  std::shared_ptr<VorlaService> svc;
  std::shared_ptr<VorlaVirtualDrive> served, cache;
};

TEST_F(CachePairingTest, LinkAndUnlinkChangeEveryPlaceTogether) {
  link_stripe_cache(*svc, served, cache);
  EXPECT_EQ(served->cache_vd, cache.get());
  EXPECT_EQ(cache->cached_vd, served.get());
  EXPECT_EQ(svc->cache_users.at(vd_key(1, 0)), served);
  EXPECT_EQ(svc->vd_caches.at(vd_key(0, 0)), cache);
  // The cache drive DG1/VD0 is stored as 65536: group 1 shifted up by 16 bits, with drive number 0
  // adding nothing.
  EXPECT_EQ(stored_cache_key(), 1 << 16);

  unlink_stripe_cache(*svc, *served);
  EXPECT_EQ(served->cache_vd, nullptr);
  EXPECT_EQ(cache->cached_vd, nullptr);
  EXPECT_TRUE(svc->cache_users.empty());
  EXPECT_TRUE(svc->vd_caches.empty());
  // No pairing is stored as -1, because 0 would be the key of DG0/VD0.
  EXPECT_EQ(stored_cache_key(), -1);
  unlink_stripe_cache(*svc, *served);  // no pairing: nothing to do
}

TEST_F(CachePairingTest, KickAddsStartedPairsAndShutdownGoesOnPastFailures) {
  link_stripe_cache(*svc, served, cache);
  // One drive of the pair that is not started is enough for the kick to pass over it, so no
  // device-mapper call is expected.
  cache->started = false;
  add_started_stripe_caches(*svc);
  EXPECT_TRUE(bench.dm.calls().empty());
  cache->started = true;
  add_started_stripe_caches(*svc);
  add_started_stripe_caches(*svc);  // active: left as it is
  // Two kicks ran with both drives started, yet only the first made a call.
  ASSERT_EQ(bench.dm.calls().size(), 1u);
  EXPECT_EQ(bench.dm.calls()[0][0], "create");
  EXPECT_TRUE(served->stripe_cache_active);

  LogCapture logs;
  // The warning appears only when the removal returns a negative result, and it names the served
  // drive, not the cache.
  remove_stripe_caches_at_shutdown(*svc);
  EXPECT_TRUE(logs.contains("Failed to remove cache of DG0/VD0"));
}

}  // namespace
}  // namespace vorla
