// The consistency-check manager over real group objects: settings and restore, the schedule arithmetic,
// manual and scheduled starts, following the GPU's progress, and turning its reports into events.
#include "vorlaserver/drives/cc_manager.h"

#include <stdlib.h>
#include <time.h>

#include <cstring>

#include <gtest/gtest.h>

#include "platform/test_clock.h"
#include "testing/drives/drives_test_support.h"
#include "vorlaserver/common/ipc_page.h"
#include "testing/log_capture.h"
#include "vorlaserver/core/config_store.h"
#include "vorlaserver/drives/drive_group.h"
#include "vorlaserver/drives/virtual_drive.h"

namespace vorla {
namespace {

using namespace vlapi;
using drivetest::ScriptedDrive;

// Local time is UTC in these tests.
struct UtcZone {
  UtcZone() {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

int64_t utc(int y, int mo, int d, int h, int mi = 0) {
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  return int64_t(timegm(&t));
}

struct Event {
  uint64_t code;
  std::map<std::string, std::string> keys;
};

class CcManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(&page, 0, sizeof page);
    page.work_dg = -1;
    page.progress_end = ~0ull;  // no check finishes until a test moves the GPU's position to its end
    config = std::make_shared<VorlaConfig>();
    clock = std::make_shared<platform::ManualClock>(
        std::chrono::system_clock::time_point(std::chrono::seconds(utc(2024, 6, 1, 2, 10))));
    scoped = std::make_unique<platform::ScopedClock>(clock);
  }

  std::unique_ptr<CCManager> manager() {
    auto m = std::make_unique<CCManager>(config);
    m->set_event_sink([this](uint64_t code, const std::map<std::string, std::string>& keys) {
      events.push_back({code, keys});
    });
    return m;
  }

  // Group dg_id of `mode` over n fresh members; one virtual drive at `vd_offset` when vd_blocks > 0.
  std::shared_ptr<VorlaDriveGroup> group(int32_t dg_id, int mode, int n, uint64_t vd_offset = 0,
                                         uint64_t vd_blocks = 0) {
    DgCreateArgs a;
    a.dg_id = dg_id;
    a.mode = mode;
    a.block_num = 30000;
    for (int i = 0; i < n; ++i) {
      auto d = ScriptedDrive::make(dg_id * 8 + i, "g" + std::to_string(dg_id) + "-" + std::to_string(i),
                                   PDT_GENERIC_BLK, &page);
      d->kernel_id = dg_id * 8 + i;
      d->join_dg(dg_id, false);
      a.members.push_back(d);
    }
    a.ipc_page = &page;
    a.flags = 0;
    auto g = VorlaDriveGroup::create(std::move(a));
    if (vd_blocks) {
      if (vd_offset) g->used_block_num = vd_offset, g->free_block_num = g->block_num - vd_offset;
      VirtualDriveConfig c;
      c.set_dg_id(dg_id);
      c.set_vd_id(0);
      c.set_block_offset(vd_offset);
      c.set_block_num(vd_blocks);
      c.set_nqn("nqn.2026-01.com.ostrana:vd0");
      c.set_serial("0123456789ABCDEF");
      c.set_model("Vorla VD");
      c.set_fw_rev("1.0");
      EXPECT_TRUE(g->create_vd(c));
    }
    return g;
  }

  // The GPU took group dg up and reports `entries`.
  const CcEventList& gpu_reports(int16_t dg, std::vector<uint64_t> entries) {
    reports = std::move(entries);
    page.work_dg = dg;
    page.cc_events_pending = 1;
    return list;
  }

  // Moves the manual clock forward to Unix time t.
  void wall_at(int64_t t) {
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(clock->wall_now().time_since_epoch()).count();
    clock->advance(std::chrono::seconds(t - now));
  }

  std::vector<uint64_t> codes() const {
    std::vector<uint64_t> out;
    for (const auto& e : events) out.push_back(e.code);
    return out;
  }

