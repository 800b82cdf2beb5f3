// The worker's checks over the control page: drives the kernels gave up, and the progress of
// initialisation and rebuild, turned into drive and group state, saves and announcements. Also the gpu
// thread's preparation of drives, whose failed resets take members out of their groups.
#include <algorithm>
#include <cstring>
#include <set>

#include <gtest/gtest.h>

#include "testing/drives/drives_test_support.h"
#include "vorlaserver/common/ipc_page.h"
#include "testing/log_capture.h"
#include "vorlaserver/core/config_store.h"
#include "vorlaserver/core/service/service_drives.h"
#include "vorlaserver/core/service/vorla_service.h"
#include "vorlaserver/drives/drive_group.h"

namespace vorla {
namespace {

using namespace vlapi;
using drivetest::ScriptedDrive;

class WorkerChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(&page, 0, sizeof page);
    page.work_dg = -1;
    config = std::make_shared<VorlaConfig>();
    svc = std::make_shared<VorlaService>(nullptr, config, nullptr, 4);
    svc->ipc = &page;
    svc->notify_hook = [this](const std::vector<ResourceKind>& ks) {
      kinds.insert(kinds.end(), ks.begin(), ks.end());
    };
  }

  // RAID1 group 0 over two members (kernel slots 0 and 1) with the stored flags.
  std::shared_ptr<VorlaDriveGroup> mirror(uint32_t flags = 0) {
    DgCreateArgs a;
    a.dg_id = 0;
    a.mode = DGM_RAID1;
    a.block_num = 1000;
    a.flags = flags;
    a.init_type = DGIT_BACKGROUND;
    for (int i = 0; i < 2; ++i) {
      auto d = ScriptedDrive::make(i, "m" + std::to_string(i), PDT_GENERIC_BLK, &page);
      d->dealloc_result = -129;  // no fast initialisation: an initialising group runs in the background
      d->join_dg(0, false);
      svc->pd_map[d->guid] = d;
      a.members.push_back(d);
    }
    a.ipc_page = &page;
    auto g = VorlaDriveGroup::create(std::move(a));
    svc->dg_map[0] = g;
    return g;
  }

  const std::vector<ResourceKind> all_kinds{ResourceKind::kPd, ResourceKind::kDg, ResourceKind::kVd,
                                            ResourceKind::kCc};
  drivetest::ProductFolder folder;
  IPCPage page;
  std::shared_ptr<VorlaConfig> config;
  std::shared_ptr<VorlaService> svc;
  std::vector<ResourceKind> kinds;
};

TEST_F(WorkerChecksTest, DrivesTheKernelsGaveUpFailOrLeave) {
  auto g = mirror();
  auto m0 = g->members[0], m1 = g->members[1];
  EXPECT_FALSE(svc->check_gpu_pd_failures());  // nothing reported

  LogCapture logs;
  page.pd_state[m1->kernel_id] = PDS_FAILED;
  EXPECT_TRUE(svc->check_gpu_pd_failures());
  EXPECT_TRUE(logs.contains("DG0/PD1(Inst:1) failed reported by GPU"));
  EXPECT_EQ(m1->state, PDS_FAILED);
  EXPECT_EQ(g->state, DGS_DEGRADED);
  EXPECT_EQ(kinds, all_kinds);
  EXPECT_FALSE(svc->check_gpu_pd_failures());  // no longer online: reported once

  kinds.clear();
  page.pd_state[m0->kernel_id] = PDS_MISSING;
  EXPECT_TRUE(svc->check_gpu_pd_failures());
  EXPECT_TRUE(logs.contains("PD0(Inst:0): hot-removed"));
  EXPECT_EQ(m0->state, PDS_MISSING);
  EXPECT_EQ(g->state, DGS_OFFLINE);  // no member left: the group goes down with the last one
  ASSERT_EQ(svc->pending_teardown_pds.size(), 1u);
  EXPECT_EQ(svc->pending_teardown_pds[0], m0);
  EXPECT_EQ(kinds, all_kinds);
}

