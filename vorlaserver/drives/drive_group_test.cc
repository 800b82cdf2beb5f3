// Drive groups without a machine: creation and restore rules, geometry, publishing into the control page,
// membership changes, write-cache flushes and the virtual-drive list.
#include "vorlaserver/drives/drive_group.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "testing/drives/drives_test_support.h"
#include "vorlaapi.pb.h"
#include "testing/log_capture.h"
#include "vorlaserver/common/test_param_name.h"
#include "vorlaserver/core/config_store.h"
#include "vorlaserver/drives/miniport_payloads.h"
#include "vorlaserver/drives/virtual_drive.h"

namespace vorla {
namespace {

using namespace vlapi;
using drivetest::ScriptedDrive;

constexpr uint64_t kDone = std::numeric_limits<uint64_t>::max();

class DriveGroupTest : public ::testing::Test {
 protected:
  void SetUp() override { std::memset(&page, 0, sizeof page); }

  // n ONLINE members with guids "g0".."g{n-1}" and kernel slots 10.. .
  std::vector<std::shared_ptr<ScriptedDrive>> drives(int n) {
    std::vector<std::shared_ptr<ScriptedDrive>> out;
    for (int i = 0; i < n; ++i) {
      auto d = ScriptedDrive::make(i, "g" + std::to_string(i), PDT_GENERIC_BLK, &page);
      d->kernel_id = 10 + i;
      d->join_dg(0, false);
      out.push_back(d);
    }
    return out;
  }

  DgCreateArgs args(int mode, const std::vector<std::shared_ptr<ScriptedDrive>>& ds, uint64_t blocks = 3000) {
    DgCreateArgs a;
    a.dg_id = 0;
    a.mode = mode;
    a.block_num = blocks;
    for (const auto& d : ds) a.members.push_back(d);
    a.ipc_page = &page;
    a.rebuild_speed = RBS_NORMAL;
    return a;
  }

  VirtualDriveConfig vd_config(int vd_id, uint64_t offset, uint64_t blocks) {
    VirtualDriveConfig c;
    c.set_dg_id(0);
    c.set_vd_id(vd_id);
    c.set_block_offset(offset);
    c.set_block_num(blocks);
    c.set_nqn("nqn.2026-01.com.ostrana:vd" + std::to_string(vd_id));
    c.set_model("Vorla VD");
    c.set_serial("0123456789ABCDEF");
    c.set_fw_rev("1.0");
    return c;
  }

