// What an administrator sees of long work on a RAID5 of three on the simulated machine, with the real
// kernels and real processes: a consistency check runs with the policy it is started with (a check that
// ended before it leaves it nothing to act on), and the progress of a check and of a rebuild can be
// followed while they run.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/e2e/fixture.h"
#include "testing/e2e/road.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr uint64_t kBlock = 4096;
constexpr uint64_t kDriveBytes = 192ull << 20;

// CC event codes.
constexpr uint64_t kCcAbortedStopOnError = 20021;
constexpr uint64_t kCcAbortedInconsist = 20022;
constexpr uint64_t kCcStart = 20027;
constexpr uint64_t kCcCompleted = 20030;
constexpr uint64_t kDgFound = 20029;
constexpr uint64_t kVdFound = 30007;
constexpr uint64_t kVdFixed = 30006;

class AdminView : protected vorla::e2e::RoadChecks, public ::testing::Test {
 protected:
  void SetUp() override {
    StartRoad("admin_view", kDriveBytes);
    if (HasFatalFailure()) return;
    std::vector<std::string> args{"create", "pd", "-q"};
    for (size_t m = 0; m < 3; ++m) args.push_back(road_->machine().nvme[m].nqn);
    Ctl(args);
    Ctl({"create", "dg", "RAID5", "0-2", "-q"});
    ASSERT_TRUE(WaitGroupState("OPTIMAL", 120s)) << Group().dump();
    Ctl({"create", "vd", "0"});
    ASSERT_GT(WaitUnit(), 0u);
  }
  void TearDown() override { EndRoad(); }

  // Overwrites `rows` stripe rows of member m from `row` in its image, behind the server's back.
  void Corrupt(size_t m, uint64_t row, uint64_t rows) {
    std::fstream f(road_->image(m), std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f.good());
    f.seekp(static_cast<std::streamoff>(row * kBlock));
    const std::string junk(rows * kBlock, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    ASSERT_TRUE(f.good());
  }
  // Whether the three members XOR to zero over the rows.
  bool RowsConsistent(uint64_t row, uint64_t rows) {
    std::vector<std::string> m;
    for (size_t i = 0; i < 3; ++i) m.push_back(vorla::e2e::read_bytes(road_->image(i), row * kBlock, rows * kBlock));
    for (size_t b = 0; b < rows * kBlock; ++b) {
      if ((m[0][b] ^ m[1][b] ^ m[2][b]) != 0) return false;
    }
    return true;
  }
  int64_t LastEventId() {
    int64_t id = 0;
    for (const auto& e : Ctl({"list", "event"})) id = std::max<int64_t>(id, e.value("Id", 0ll));
    return id;
  }
  std::vector<uint64_t> EventsAfter(int64_t id) {
    std::vector<uint64_t> out;
    for (const auto& e : Ctl({"list", "event"})) {
      if (e.value("Id", 0ll) > id) out.push_back(e.value("EventType", 0ull));
    }
    return out;
  }
  json Task() { return Ctl({"describe", "cc"})["CurrentTask"]; }
  // Starts a manual check of DG0 (with `policy` unless empty) and waits for its end.
  std::vector<uint64_t> Check(const std::string& policy) {
    const int64_t before = LastEventId();
    std::vector<std::string> args{"start", "cc", "manual_task"};
    if (!policy.empty()) args.insert(args.end(), {"-p", policy});
    args.push_back("0");
    Ctl(args);
    EXPECT_TRUE(vorla::e2e::wait_until([&] { return !Task().value("Running", true); }, 120s));
    return EventsAfter(before);
  }
};

bool Has(const std::vector<uint64_t>& v, uint64_t code) { return std::find(v.begin(), v.end(), code) != v.end(); }

TEST_F(AdminView, CheckRunsWithThePolicyItIsStartedWith) {
  // 16 rows of member 0 overwritten: a check under the default policy (stop on error) stops at the first
  // and repairs nothing.
  constexpr uint64_t kRow = 4096, kRows = 16;
  Corrupt(0, kRow, kRows);
  std::vector<uint64_t> ev = Check("");
  EXPECT_TRUE(Has(ev, kVdFound) || Has(ev, kDgFound));
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back(), kCcAbortedStopOnError);
  EXPECT_EQ(Task().value("Policy", 0), 1);
  EXPECT_EQ(Group().value("State", ""), "OPTIMAL(!)");
  EXPECT_FALSE(RowsConsistent(kRow, kRows));