// Members the kernels report missing one after the other: the group follows each at once, without a kick.
TEST_F(WorkerChecksTest, AGroupWhoseMembersAllGoMissingGoesOffline) {
  auto g = mirror();
  ASSERT_EQ(g->state, DGS_OPTIMAL);
  page.pd_state[g->members[0]->kernel_id] = PDS_MISSING;
  EXPECT_TRUE(svc->check_gpu_pd_failures());
  EXPECT_EQ(g->state, DGS_DEGRADED);
  page.pd_state[g->members[1]->kernel_id] = PDS_MISSING;
  EXPECT_TRUE(svc->check_gpu_pd_failures());
  EXPECT_EQ(g->state, DGS_OFFLINE);
}

// Two members of a RAID5 given up in one run: the second one stops the group and holds its data, unless
// the kernels marked it as having missed writes (they wrote around it before the first was given up).
TEST_F(WorkerChecksTest, OfTwoMembersGivenUpInOneRunTheMarksTellWhichHoldsTheData) {
  for (const int missed_by : {-1, 0, 1}) {
    SCOPED_TRACE(missed_by);
    DgCreateArgs a;
    a.dg_id = 0;
    a.mode = DGM_RAID5;
    a.block_num = 1000;
    a.ipc_page = &page;
    std::vector<std::shared_ptr<ScriptedDrive>> ds;
    for (int i = 0; i < 3; ++i) {
      auto d = ScriptedDrive::make(i, "r" + std::to_string(i), PDT_GENERIC_BLK, &page);
      d->join_dg(0, false);
      svc->pd_map[d->guid] = d;
      a.members.push_back(d);
      ds.push_back(d);
    }
    svc->dg_map[0] = VorlaDriveGroup::create(std::move(a));
    page.missed_write_slots = missed_by < 0 ? 0 : 1u << ds[missed_by]->kernel_id;
    page.pd_state[ds[0]->kernel_id] = PDS_MISSING;
    page.pd_state[ds[1]->kernel_id] = PDS_MISSING;
    EXPECT_TRUE(svc->check_gpu_pd_failures());
    EXPECT_EQ(page.dg_pending[0].member_count, 0u) << "out of service";
    // The group went down with the second one it took out (r1): that one holds its data, unless marked.
    EXPECT_EQ(ds[0]->rebuild_pos, 0u);
    EXPECT_EQ(ds[1]->rebuild_pos, missed_by == 1 ? 0u : kRebuildDone);
    std::memset(&page, 0, sizeof page);
    page.work_dg = -1;
    svc->dg_map.clear();
    svc->pd_map.clear();
  }
}

// A member whose reset fails during the gpu thread's preparation leaves (missing); its group is recomputed
// and announced right away rather than at the next kick.
TEST_F(WorkerChecksTest, MembersWhoseResetFailsTakeTheirGroupDown) {
  struct Case {
    int failing;  // members (from the first) whose reset fails
    int want;     // the group's state after the preparation
  };
  for (const Case c : {Case{0, DGS_OPTIMAL}, Case{1, DGS_DEGRADED}, Case{2, DGS_OFFLINE}}) {
    SCOPED_TRACE(c.failing);
    auto g = mirror();
    for (int i = 0; i < 2; ++i) {
      auto m = std::static_pointer_cast<ScriptedDrive>(g->members[i]);
      if (i < c.failing) m->reset_result = -5;
      svc->pending_prep_pds.push_back(m);
    }
    kinds.clear();
    std::set<int> changed;
    detail::prepare_pending_drives(*svc, changed);
    EXPECT_TRUE(svc->pending_prep_pds.empty());
    for (int i = 0; i < 2; ++i) EXPECT_EQ(g->members[i]->state, i < c.failing ? PDS_MISSING : PDS_ONLINE) << i;
    EXPECT_EQ(g->state, uint32_t(c.want));
    if (c.failing > 0) {
      EXPECT_NE(std::find(kinds.begin(), kinds.end(), ResourceKind::kDg), kinds.end());
    } else {
      EXPECT_EQ(std::find(kinds.begin(), kinds.end(), ResourceKind::kDg), kinds.end());
    }
  }
}