  drivetest::ProductFolder folder;
  IPCPage page;
};

// ---- Creation and restore rules ----

struct CreateCase {
  const char* name;
  int mode;
  uint32_t flags;
  uint64_t sync_pos;
  int init_type;
  DgOrigin origin;
  bool rotational;
  int dealloc_result;  // of member 1
  uint32_t flags_after;
  uint64_t sync_after;
  int dealloc_calls;   // on member 0
};

class CreateRules : public DriveGroupTest, public ::testing::WithParamInterface<CreateCase> {};

TEST_P(CreateRules, FlagsPositionAndDeallocation) {
  const auto& c = GetParam();
  auto ds = drives(4);
  ds[0]->rotational = c.rotational;
  ds[1]->dealloc_result = c.dealloc_result;
  DgCreateArgs a = args(c.mode, ds);
  a.flags = c.flags;
  a.sync_pos = c.sync_pos;
  a.init_type = c.init_type;
  a.origin = c.origin;
  auto g = VorlaDriveGroup::create(std::move(a));
  EXPECT_EQ(g->flags, c.flags_after) << c.name;
  EXPECT_EQ(g->sync_pos, c.sync_after) << c.name;
  EXPECT_EQ(ds[0]->dealloc_calls.load(), c.dealloc_calls) << c.name;
  EXPECT_EQ(ds[0]->reset_calls.load(), 1) << c.name;  // every non-NVMe member is reset once
}

constexpr uint32_t INC = DGF_INCONSISTENT, INIT = DGF_INIT, RSY = DGF_RESYNC, DIRTY = DGF_DIRTY,
                   ZERO = DGF_ZERO_INIT, SKIP = DGF_SKIP_HEAD_STRIPE;
constexpr DgOrigin NEW = DgOrigin::kCreated, OLD = DgOrigin::kRestored;

const CreateCase kCreateCases[] = {
    {"unclean raid5 resyncs from 0", DGM_RAID5, DIRTY, 500, DGIT_DEFAULT, OLD, false, 0, DIRTY | RSY, 0, 0},
    {"unclean raid6 resyncs from 0", DGM_RAID6, DIRTY, 500, DGIT_DEFAULT, OLD, false, 0, DIRTY | RSY, 0, 0},
    {"unclean raid1 resyncs from 0", DGM_RAID1, DIRTY, 500, DGIT_DEFAULT, OLD, false, 0, DIRTY | RSY, 0, 0},
    {"unclean raid10 resyncs from 0", DGM_RAID10, DIRTY, 500, DGIT_DEFAULT, OLD, false, 0, DIRTY | RSY, 0, 0},
    {"unclean raid0 restarts without resync", DGM_RAID0, DIRTY, 500, DGIT_DEFAULT, OLD, false, 0, DIRTY, 0, 0},
    {"clean stop keeps the position", DGM_RAID5, 0, kDone, DGIT_DEFAULT, OLD, false, 0, DIRTY, kDone, 0},
    {"inconsistent keeps flags and position", DGM_RAID5, INC | DIRTY, 77, DGIT_DEFAULT, OLD, false, 0, INC | DIRTY,
     77, 0},
    {"new group fast-initialises", DGM_RAID5, INIT | SKIP, 0, DGIT_DEFAULT, NEW, false, 0, DIRTY | SKIP, kDone, 1},
    {"one member cannot deallocate", DGM_RAID5, INIT | SKIP, 0, DGIT_DEFAULT, NEW, false, -129, DIRTY | SKIP | INIT,
     0, 1},
    {"rotational member zero-initialises", DGM_RAID5, INIT, 0, DGIT_DEFAULT, NEW, true, 0, DIRTY | INIT | ZERO, 0,
     0},
    {"foreground zero-initialises", DGM_RAID5, INIT, 0, DGIT_FOREGROUND, NEW, false, 0, DIRTY | INIT | ZERO, 0, 0},
    {"background initialises on the GPU", DGM_RAID5, INIT, 0, DGIT_BACKGROUND, NEW, false, 0, DIRTY | INIT, 0, 0},
    // A restored group never deallocates its members, even at position 0 with the default init type.
    {"restored group still initialising", DGM_RAID5, INIT, 0, DGIT_DEFAULT, OLD, false, 0, DIRTY | INIT, 0, 0},
    {"restored after an unclean stop", DGM_RAID5, INIT | DIRTY, 900, DGIT_DEFAULT, OLD, false, 0, DIRTY | INIT, 0,
     0},
};

INSTANTIATE_TEST_SUITE_P(Rules, CreateRules, ::testing::ValuesIn(kCreateCases),
                         [](const auto& info) { return param_test_name(info.param.name); });

TEST_F(DriveGroupTest, FastInitialisedGroupIsOptimalAtOnce) {
  auto g = VorlaDriveGroup::create(
      [&] {
        auto a = args(DGM_RAID5, drives(3));
        a.flags = INIT;
        return a;
      }());
  EXPECT_EQ(g->state, DGS_OPTIMAL);
  EXPECT_EQ(g->sync_pos, kDone);
}

TEST_F(DriveGroupTest, NvmeMembersAreNotResetAtCreation) {
  auto d = ScriptedDrive::make(0, "nvme", PDT_NVME_PCI, &page);
  d->join_dg(0, false);
  DgCreateArgs a = args(DGM_RAID0, {});
  a.members.push_back(d);
  VorlaDriveGroup::create(std::move(a));
  EXPECT_EQ(d->reset_calls.load(), 0);
}

TEST_F(DriveGroupTest, ArgsFromTheStoredConfiguration) {
  DriveGroupConfig c;
  c.set_dg_id(2);
  c.set_mode(DGM_RAID6);
  c.set_block_num(12345);
  c.set_flags(DIRTY | SKIP);
  c.set_uuid(99);
  c.set_sync_pos(7);
  c.set_init_type(DGIT_FOREGROUND);
  c.set_rebuild_speed(RBS_HIGH);
  DgCreateArgs a = dg_create_args(c);
  EXPECT_EQ(a.dg_id, 2);
  EXPECT_EQ(a.mode, DGM_RAID6);
  EXPECT_EQ(a.block_num, 12345u);
  EXPECT_EQ(a.flags, DIRTY | SKIP);
  EXPECT_EQ(a.uuid, 99u);
  EXPECT_EQ(a.sync_pos, 7u);
  EXPECT_EQ(a.init_type, DGIT_FOREGROUND);
  EXPECT_EQ(a.rebuild_speed, RBS_HIGH);
}

TEST_F(DriveGroupTest, ConfigurationValuesFollowTheGroupAndItsMembers) {
  auto ds = drives(3);
  ds[1]->rotational = true;
  auto g = VorlaDriveGroup::create(args(DGM_RAID5, ds));
  g->sync_pos = 88;
  DgConfigValues v = dg_config_values(*g);
  EXPECT_EQ(v.dg_id, 0);
  EXPECT_EQ(v.flags, g->flags);
  EXPECT_EQ(v.rebuild_speed, RBS_NORMAL);
  EXPECT_EQ(v.sync_pos, 88u);
  ASSERT_EQ(v.members.size(), 3u);
  EXPECT_EQ(v.members[1].guid, "g1");
  EXPECT_EQ(v.members[1].pd.pd_id, 1);
  EXPECT_EQ(v.members[1].pd.dg_id, 0);
  EXPECT_EQ(v.members[1].pd.flags, ds[1]->flags);
  EXPECT_TRUE(v.members[1].rotational);
  EXPECT_EQ(v.members[2].nr_sects, ds[2]->nr_sects);
}

// ---- Geometry ----

struct GeometryCase {
  int mode;
  int members;
  uint32_t flags;
  int data;
  uint64_t pd_sectors;
  uint64_t sync_end;
};

class Geometry : public DriveGroupTest, public ::testing::WithParamInterface<GeometryCase> {};

TEST_P(Geometry, PerLevel) {
  const auto& c = GetParam();
  DgCreateArgs a = args(c.mode, drives(c.members), 1200);
  a.flags = c.flags;
  a.init_type = DGIT_FOREGROUND;
  auto g = VorlaDriveGroup::create(std::move(a));
  EXPECT_EQ(g->data_drive_count(), c.data);
  EXPECT_EQ(g->pd_sectors(), c.pd_sectors);
  EXPECT_EQ(g->sync_end_pos(), c.sync_end);
  EXPECT_EQ(g->parity_count, c.mode == DGM_RAID6 ? 2 : c.mode == DGM_RAID5 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Levels, Geometry,
                         ::testing::Values(GeometryCase{DGM_RAID0, 3, 0, 3, 400 * 8, 400 * 8},
                                           GeometryCase{DGM_RAID1, 2, 0, 1, 1200 * 8, 1200 * 8},
                                           GeometryCase{DGM_RAID10, 4, 0, 4, 600 * 8, 300 * 8},
                                           GeometryCase{DGM_RAID10, 4, DGF_INIT | DGF_ZERO_INIT, 4, 600 * 8, 600 * 8},
                                           GeometryCase{DGM_RAID5, 4, 0, 3, 400 * 8, 400 * 8},
                                           GeometryCase{DGM_RAID6, 5, 0, 3, 400 * 8, 400 * 8}),
                         [](const auto& info) {
                           const GeometryCase& c = info.param;
                           return DriveGroupMode_Name(static_cast<DriveGroupMode>(c.mode)).substr(4) + "x" +
                                  std::to_string(c.members) + (c.flags & DGF_ZERO_INIT ? "ZeroInit" : "");
                         });

TEST_F(DriveGroupTest, AlignVdSizeRoundsToWholeStripes) {
  auto g = VorlaDriveGroup::create(args(DGM_RAID5, drives(4)));
  LogCapture logs;
  EXPECT_EQ(g->align_vd_size(1), 3u);
  EXPECT_TRUE(logs.contains("Align VD size from 1 bytes to 12288 bytes"));
  LogCapture quiet;
  EXPECT_EQ(g->align_vd_size(3 * 4096), 3u);
  EXPECT_FALSE(quiet.contains("Align VD size"));
  // A size whose rounding does not fit in 64 bits is refused (0), never wrapped to a small size.
  EXPECT_EQ(g->align_vd_size(std::numeric_limits<uint64_t>::max()), 0u);
  EXPECT_EQ(g->align_vd_size(std::numeric_limits<uint64_t>::max() - 4094), 0u);
  // 2^64 - 4096 is the largest whole number of 3-block stripes.
  EXPECT_EQ(g->align_vd_size(std::numeric_limits<uint64_t>::max() - 4095), (1ull << 52) - 1);
}

TEST_F(DriveGroupTest, SkippedHeadStripeIsUsedFromTheStart) {
  auto g = VorlaDriveGroup::create([&] {
    auto a = args(DGM_RAID5, drives(4), 3000);
    a.flags = SKIP;
    return a;
  }());
  EXPECT_EQ(g->used_block_num, 3u);
  EXPECT_EQ(g->free_block_num, 2997u);
  EXPECT_FALSE(g->find_vd_by_block(0));
}

// ---- Publishing ----

TEST_F(DriveGroupTest, PublishWritesThePendingRecordOnly) {
  auto ds = drives(3);
  ds[1]->rotational = true;
  ds[1]->lba_shift = 9;
  ds[1]->qlen = 10;
  ds[2]->nsid = 7;
  page.version_req = 41;
  page.version_ack = 40;
  DgCreateArgs a = args(DGM_RAID5, ds);
  a.dg_id = 2;
  a.sync_pos = 1234;
  a.flags = DGF_READONLY;
  auto g = VorlaDriveGroup::create(std::move(a));

  const IpcDgRecord& r = page.dg_pending[2];
  EXPECT_EQ(r.mode, DGM_RAID5);
  EXPECT_EQ(r.state, DGS_OPTIMAL);
  EXPECT_EQ(r.member_count, 3);
  EXPECT_EQ(r.block_num, 3000u);
  EXPECT_EQ(r.sync_pos, 1234u);
  EXPECT_EQ(r.flags, kIpcDgReadOnly);
  EXPECT_EQ(r.zero_init, 0);
  EXPECT_EQ(r.rebuild_speed, RBS_NORMAL);
  EXPECT_EQ(r.cc_policy, 0);
  EXPECT_EQ(r.members[0].slot, 10);
  EXPECT_EQ(r.members[0].state, PDS_ONLINE);
  EXPECT_EQ(r.members[0].type, PDT_GENERIC_BLK);
  EXPECT_EQ(r.members[0].geometry, 0xC9);
  EXPECT_EQ(r.members[0].nsid, 1u);
  EXPECT_EQ(r.members[1].type, PDT_GENERIC_BLK | 0x80);
  EXPECT_EQ(r.members[1].geometry, 0x9A);
  EXPECT_EQ(r.members[2].nsid, 7u);
  // The group writes its own pending record and nothing else: the kick words, the active area and the
  // other groups' records are the gpu thread's.
  EXPECT_EQ(page.version_req, 41u);
  EXPECT_EQ(page.version_ack, 40u);
  IpcDgRecord zero{};
  for (int i = 0; i < kIpcMaxGroups; ++i) {
    EXPECT_EQ(std::memcmp(&page.dg_active[i], &zero, sizeof zero), 0) << i;
    if (i != 2) {
      EXPECT_EQ(std::memcmp(&page.dg_pending[i], &zero, sizeof zero), 0) << i;
    }
  }
  EXPECT_FALSE(g->any_forced_dblfwd);  // only NVMe PCIe drives can have forwarding forced
}

TEST_F(DriveGroupTest, InactiveGroupPublishesZeroMembersAndKeepsTheRest) {
  auto ds = drives(3);
  auto g = VorlaDriveGroup::create(args(DGM_RAID5, ds));
  ds[0]->set_failed();
  ds[1]->set_missing();
  g->publish();
  const IpcDgRecord& r = page.dg_pending[0];
  EXPECT_EQ(g->state, DGS_OFFLINE);
  EXPECT_EQ(r.member_count, 0);
  EXPECT_EQ(r.state, DGS_OPTIMAL);  // kept from the last active publication
  EXPECT_EQ(r.members[0].state, PDS_ONLINE);
}

// Which members are marked for a rebuild when a group goes out of service: a parity group's kernels wrote
// around the first member out until then, so every member out missed writes; a group that was never in
// service, and a level that writes no parity in place of a member, mark nobody.
TEST_F(DriveGroupTest, MembersLostAsTheGroupGoesOutOfServiceNeedARebuild) {
  struct Case {
    const char* name;
    int mode;
    bool served_before;
    bool marked;
  } cases[] = {
      {"RAID5 in service", DGM_RAID5, true, true},
      {"RAID6 in service", DGM_RAID6, true, true},
      {"RAID5 never in service", DGM_RAID5, false, false},
      {"RAID10 in service", DGM_RAID10, true, false},
      {"RAID0 in service", DGM_RAID0, true, false},
  };
  for (const auto& c : cases) {
    auto ds = drives(4);
    std::shared_ptr<VorlaDriveGroup> g;
    if (!c.served_before) {
      ds[1]->set_missing();
      ds[2]->set_missing();
      ds[3]->set_missing();
    }
    g = VorlaDriveGroup::create(args(c.mode, ds));
    ds[1]->set_missing();
    ds[2]->set_missing();
    ds[3]->set_missing();
    g->publish();
    EXPECT_FALSE(dg_state_is_active(static_cast<DriveGroupState>(g->state))) << c.name;
    EXPECT_EQ((ds[1]->flags & PDF_DEGRADED) != 0, c.marked) << c.name;
    EXPECT_EQ((ds[3]->flags & PDF_DEGRADED) != 0, c.marked) << c.name;
    EXPECT_FALSE(ds[0]->flags & PDF_DEGRADED) << c.name;
  }
}

// Members pulled one after the other until a parity group goes out of service: the last one to leave held
// every write, so its content counts as current (rebuild position at the end) while the ones before it
// missed writes. Two that leave together, or one whose loss the parity still covers, count for nothing.
TEST_F(DriveGroupTest, TheMemberWhoseLossStopsAParityGroupHoldsItsData) {
  struct Case {
    const char* name;
    int mode;
    int members;
    std::vector<std::vector<int>> pulls;  // each step: members pulled together, then a publish
    std::vector<int> current;             // members whose content counts as current at the end
  } cases[] = {
      {"RAID5 one then another", DGM_RAID5, 3, {{0}, {1}}, {1}},
      {"RAID6 one by one", DGM_RAID6, 5, {{4}, {0}, {2}}, {2}},
      {"RAID5 two together", DGM_RAID5, 3, {{0, 1}}, {}},
      {"RAID6 two together after one", DGM_RAID6, 5, {{4}, {0, 2}}, {}},
  };
  for (const auto& c : cases) {
    auto ds = drives(c.members);
    auto g = VorlaDriveGroup::create(args(c.mode, ds));
    LogCapture logs;
    for (const auto& step : c.pulls) {
      for (int m : step) ds[m]->set_missing();
      g->publish();
    }
    EXPECT_FALSE(dg_state_is_active(static_cast<DriveGroupState>(g->state))) << c.name;
    for (int m = 0; m < c.members; ++m) {
      const bool pulled = ds[m]->state == PDS_MISSING;
      const bool current = std::find(c.current.begin(), c.current.end(), m) != c.current.end();
      EXPECT_EQ((ds[m]->flags & PDF_DEGRADED) != 0, pulled) << c.name << ": member " << m;
      if (pulled) {
        EXPECT_EQ(ds[m]->rebuild_pos, current ? kDone : 0u) << c.name << ": member " << m;
      }
    }
    // Where it cannot tell, it says so.
    EXPECT_EQ(logs.contains("left together as the group went out of service"), c.current.empty()) << c.name;
  }
}

// A RAID10 restarted after an unclean end (to resynchronise) with a member back that missed writes: the
// member is rebuilt first (its primary copies too, which a resync never rewrites), then the resync runs.
TEST_F(DriveGroupTest, UncleanRaid10RebuildsAReturnedStaleMemberBeforeItsResync) {
  auto ds = drives(4);
  ds[1]->flags |= PDF_DEGRADED;  // stored stale: it left and missed writes before the end
  (void)ds[1]->update_state(VorlaPhysicalDrive::kRecompute);
  ASSERT_EQ(ds[1]->state, uint32_t(PDS_REBUILD));
  auto g = VorlaDriveGroup::create([&] {
    auto a = args(DGM_RAID10, ds);
    a.flags = DIRTY;
    a.origin = OLD;
    return a;
  }());
  EXPECT_EQ(g->state, DGS_RECOVERY);
  EXPECT_TRUE(g->flags & RSY) << "the resync waits for the rebuild";
  EXPECT_EQ(page.dg_pending[0].state, DGS_RECOVERY);
  ds[1]->finish_rebuild();
  g->publish();
  EXPECT_EQ(g->state, DGS_RESYNC);
  EXPECT_EQ(g->sync_pos, 0u);
  g->finish_sync();
  g->publish();
  EXPECT_EQ(g->state, DGS_OPTIMAL);
}

// A parity group that loses a member while it initialises stays OFFLINE while the member is out (not
// FAILED), rebuilds it once it is back, then goes on initialising from where it was.
TEST_F(DriveGroupTest, MemberLostDuringInitialisationIsRebuiltAndTheInitialisationGoesOn) {
  for (int mode : {DGM_RAID5, DGM_RAID6}) {
    auto ds = drives(mode == DGM_RAID5 ? 3 : 5);
    auto g = VorlaDriveGroup::create([&] {
      auto a = args(mode, ds);
      a.flags = INIT;
      a.init_type = DGIT_BACKGROUND;
      a.sync_pos = 800;
      return a;
    }());
    ASSERT_EQ(g->state, DGS_INIT);
    ds[1]->set_missing();
    g->publish();
    EXPECT_EQ(g->state, DGS_OFFLINE);
    EXPECT_TRUE(ds[1]->flags & PDF_DEGRADED) << "it missed the writes served until the group went out";
    g->publish();
    EXPECT_EQ(g->state, DGS_OFFLINE) << "still out: the initialisation rule holds";
    EXPECT_TRUE(g->flags & INIT);
    (void)ds[1]->hot_plugged();
    ASSERT_EQ(ds[1]->state, uint32_t(PDS_REBUILD));
    g->publish();
    EXPECT_EQ(g->state, DGS_RECOVERY);
    EXPECT_EQ(page.dg_pending[0].member_count, ds.size());
    EXPECT_EQ(g->flags & (INIT | INC), uint32_t(INIT)) << "the initialisation waits for the rebuild";
    EXPECT_EQ(g->sync_pos, 800u);
    ds[1]->finish_rebuild();
    g->publish();
    EXPECT_EQ(g->state, DGS_INIT);
    EXPECT_EQ(page.dg_pending[0].sync_pos, 800u);
  }
}

TEST_F(DriveGroupTest, ActiveGroupMarksItsOutMembersStale) {
  auto ds = drives(4);
  auto g = VorlaDriveGroup::create(args(DGM_RAID6, ds));
  ds[3]->set_failed();
  g->publish();
  EXPECT_EQ(g->state, DGS_PARTIALLY_DEGRADED);
  EXPECT_EQ(page.dg_pending[0].members[3].state, PDS_FAILED);
  EXPECT_TRUE(ds[3]->flags & PDF_DEGRADED);
  EXPECT_EQ(ds[3]->rebuild_pos, 0u);
  EXPECT_FALSE(ds[0]->flags & PDF_DEGRADED);
}

TEST_F(DriveGroupTest, ZeroInitPublishesHighSpeed) {
  auto g = VorlaDriveGroup::create([&] {
    auto a = args(DGM_RAID1, drives(2));
    a.flags = INIT;
    a.init_type = DGIT_FOREGROUND;
    a.rebuild_speed = RBS_LOW;
    return a;
  }());
  EXPECT_EQ(g->state, DGS_INIT);
  EXPECT_EQ(page.dg_pending[0].zero_init, 1);
  EXPECT_EQ(page.dg_pending[0].rebuild_speed, 16);
}

TEST_F(DriveGroupTest, RunningCheckPublishesItsPolicyAndPositionWhenOptimal) {
  dg_cc_hooks().current_check = [](int32_t dg, uint8_t& policy, uint64_t& pos) {
    policy = 2;
    pos = 4242;
    return dg == 0;
  };
  auto ds = drives(3);
  auto g = VorlaDriveGroup::create([&] {
    auto a = args(DGM_RAID5, ds);
    a.sync_pos = 5;
    return a;
  }());
  EXPECT_EQ(page.dg_pending[0].cc_policy, 2);
  EXPECT_EQ(page.dg_pending[0].sync_pos, 4242u);
  ds[0]->set_failed();
  g->publish();  // DEGRADED: the check does not run on it
  EXPECT_EQ(page.dg_pending[0].cc_policy, 0);
  EXPECT_EQ(page.dg_pending[0].sync_pos, 5u);
  dg_cc_hooks() = {};
}

TEST_F(DriveGroupTest, EveryNewGroupPostsOneStateEventFromUnknown) {
  LogCapture logs;
  auto g = VorlaDriveGroup::create(args(DGM_RAID1, drives(2)));
  EXPECT_TRUE(logs.contains("Drive Group 0 state has transitioned from unknown to optimal."));
  auto db = VorlaEventDB::instance();
  ASSERT_TRUE(db);
  // The group's state events (codes 20000..20008); the members post their own drive events.
  auto group_events = [&] {
    std::vector<EventRecord> all, out;
    EXPECT_EQ(db->list_events(0, std::numeric_limits<uint64_t>::max(), 0, all), 0);
    for (auto& e : all)
      if (e.event_type >= 20000 && e.event_type <= 20008) out.push_back(e);
    return out;
  };
  auto events = group_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_type, 20005);
  EXPECT_EQ(events[0].event_keys["dg_id"], "0");
  EXPECT_EQ(events[0].event_keys["st_old"], "unknown");
  g->publish();  // no change, no event
  EXPECT_EQ(group_events().size(), 1u);
}

// ---- Progress, settings, membership ----

TEST_F(DriveGroupTest, FinishSyncEndsTheWorkAndTheRebuilds) {
  auto ds = drives(3);
  auto g = VorlaDriveGroup::create([&] {
    auto a = args(DGM_RAID5, ds);
    a.flags = INIT | ZERO;
    a.init_type = DGIT_FOREGROUND;
    return a;
  }());
  ds[2]->join_dg(0, true);  // rebuilding member
  ASSERT_EQ(ds[2]->state, PDS_REBUILD);
  g->finish_sync();
  EXPECT_EQ(g->sync_pos, kDone);
  EXPECT_FALSE(g->flags & (INIT | ZERO | RSY));
  EXPECT_EQ(ds[2]->state, PDS_ONLINE);
  g->sync_pos = 0;
  g->resync_restart = true;
  g->finish_sync();
  EXPECT_EQ(g->sync_pos, 0u);  // a restarted resync keeps its position
}

TEST_F(DriveGroupTest, RebuildSpeedNeedsAKickOnlyWhileWorkRuns) {
  auto g = VorlaDriveGroup::create(args(DGM_RAID5, drives(3)));
  EXPECT_FALSE(g->set_rebuild_speed(RBS_NORMAL));  // unchanged
  EXPECT_FALSE(g->set_rebuild_speed(RBS_HIGH));    // OPTIMAL, no check running
  page.dg_active[0].cc_policy = 1;
  EXPECT_TRUE(g->set_rebuild_speed(RBS_LOW));
  page.dg_active[0].cc_policy = 0;
  g->state = DGS_RECOVERY;
  EXPECT_TRUE(g->set_rebuild_speed(RBS_NORMAL));
}

TEST_F(DriveGroupTest, ReplaceKeepsTheOrderAndRollsBackAFailedReset) {
  auto ds = drives(4);
  auto g = VorlaDriveGroup::create(args(DGM_RAID10, ds));
  auto spare = ScriptedDrive::make(9, "spare", PDT_GENERIC_BLK, &page);
  spare->reset_result = -5;
  EXPECT_EQ(g->replace_pd(ds[1], spare), -5);
  EXPECT_EQ(g->members[1], ds[1]);
  EXPECT_EQ(spare->dg_id, -1);
  EXPECT_FALSE(spare->flags & PDF_USED);

  auto good = ScriptedDrive::make(8, "good", PDT_GENERIC_BLK, &page);
  EXPECT_EQ(g->replace_pd(ds[1], good), 0);
  EXPECT_EQ(g->members[1], good);
  EXPECT_EQ(good->state, PDS_REBUILD);
  EXPECT_EQ(ds[1]->dg_id, -1);
  EXPECT_EQ(g->replace_pd(ds[1], good), -2);  // no longer a member
}

TEST_F(DriveGroupTest, RemoveThenReplaceAtTheVacatedIndex) {
  auto ds = drives(4);
  auto g = VorlaDriveGroup::create(args(DGM_RAID5, ds));
  EXPECT_EQ(g->remove_pd(ds[1]), 1);
  ASSERT_EQ(g->members.size(), 3u);
  EXPECT_EQ(g->members[1], ds[2]);  // later members move up
  auto outsider = ScriptedDrive::make(9, "outsider", PDT_GENERIC_BLK, &page);
  EXPECT_EQ(g->remove_pd(outsider), -2);
  EXPECT_EQ(g->members.size(), 3u);
  auto repl = ScriptedDrive::make(8, "repl", PDT_GENERIC_BLK, &page);
  g->replace_pd_at(repl, 1);
  ASSERT_EQ(g->members.size(), 4u);
  EXPECT_EQ(g->members[1], repl);
  EXPECT_EQ(repl->state, PDS_REBUILD);
  EXPECT_EQ(g->find_pd_by_slot(13), ds[3]);
  EXPECT_FALSE(g->find_pd_by_slot(11));
}

TEST_F(DriveGroupTest, FlushOnlyActiveMembersWithTheirCacheOn) {
  auto ds = drives(3);
  auto g = VorlaDriveGroup::create(args(DGM_RAID5, ds));
  EXPECT_EQ(g->flush_vwc(), 0);
  for (const auto& d : ds) EXPECT_EQ(d->flush_calls.load(), 0);
  ds[0]->vwc = ds[1]->vwc = ds[2]->vwc = true;
  ds[2]->set_failed();
  EXPECT_EQ(g->flush_vwc(), 0);
  EXPECT_EQ(ds[0]->flush_calls.load(), 1);
  EXPECT_EQ(ds[1]->flush_calls.load(), 1);
  EXPECT_EQ(ds[2]->flush_calls.load(), 0);
  ds[1]->io_result = -5;
  EXPECT_EQ(g->flush_vwc(), -1);
}

TEST_F(DriveGroupTest, RemoveLeavesMembersAndDeactivatesTheRecord) {
  auto ds = drives(2);
  auto g = VorlaDriveGroup::create(args(DGM_RAID1, ds));
  ASSERT_TRUE(g->create_vd(vd_config(0, 0, 10)));
  LogCapture logs;
  EXPECT_EQ(g->remove(), -16);
  EXPECT_TRUE(logs.contains("DG0: Deleting DG which contains VD"));
  EXPECT_EQ(g->members.size(), 2u);
  EXPECT_EQ(page.dg_pending[0].member_count, 2);
  ASSERT_EQ(g->delete_vd(0), 0);
  EXPECT_EQ(g->remove(), 0);
  EXPECT_TRUE(g->members.empty());
  EXPECT_EQ(page.dg_pending[0].member_count, 0);
  EXPECT_EQ(ds[0]->dg_id, -1);
  EXPECT_EQ(ds[0]->state, PDS_UNCONFIGURED_GOOD);
}

// ---- Virtual-drive list ----

TEST_F(DriveGroupTest, NameLengthsOfANewVirtualDrive) {
  struct Case {
    const char* field;
    size_t length;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{"nqn", 0, false},    {"nqn", 223, false},   {"nqn", 222, true},
                                         {"model", 41, false}, {"model", 40, true},   {"serial", 21, false},
                                         {"serial", 20, true}, {"fw_rev", 9, false}, {"fw_rev", 8, true}}) {
    auto g = VorlaDriveGroup::create(args(DGM_RAID1, drives(2)));
    VirtualDriveConfig v = vd_config(0, 0, 10);
    std::string text(c.length, 'x');
    if (std::string(c.field) == "nqn") v.set_nqn(text);
    if (std::string(c.field) == "model") v.set_model(text);
    if (std::string(c.field) == "serial") v.set_serial(text);
    if (std::string(c.field) == "fw_rev") v.set_fw_rev(text);
    LogCapture logs;
    EXPECT_EQ(g->create_vd(v) != nullptr, c.ok) << c.field << " " << c.length;
    EXPECT_EQ(logs.contains("error: create_vd: Invalid nvme name size"), !c.ok) << c.field << " " << c.length;
    EXPECT_EQ(g->free_block_num, c.ok ? 2990u : 3000u);
  }
}

TEST_F(DriveGroupTest, VirtualDrivesAreAppendedAndDeletedFromTheTop) {
  auto g = VorlaDriveGroup::create(args(DGM_RAID1, drives(2), 100));
  LogCapture logs;
  EXPECT_FALSE(g->create_vd(vd_config(0, 5, 10)));
  EXPECT_TRUE(logs.contains("DG0: VD0 block offset 5 != 0"));
  EXPECT_FALSE(g->create_vd(vd_config(0, 0, 101)));  // larger than the group
  EXPECT_FALSE(g->create_vd(vd_config(0, 0, 0)));
  EXPECT_FALSE(g->create_vd(vd_config(8, 0, 10)));   // ids are 0..7
  auto v0 = g->create_vd(vd_config(0, 0, 10));
  ASSERT_TRUE(v0);
  EXPECT_FALSE(g->create_vd(vd_config(0, 10, 10)));  // id already held
  auto v1 = g->create_vd(vd_config(1, 10, 30));
  ASSERT_TRUE(v1);
  EXPECT_EQ(g->used_block_num, 40u);
  EXPECT_EQ(g->free_block_num, 60u);
  EXPECT_EQ(g->last_vd_id, 1);
  EXPECT_EQ(v1->vd_key, 0x1u);
  EXPECT_EQ(g->find_vd_by_block(9), v0);
  EXPECT_EQ(g->find_vd_by_block(10), v1);
  EXPECT_EQ(g->find_vd_by_block(39), v1);
  EXPECT_FALSE(g->find_vd_by_block(40));
  EXPECT_EQ(g->find_vd(1), v1);
  EXPECT_FALSE(g->find_vd(2));

  EXPECT_EQ(g->delete_vd(1), 0);
  EXPECT_TRUE(logs.contains("DG0: Delete VD1 end, DG free = 368640 bytes"));
  EXPECT_EQ(g->delete_vd(0), 0);
  EXPECT_EQ(g->free_block_num, 100u);
  EXPECT_EQ(g->used_block_num, 0u);
  EXPECT_EQ(g->last_vd_id, -1);
  EXPECT_EQ(g->delete_vd(0), -1);
  EXPECT_TRUE(logs.contains("DG0: Can not remove nonexistent VD0"));
  EXPECT_EQ(g->stop_vd(3), -1);
  EXPECT_EQ(g->check_vd(3), -1);
}

TEST_F(DriveGroupTest, StartedDriveIsNotDeleted) {
  auto g = VorlaDriveGroup::create(args(DGM_RAID1, drives(2), 100));
  auto v = g->create_vd(vd_config(0, 0, 10));
  v->started = true;  // the miniport refused to destroy it
  EXPECT_EQ(g->delete_vd(0), -16);
  EXPECT_EQ(g->find_vd(0), v);
  EXPECT_EQ(g->free_block_num, 90u);
}

TEST_F(DriveGroupTest, SerialFollowsModeMembersIdAndSize) {
  auto ds = drives(2);
  auto g = VorlaDriveGroup::create(args(DGM_RAID1, {ds[0], ds[1]}));
  auto h = VorlaDriveGroup::create(args(DGM_RAID1, {ds[1], ds[0]}));
  EXPECT_EQ(g->make_vd_serial(0, 10), vd_serial_text(DGM_RAID1, {"g0", "g1"}, 0, 10));
  EXPECT_NE(g->make_vd_serial(0, 10), h->make_vd_serial(0, 10));
}

// ---- Virtual drives without a miniport ----

TEST_F(DriveGroupTest, StartAndResumeAreSkippedWhenTheGroupServesNoIo) {
  auto ds = drives(2);
  auto g = VorlaDriveGroup::create(args(DGM_RAID0, ds));
  auto v = g->create_vd(vd_config(0, 0, 10));
  ds[0]->set_failed();
  g->publish();
  ASSERT_EQ(g->state, DGS_OFFLINE);
  LogCapture logs;
  EXPECT_EQ(v->start(), 0);
  EXPECT_FALSE(v->started);
  EXPECT_TRUE(logs.contains("warning: DG0: Cannot start VD0 in state offline"));
  EXPECT_EQ(v->stop(), 0);
  EXPECT_TRUE(logs.contains("warning: DG0: VD0 has not started yet"));
  v->started = true;
  EXPECT_EQ(v->resume(), 0);
  EXPECT_TRUE(logs.contains("warning: DG0: Cannot resume VD0 in state offline"));
  g->flags |= ZERO;
  g->state = DGS_INIT;
  EXPECT_EQ(v->resume(), 0);
  EXPECT_TRUE(logs.contains("info: DG0: Skip resume VD0 in state init(ZERO)"));
  v->started = false;
  EXPECT_EQ(v->start(), 0);
  EXPECT_TRUE(logs.contains("info: DG0: Skip start VD0 in state init(ZERO)"));
  v->warn_if_running();
  EXPECT_FALSE(logs.contains("Destroying running"));
  v->started = true;
  v->warn_if_running();
  EXPECT_TRUE(logs.contains("error: DG0: Destroying running VD0!!!!!!!!!!!!!!!!"));
}

TEST_F(DriveGroupTest, CacheDriveStateShowsThroughAndCyclesEnd) {
  auto ds = drives(2);
  auto g = VorlaDriveGroup::create(args(DGM_RAID1, ds));
  auto a = g->create_vd(vd_config(0, 0, 10));
  auto b = g->create_vd(vd_config(1, 10, 10));
  DgCreateArgs other = args(DGM_RAID1, drives(2));
  other.dg_id = 1;
  auto h = VorlaDriveGroup::create(std::move(other));
  VirtualDriveConfig cc = vd_config(0, 0, 10);
  cc.set_dg_id(1);
  auto cache = h->create_vd(cc);
  a->cache_vd = cache.get();
  cache->cached_vd = a.get();
  EXPECT_EQ(a->state(), DGS_OPTIMAL);
  h->members[0]->flags |= PDF_ERROR;
  h->members[0]->update_state(0);
  h->publish();
  ASSERT_EQ(h->state, DGS_DEGRADED);
  EXPECT_EQ(a->state(), DGS_DEGRADED);
  EXPECT_EQ(b->state(), DGS_OPTIMAL);
  // A cycle of cache links ends instead of recursing without bound.
  b->cache_vd = a.get();
  cache->cache_vd = b.get();
  EXPECT_EQ(a->state(), DGS_DEGRADED);
  cache->cache_vd = nullptr;
  EXPECT_EQ(a->check(), 0);  // not started: nothing to check
}

}  // namespace
}  // namespace vorla