  UtcZone zone;
  drivetest::ProductFolder folder;
  IPCPage page;
  std::shared_ptr<VorlaConfig> config;
  std::shared_ptr<platform::ManualClock> clock;
  std::unique_ptr<platform::ScopedClock> scoped;
  std::vector<Event> events;
  std::vector<uint64_t> reports;
  uint32_t cleared = 0;
  CcEventList list{[this](uint32_t& count, const uint64_t*& entries) {
                     count = uint32_t(reports.size());
                     entries = reports.data();
                     return 0;
                   },
                   [this](uint32_t count) {
                     cleared = count;
                     return 0;
                   }};
};

uint64_t report(int kind, uint64_t place) { return (uint64_t(kind) << 56) | place; }

TEST_F(CcManagerTest, StoredPolicyNoneBecomesStopOnErrorAndTaskIsRestored) {
  auto& cc = *config->proto().mutable_cc_conf();
  cc.set_policy(CCP_NONE);
  cc.add_excluded_dgs(2);
  cc.add_excluded_dgs(2);
  cc.mutable_cur_task()->set_running(true);
  cc.mutable_cur_task()->add_sub_tasks()->set_dg_id(1);
  auto m = manager();
  EXPECT_EQ(m->policy(), CCP_STOP_ON_ERROR);
  EXPECT_EQ(config->proto().cc_conf().policy(), CCP_STOP_ON_ERROR);
  EXPECT_EQ(m->excluded_dgs(), (std::set<uint32_t>{2}));
  EXPECT_TRUE(m->task().running());

  m->set_excluded_dgs({3, 1});
  EXPECT_EQ(config->proto().cc_conf().excluded_dgs_size(), 2);
  EXPECT_EQ(config->proto().cc_conf().excluded_dgs(0), 1u);
}

TEST(CcSchedule, NextStartInLocalTime) {
  UtcZone zone;
  struct Case {
    const char* name;
    CCScheduleMode mode;
    int64_t base, now, next;
  } cases[] = {
      {"off", CCS_OFF, utc(2024, 5, 20, 3), utc(2024, 6, 1, 2, 10), 0},
      {"continuously", CCS_CONTINUOUSLY, utc(2024, 5, 20, 3), utc(2024, 6, 1, 2, 10), 0},
      {"base ahead", CCS_DAILY, utc(2024, 7, 1, 3), utc(2024, 6, 1, 2, 10), utc(2024, 7, 1, 3)},
      {"hourly", CCS_HOURLY, utc(2024, 5, 20, 3), utc(2024, 6, 1, 2, 10), utc(2024, 6, 1, 3)},
      {"daily before", CCS_DAILY, utc(2024, 5, 20, 3), utc(2024, 6, 1, 2, 10), utc(2024, 6, 1, 3)},
      {"daily after", CCS_DAILY, utc(2024, 5, 20, 3), utc(2024, 6, 1, 4), utc(2024, 6, 2, 3)},
      // 2024-05-20 is a Monday; 2024-06-03 too.
      {"weekly same day before", CCS_WEEKLY, utc(2024, 5, 20, 3), utc(2024, 6, 3, 1), utc(2024, 6, 3, 3)},
      {"weekly same day after", CCS_WEEKLY, utc(2024, 5, 20, 3), utc(2024, 6, 3, 5), utc(2024, 6, 10, 3)},
      {"weekly later day", CCS_WEEKLY, utc(2024, 5, 20, 3), utc(2024, 6, 5, 1), utc(2024, 6, 10, 3)},
      {"monthly skips february", CCS_MONTHLY, utc(2024, 1, 31, 3), utc(2024, 2, 1, 0), utc(2024, 3, 31, 3)},
      {"monthly skips short month", CCS_MONTHLY, utc(2024, 1, 31, 3), utc(2024, 4, 1, 0), utc(2024, 5, 31, 3)},
      {"unknown mode", CCScheduleMode(9), utc(2024, 5, 20, 3), utc(2024, 6, 1, 2, 10), -1},
  };
  for (const auto& c : cases) EXPECT_EQ(cc_next_schedule_epoch(c.mode, c.base, c.now), c.next) << c.name;
}

TEST_F(CcManagerTest, ManualStartSkipsRaid0AndHonoursTheList) {
  auto m = manager();
  DgMap dgs{{0, group(0, DGM_RAID5, 4)}, {1, group(1, DGM_RAID0, 2)}, {2, group(2, DGM_RAID1, 2)}};
  m->set_excluded_dgs({2});
  EXPECT_EQ(m->start_manual_task({1, 7}, CCP_NONE, dgs), -2);  // only RAID0 and an unknown id
  ASSERT_EQ(m->start_manual_task({2}, CCP_AUTO_FIX, dgs), 0);   // listed: the exclusion does not apply
  EXPECT_EQ(m->task().sub_tasks_size(), 1);
  EXPECT_EQ(m->task().policy(), CCP_AUTO_FIX);
  EXPECT_EQ(m->start_manual_task({}, CCP_NONE, dgs), -16);
  ASSERT_EQ(config->proto().cc_conf().cur_task().sub_tasks_size(), 1);
  EXPECT_EQ(codes(), (std::vector<uint64_t>{kEvCcStart}));
  uint8_t policy = 0;
  uint64_t pos = 1;
  EXPECT_TRUE(m->current_check(2, policy, pos));
  EXPECT_EQ(policy, CCP_AUTO_FIX);
  EXPECT_EQ(pos, 0u);
  EXPECT_FALSE(m->current_check(0, policy, pos));
}

TEST_F(CcManagerTest, StopAbortsOnlyTheActiveSubtask) {
  auto m = manager();
  DgMap dgs{{0, group(0, DGM_RAID5, 4)}, {1, group(1, DGM_RAID1, 2)}, {2, group(2, DGM_RAID1, 2)}};
  ASSERT_EQ(m->start_manual_task({}, CCP_NONE, dgs), 0);
  page.work_dg = 0;
  page.progress_cur = page.progress_end = dgs[0]->sync_end_pos();
  EXPECT_TRUE(m->poll(dgs, &page, list));  // group 0 completes, group 1 starts
  events.clear();
  EXPECT_EQ(m->stop_current_task(), 0);
  EXPECT_EQ(codes(), (std::vector<uint64_t>{kEvCcAbortedManually}));
  EXPECT_EQ(events[0].keys.at("dg_id"), "1");
  EXPECT_FALSE(m->task().running());
  EXPECT_EQ(m->task().sub_tasks_size(), 0);
  EXPECT_EQ(m->stop_current_task(), -2);
}

TEST_F(CcManagerTest, ProgressCompletionAndInactiveGroups) {
  auto m = manager();
  DgMap dgs{{0, group(0, DGM_RAID5, 4)}, {1, group(1, DGM_RAID1, 2)}, {3, group(3, DGM_RAID1, 2)}};
  ASSERT_EQ(m->start_manual_task({}, CCP_NONE, dgs), 0);
  int notified = 0;
  m->set_progress_notifier([&] { ++notified; });

  EXPECT_FALSE(m->poll(dgs, &page, list));  // the GPU has not taken the check up
  page.work_dg = 0;
  page.progress_cur = 10;
  page.progress_end = dgs[0]->sync_end_pos();
  EXPECT_FALSE(m->poll(dgs, &page, list));
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(m->task().sub_tasks(0).cur_pos(), 10u);

  // Group 1 failed meanwhile, group 3 is deleted: both abort as soon as their turn comes.
  dgs[1]->state = DGS_DEGRADED;
  dgs.erase(3);
  m->set_dg_error(0);
  events.clear();
  LogCapture logs;
  page.progress_cur = page.progress_end;
  EXPECT_TRUE(m->poll(dgs, &page, list));
  EXPECT_EQ(codes(), (std::vector<uint64_t>{kEvCcCompleted, kEvCcStart, kEvCcAbortedDgInactive, kEvCcStart,
                                            kEvCcAbortedDgDeletion}));
  EXPECT_EQ(events[2].keys.at("dg_st"), "degraded");
  EXPECT_FALSE(m->dg_has_error(0));
  EXPECT_FALSE(m->task().running());
  EXPECT_TRUE(logs.contains("CC task finished"));
  EXPECT_FALSE(config->proto().cc_conf().cur_task().running());
}

// A RAID6 group with one member out is still checked (and published with the check's policy and
// position); when a second member fails it is degraded and its sub-task aborts.
TEST_F(CcManagerTest, PartiallyDegradedGroupIsCheckedUntilItDegradesFurther) {
  auto m = manager();
  auto g = group(0, DGM_RAID6, 5);
  DgMap dgs{{0, g}};
  std::static_pointer_cast<ScriptedDrive>(g->members[1])->set_failed();
  g->publish();
  ASSERT_EQ(g->state, DGS_PARTIALLY_DEGRADED);
  ASSERT_EQ(m->start_manual_task({}, CCP_AUTO_FIX, dgs), 0);
  page.work_dg = 0;
  page.progress_cur = 80;
  page.progress_end = g->sync_end_pos();
  events.clear();
  EXPECT_FALSE(m->poll(dgs, &page, list));
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(m->task().sub_tasks(0).cur_pos(), 80u);

  const DgCcHooks saved = dg_cc_hooks();
  dg_cc_hooks().current_check = [&](int32_t dg_id, uint8_t& policy, uint64_t& pos) {
    return m->current_check(dg_id, policy, pos);
  };
  g->publish();
  EXPECT_EQ(page.dg_pending[0].cc_policy, CCP_AUTO_FIX);
  EXPECT_EQ(page.dg_pending[0].sync_pos, 80u);

  std::static_pointer_cast<ScriptedDrive>(g->members[3])->set_failed();
  g->publish();
  EXPECT_EQ(g->state, DGS_DEGRADED);
  EXPECT_EQ(page.dg_pending[0].cc_policy, 0);
  dg_cc_hooks() = saved;
  EXPECT_TRUE(m->poll(dgs, &page, list));
  EXPECT_EQ(codes(), (std::vector<uint64_t>{kEvCcAbortedDgInactive}));
  EXPECT_EQ(events[0].keys.at("dg_st"), "degraded");
  EXPECT_FALSE(m->task().running());
}

TEST_F(CcManagerTest, ReportsBecomeEventsAtTheirPlace) {
  auto m = manager();
  // RAID5 of 4 members (3 data drives) with its virtual drive starting at block 90.
  DgMap dgs{{0, group(0, DGM_RAID5, 4, 90, 900)}, {1, group(1, DGM_RAID1, 2)}};
  ASSERT_EQ(m->start_manual_task({}, CCP_NONE, dgs), 0);
  events.clear();

  // A fixed report for stripe 32 then a found one followed by a fixed one: the check goes on.
  EXPECT_FALSE(m->poll(dgs, &page,
                       gpu_reports(0, {report(CCE_REPAIRED, 32), report(CCE_FOUND_INCONSISTENT, 1),
                                       report(CCE_FORCE_RESYNCED, 5000)})));
  ASSERT_EQ(codes(), (std::vector<uint64_t>{kEvVdInconsistFixed, kEvDgInconsistFound, kEvDgInconsistFixed}));
  EXPECT_EQ(events[0].keys.at("dg_offset"), "96~98");
  EXPECT_EQ(events[0].keys.at("vd_offset"), "6~8");
  EXPECT_EQ(events[0].keys.at("vd_id"), "0");
  EXPECT_EQ(events[1].keys.at("dg_offset"), "3~5");
  EXPECT_EQ(events[1].keys.count("vd_id"), 0u);
  EXPECT_EQ(page.cc_events_pending, 0);
  EXPECT_EQ(cleared, 3u);
  EXPECT_EQ(m->task().sub_tasks(0).nr_cc_errors(), 3u);

  // 70 fixed reports: 70 events, then the abort for too many inconsistencies.
  events.clear();
  EXPECT_TRUE(m->poll(dgs, &page, gpu_reports(0, std::vector<uint64_t>(70, report(CCE_REPAIRED, 40)))));
  EXPECT_EQ(events.size(), 70u + 2u);
  EXPECT_EQ(events[70].code, uint64_t(kEvCcAbortedInconsist));
  EXPECT_EQ(events[71].code, uint64_t(kEvCcStart));
  EXPECT_TRUE(m->dg_has_error(0));

  // RAID1: a found report outside every drive ends the sub-task (stop on error); the task finishes.
  events.clear();
  EXPECT_TRUE(m->poll(dgs, &page, gpu_reports(1, {report(CCE_FOUND_INCONSISTENT, 5000)})));
  EXPECT_EQ(codes(), (std::vector<uint64_t>{kEvDgInconsistFound, kEvCcAbortedStopOnError}));
  EXPECT_EQ(events[0].keys.at("dg_offset"), "5000");
  EXPECT_TRUE(m->dg_has_error(1));
  EXPECT_FALSE(m->task().running());
}

TEST_F(CcManagerTest, FailedFetchKeepsTheFlag) {
  auto m = manager();
  DgMap dgs{{0, group(0, DGM_RAID1, 2)}};
  ASSERT_EQ(m->start_manual_task({}, CCP_NONE, dgs), 0);
  LogCapture logs;
  EXPECT_FALSE(m->poll(dgs, &page, gpu_reports(0, {})));
  EXPECT_TRUE(logs.contains("DG0: Failed to fetch event list"));
  EXPECT_EQ(page.cc_events_pending, 1);
}

// The GPU may publish reports of a check after the host ended it (the walk goes on until the kick stops
// the kernels). The next check must not take them for its own: it would count them and end by them, under
// the policy of the check that made them.
TEST_F(CcManagerTest, ReportsOfAnEndedCheckAreDroppedBeforeTheNextCheckRuns) {
  auto m = manager();
  DgMap dgs{{0, group(0, DGM_RAID1, 2)}};
  ASSERT_EQ(m->start_manual_task({}, CCP_STOP_ON_ERROR, dgs), 0);
  EXPECT_EQ(m->drop_stale_reports(&page, list), 0);  // nothing published yet
  EXPECT_TRUE(m->poll(dgs, &page, gpu_reports(0, {report(CCE_FOUND_INCONSISTENT, 7)})));
  ASSERT_FALSE(m->task().running());
  // The old walk's late batch.
  gpu_reports(0, {report(CCE_FOUND_INCONSISTENT, 8), report(CCE_FOUND_INCONSISTENT, 9)});
  EXPECT_EQ(m->drop_stale_reports(&page, list), 2);
  EXPECT_EQ(cleared, 2u);
  EXPECT_EQ(page.cc_events_pending, 0);

  ASSERT_EQ(m->start_manual_task({}, CCP_AUTO_FIX, dgs), 0);
  EXPECT_EQ(m->drop_stale_reports(&page, list), 0);  // the list was empty at the relaunch
  events.clear();
  EXPECT_FALSE(m->poll(dgs, &page, gpu_reports(0, {report(CCE_FORCE_RESYNCED, 8)})));
  EXPECT_EQ(codes(), (std::vector<uint64_t>{kEvDgInconsistFixed}));
  EXPECT_EQ(m->task().sub_tasks(0).nr_cc_errors(), 1u);
  // A relaunch while the same check goes on keeps what it published.
  gpu_reports(0, {report(CCE_FORCE_RESYNCED, 9)});
  EXPECT_EQ(m->drop_stale_reports(&page, list), 0);
  EXPECT_EQ(page.cc_events_pending, 1);
}

TEST_F(CcManagerTest, DailyScheduleFiresOnceAtItsMinute) {
  auto m = manager();
  DgMap dgs{{0, group(0, DGM_RAID5, 4)}, {1, group(1, DGM_RAID0, 2)}};
  m->set_schedule_mode(CCS_DAILY, utc(2024, 5, 20, 3));
  EXPECT_EQ(config->proto().cc_conf().schedule_mode(), CCS_DAILY);
  EXPECT_FALSE(m->poll(dgs, &page, list));  // 02:10
  wall_at(utc(2024, 6, 1, 3, 0) + 5);
  LogCapture logs;
  EXPECT_TRUE(m->poll(dgs, &page, list));
  EXPECT_TRUE(logs.contains("DG1: CC cannot run on RAID0"));
  EXPECT_EQ(m->task().sub_tasks_size(), 1);
  // It ends within its minute and is not started again in that minute.
  page.work_dg = 0;
  page.progress_cur = page.progress_end = dgs[0]->sync_end_pos();
  EXPECT_TRUE(m->poll(dgs, &page, list));
  EXPECT_FALSE(m->task().running());
  wall_at(utc(2024, 6, 1, 3, 0) + 30);
  EXPECT_FALSE(m->poll(dgs, &page, list));
  wall_at(utc(2024, 6, 2, 3, 0));
  EXPECT_TRUE(m->poll(dgs, &page, list));
}

}  // namespace
}  // namespace vorla