  // 512 more rows: a check started with auto_fix repairs as it goes and is ended for too many
  // inconsistencies while the kernels are still walking and reporting.
  constexpr uint64_t kBigRow = 8192, kBigRows = 512;
  Corrupt(1, kBigRow, kBigRows);
  ev = Check("auto_fix");
  EXPECT_EQ(Task().value("Policy", 0), 2);
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back(), kCcAbortedInconsist);
  EXPECT_FALSE(Has(ev, kVdFound) || Has(ev, kDgFound));

  // The next check, under the default policy, reports only what it finds itself: nothing repaired (that
  // would be the reports of the check before), and it is not ended for their number.
  ev = Check("");
  EXPECT_EQ(Task().value("Policy", 0), 1);
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.front(), kCcStart);
  EXPECT_FALSE(Has(ev, kVdFixed) || Has(ev, kCcAbortedInconsist));
  EXPECT_TRUE(ev.back() == kCcAbortedStopOnError || ev.back() == kCcCompleted) << ev.back();

  // Started with auto_fix, a check repairs every row left and completes; none of the earlier check's
  // reports ends it under the other policy.
  for (int pass = 0; pass < 8; ++pass) {
    ev = Check("auto_fix");
    EXPECT_EQ(Task().value("Policy", 0), 2);
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.front(), kCcStart);
    EXPECT_FALSE(Has(ev, kVdFound) || Has(ev, kDgFound) || Has(ev, kCcAbortedStopOnError));
    if (ev.back() == kCcCompleted) break;
    EXPECT_EQ(ev.back(), kCcAbortedInconsist);  // more than 64 rows were left: another pass goes on
  }
  EXPECT_EQ(ev.back(), kCcCompleted);
  EXPECT_TRUE(RowsConsistent(kRow, kRows));
  EXPECT_TRUE(RowsConsistent(kBigRow, kBigRows));
  EXPECT_EQ(Group().value("State", ""), "OPTIMAL");
}

TEST_F(AdminView, ProgressOfACheckAndOfARebuildShowsWhileTheyRun) {
  Ctl({"edit", "dg", "0", "rebuild_speed", "low"});

  // The check: describe cc shows its sub-task's position moving between 0 and the end.
  Ctl({"start", "cc", "manual_task", "0"});
  bool between = false;
  vorla::e2e::wait_until(
      [&] {
        json t = Task();
        if (!t.value("Running", false)) return true;
        for (const auto& s : t["SubTasks"]) {
          const uint64_t cur = s.value("CurPos", 0ull), end = s.value("EndPos", 0ull);
          between |= cur > 0 && cur < end;
        }
        return false;
      },
      120s);
  EXPECT_TRUE(between) << "describe cc never showed a check part way";
  EXPECT_EQ(Group().value("State", ""), "OPTIMAL");

  // The rebuild of a member taken out and brought back: list pd shows its percentage part way.
  Ctl({"edit", "pd", "2", "marker", "offline"});
  ASSERT_TRUE(WaitGroupState("DEGRADED", 60s)) << Group().dump();
  Ctl({"edit", "pd", "2", "marker", "online"});
  std::string seen;
  vorla::e2e::wait_until(
      [&] {
        for (const auto& pd : Ctl({"list", "pd"})) {
          if (pd.value("PdId", -1) != 2 || pd.value("State", "") != "REBUILD") continue;
          const std::string p = pd.value("Progress", "");
          double v = 0;
          if (std::sscanf(p.c_str(), "%lf%%", &v) == 1 && v > 0 && v < 100) seen = p;
        }
        return !seen.empty() || Group().value("State", "") == "OPTIMAL";
      },
      120s);
  EXPECT_FALSE(seen.empty()) << "list pd never showed the rebuild part way";
  EXPECT_TRUE(WaitGroupState("OPTIMAL", 120s)) << Group().dump();
}

}  // namespace