// The records the kernels are launched on show a member whose reset failed during the preparation as
// missing: sent commands, it would count DMA errors through queues that were never set up.
TEST_F(WorkerChecksTest, KernelsAreLaunchedOnTheGroupsAsThePreparationLeftThem) {
  auto g = mirror();
  auto m1 = std::static_pointer_cast<ScriptedDrive>(g->members[1]);
  m1->reset_result = -5;
  svc->pending_prep_pds = {g->members[0], m1};
  std::set<int> changed;
  detail::prepare_launch(*svc, 7, changed);
  EXPECT_EQ(page.version_ack, 7u);
  const IpcDgRecord& active = page.dg_active[0];
  ASSERT_EQ(active.member_count, 2);
  EXPECT_EQ(active.members[0].state, PDS_ONLINE);
  EXPECT_EQ(active.members[1].state, PDS_MISSING);
  EXPECT_EQ(active.state, DGS_DEGRADED);
  EXPECT_EQ(std::memcmp(&page.dg_active, &page.dg_pending, sizeof page.dg_active), 0);
}

TEST_F(WorkerChecksTest, InitialisationFollowsTheKernelsAndSavesOnlyAtTheEnd) {
  auto g = mirror(DGF_INIT);
  ASSERT_EQ(g->state, DGS_INIT);
  page.work_dg = 0;
  page.progress_end = g->sync_end_pos();
  page.progress_cur = 10;
  EXPECT_FALSE(svc->update_progress());
  EXPECT_EQ(g->sync_pos, 10u);
  EXPECT_EQ(kinds, std::vector<ResourceKind>{ResourceKind::kDg});

  kinds.clear();
  page.progress_cur = page.progress_end;
  EXPECT_TRUE(svc->update_progress());
  EXPECT_EQ(g->state, DGS_OPTIMAL);
  EXPECT_FALSE(g->flags & DGF_INIT);
  EXPECT_EQ(kinds.front(), ResourceKind::kDg);
  EXPECT_EQ(kinds.size(), 5u);  // the progress step, then the save's four kinds
}

TEST_F(WorkerChecksTest, RebuildPositionsFollowTheKernelsUntilTheMemberIsOnline) {
  auto g = mirror();
  auto spare = ScriptedDrive::make(5, "spare", PDT_GENERIC_BLK, &page);
  svc->pd_map[spare->guid] = spare;
  std::static_pointer_cast<ScriptedDrive>(g->members[1])->set_failed();
  ASSERT_EQ(g->replace_pd(g->members[1], spare), 0);
  g->publish();
  ASSERT_EQ(g->state, DGS_RECOVERY);

  page.work_dg = 0;
  page.rebuild_count = 2;
  page.rebuild_slots[0] = uint8_t(spare->kernel_id);
  page.rebuild_slots[1] = 9;  // no member has this slot
  page.progress_end = 100;
  page.progress_cur = 40;
  LogCapture logs;
  EXPECT_FALSE(svc->update_progress());
  EXPECT_TRUE(logs.contains("PDInst9: failed to get rebuild pd"));
  EXPECT_EQ(spare->rebuild_pos, 40u);
  EXPECT_EQ(spare->state, PDS_REBUILD);

  kinds.clear();
  page.progress_cur = 100;
  EXPECT_TRUE(svc->update_progress());
  EXPECT_EQ(spare->state, PDS_ONLINE);
  EXPECT_EQ(g->state, DGS_OPTIMAL);
  std::vector<ResourceKind> want{ResourceKind::kPd, ResourceKind::kDg};
  want.insert(want.end(), all_kinds.begin(), all_kinds.end());
  EXPECT_EQ(kinds, want);
}

}  // namespace
}  // namespace vorla
