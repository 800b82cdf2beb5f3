// Hot spares: the registry's bookkeeping and persistence, and the worker's replacement of failed members
// of degraded groups by fitting spares.
#include "vorlaserver/drives/hotspare.h"

#include <cstring>

#include <gtest/gtest.h>

#include "testing/drives/drives_test_support.h"
#include "vorlaserver/common/ipc_page.h"
#include "testing/log_capture.h"
#include "vorlaserver/core/config_store.h"
#include "vorlaserver/core/service/vorla_service.h"
#include "vorlaserver/drives/drive_group.h"

namespace vorla {
namespace {

using namespace vlapi;
using drivetest::ScriptedDrive;

// Runs a VorlaService over a fresh configuration and a zeroed IPC page, with notify_hook appending
// the reported resource kinds to kinds. Drives and groups made by the helpers are entered in the
// service's own maps, so replace_failed_pds() works on the same objects the tests inspect.
class HotspareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(&page, 0, sizeof page);
    config = std::make_shared<VorlaConfig>();
    svc = std::make_shared<VorlaService>(nullptr, config, nullptr, 4);
    svc->ipc = &page;
    svc->notify_hook = [this](const std::vector<ResourceKind>& ks) {
      kinds.insert(kinds.end(), ks.begin(), ks.end());
    };
  }

  std::shared_ptr<ScriptedDrive> drive(int pd_id, const std::string& guid, uint64_t sects = 1 << 20) {
    auto d = ScriptedDrive::make(pd_id, guid, PDT_GENERIC_BLK, &page);
    d->nr_sects = sects;
    d->update_state(VorlaPhysicalDrive::kRecompute);
    svc->pd_map[guid] = d;
    return d;
  }

  // Group dg_id of `mode` over n fresh members m<dg_id>-<i>, registered with the service.
  std::shared_ptr<VorlaDriveGroup> group(int32_t dg_id, int mode, int n) {
    DgCreateArgs a;
    a.dg_id = dg_id;
    a.mode = mode;
    a.block_num = 1000;
    for (int i = 0; i < n; ++i) {
      // Ids start at dg_id * 8, so groups of up to eight members do not collide. Group 1 with five
      // members gets PD8 to PD12, which makes m1-1 the PD9 expected in a log line below.
      auto d = drive(dg_id * 8 + i, "m" + std::to_string(dg_id) + "-" + std::to_string(i));
      d->join_dg(dg_id, false);
      a.members.push_back(d);
    }
    a.ipc_page = &page;
    auto g = VorlaDriveGroup::create(std::move(a));
    svc->dg_map[dg_id] = g;
    return g;
  }

  // Fails member i of g the way the system does (through its flags) and recomputes the group.
  void fail(const std::shared_ptr<VorlaDriveGroup>& g, int i) {
    std::static_pointer_cast<ScriptedDrive>(g->members[i])->set_failed();
    g->update_state();
  }

  drivetest::ProductFolder folder;
  IPCPage page;
  std::shared_ptr<VorlaConfig> config;
  std::shared_ptr<VorlaService> svc;
  std::vector<ResourceKind> kinds;
};

TEST_F(HotspareTest, RegistryKeepsFlagsAndPersistsEmptyGroupLists) {
  auto a = drive(10, "a"), b = drive(11, "b");
  HotspareManager& hs = *svc->hotspare_mgr;
  hs.add_spare(a, {2});
  hs.add_spare(b, {2, 3});
  EXPECT_EQ(a->state, PDS_HOTSPARE);
  EXPECT_TRUE(a->flags & PDF_HOTSPARE);

  // Deleting group 2 drops a (it served only 2) and keeps b for group 3.
  hs.remove_dg(2);
  EXPECT_FALSE(a->flags & PDF_HOTSPARE);
  EXPECT_NE(a->state, PDS_HOTSPARE);
  std::set<int32_t> dgs;
  // -2 is -ENOENT: unmark erased a's entry from the guid-to-groups map once group 2, its last
  // group, was gone.
  EXPECT_EQ(hs.dgs_of("a", dgs), -2);
  ASSERT_EQ(hs.dgs_of("b", dgs), 0);
  EXPECT_EQ(dgs, (std::set<int32_t>{3}));
  hs.remove_dg(7);  // no dedicated spares: nothing happens

  hs.remove_spare("b");
  // The second call finds no entry in spares_ and returns before touching the other maps.
  hs.remove_spare("b");
  EXPECT_FALSE(b->flags & PDF_HOTSPARE);
  hs.save_to_config();
  // Key 2 is absent because remove_dg erases the group's entry, while key 3 remains with an empty
  // set because remove_spare only takes the guid out.
  EXPECT_EQ(config->spare_lists(), (std::map<int32_t, std::set<std::string>>{{3, {}}}));

  // Loading skips guids of drives the service does not have.
  config->set_spare_lists({{-1, {"b", "gone"}}});
  // A second manager shares the configuration but starts with empty maps. Since b lost its flag
  // above, its hot-spare state below can only come from loading.
  HotspareManager loaded(config);
  loaded.load_from_config(svc->pd_map);
  EXPECT_EQ(loaded.spares().size(), 1u);
  EXPECT_EQ(b->state, PDS_HOTSPARE);
}

TEST_F(HotspareTest, CandidatesPreferDedicatedSparesAndNeedTheStateAndSize) {
  auto g = group(0, DGM_RAID1, 2);
  const uint64_t need = g->pd_sectors();
  HotspareManager& hs = *svc->hotspare_mgr;
  // Eight 512-byte sectors are one 4 KiB block, so this spare misses the required size by a single
  // block.
  hs.add_spare(drive(20, "small", need - 8), {0});
  hs.add_spare(drive(21, "global-b"), {kGlobalSpare});
  hs.add_spare(drive(22, "global-a"), {kGlobalSpare});
  // This drive is as large as the other global spares and its guid sorts before theirs, so only
  // its state can keep it out of the result.
  auto missing = drive(23, "global-0");
  hs.add_spare(missing, {kGlobalSpare});
  missing->set_missing();

  std::set<std::string> out;
  EXPECT_EQ(hs.find_candidates(0, need, out), -2);  // only the too-small dedicated spare counts
  EXPECT_EQ(hs.find_candidates(1, need, out), 0);
  EXPECT_EQ(out, (std::set<std::string>{"global-a", "global-b"}));  // the missing spare is no candidate
  // No member has failed yet, so there is nothing to replace.
  EXPECT_EQ(svc->replace_failed_pds(), false);
  fail(g, 1);
  // global-a and global-b would fit, but the dedicated list of group 0 is not empty, so they are
  // not considered.
  EXPECT_FALSE(svc->replace_failed_pds());  // the dedicated spare is too small: nothing changes
  EXPECT_EQ(g->members[1]->guid, "m0-1");
}

TEST_F(HotspareTest, FailedMembersAreReplacedInMemberOrderByTheLowestGuid) {
  for (int spares : {2, 1}) {
    SCOPED_TRACE(spares);
    // Each pass needs a new service, configuration and page; otherwise the second would inherit
    // group 1 and the spares of the first.
    SetUp();
    auto g = group(1, DGM_RAID6, 5);
    HotspareManager& hs = *svc->hotspare_mgr;
    hs.add_spare(drive(30, "sp-b"), {kGlobalSpare});
    if (spares == 2) hs.add_spare(drive(31, "sp-a"), {kGlobalSpare});
    // Member 3 fails before member 1, and sp-b is registered before sp-a. The expectations
    // therefore tell member order from failure order, and guid order from registration order.
    fail(g, 3);
    fail(g, 1);
    ASSERT_EQ(g->state, DGS_DEGRADED);
    kinds.clear();
    LogCapture logs;

    EXPECT_TRUE(svc->replace_failed_pds());
    if (spares == 2) {
      EXPECT_EQ(g->members[1]->guid, "sp-a");
      EXPECT_EQ(g->members[3]->guid, "sp-b");
      EXPECT_TRUE(logs.contains("DG1: replace failed PD9 with PD31"));
    } else {
      EXPECT_EQ(g->members[1]->guid, "sp-b");
      // The only spare went to member 1, so member 3 keeps its failed drive although it failed
      // first.
      EXPECT_EQ(g->members[3]->guid, "m1-3");
    }
    EXPECT_EQ(g->members[1]->state, PDS_REBUILD);
    EXPECT_TRUE(hs.spares().empty());
    EXPECT_EQ(svc->pending_prep_pds.size(), size_t(spares));
    // Member 1 is handled first, so its old drive heads the queue, already detached from the group
    // (dg_id -1).
    EXPECT_EQ(svc->pending_teardown_pds.front()->guid, "m1-1");
    EXPECT_EQ(svc->pending_teardown_pds.front()->dg_id, -1);
    std::vector<ResourceKind> want;
    // Each replacement reports its own four kinds in this order, so two spares give eight entries
    // rather than one merged set.
    for (int i = 0; i < spares; ++i)
      want.insert(want.end(), {ResourceKind::kPd, ResourceKind::kDg, ResourceKind::kVd, ResourceKind::kCc});
    EXPECT_EQ(kinds, want);
    // The used spares are gone from the stored lists as well, leaving the global key with an empty
    // set.
    EXPECT_EQ(config->spare_lists(), (std::map<int32_t, std::set<std::string>>{{-1, {}}}));
  }
}

TEST_F(HotspareTest, FailedResetLeavesTheGroupAndTheRegistryUnchanged) {
  auto g = group(2, DGM_RAID1, 2);
  auto spare = drive(40, "sp");
  // The scripted reset error makes the replacement fail. Afterwards the spare must still be
  // registered and outside any group, with nothing queued for preparation and no notification
  // sent.
  spare->reset_result = -5;
  svc->hotspare_mgr->add_spare(spare, {2});
  fail(g, 0);
  kinds.clear();
  LogCapture logs;
  EXPECT_FALSE(svc->replace_failed_pds());
  // The failed member is the first of group 2, hence id 2 * 8 + 0 = 16.
  EXPECT_TRUE(logs.contains("Failed to replace PD 16 with PD40"));
  EXPECT_EQ(g->members[0]->guid, "m2-0");
  EXPECT_EQ(spare->dg_id, -1);
  EXPECT_EQ(svc->hotspare_mgr->spares().count("sp"), 1u);
  EXPECT_TRUE(svc->pending_prep_pds.empty());
  EXPECT_TRUE(kinds.empty());
}

}  // namespace
}  // namespace vorla
