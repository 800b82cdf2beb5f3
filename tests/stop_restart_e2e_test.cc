// Stops and crashes of the server with real processes: a clean stop (Ctrl-C) right after writes the
// miniport acknowledged from its write-back cache keeps every one of them; a server killed under I/O is
// followed by a new one that takes the groups back with their flushed data and resynchronises them; and the
// simulated machine still stops on SIGTERM while a killed server's groups are left in its miniport.
#include <atomic>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/e2e/fixture.h"
#include "testing/e2e/road.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vorla::e2e::Road;
using vorla::e2e::RunResult;

constexpr uint64_t kBlock = 4096;
constexpr uint64_t kDriveBytes = 192ull << 20;

struct Level {
  const char* mode;
  size_t members;
  // How slow the members are made while the clean-stop test writes: slow enough that write-back is still
  // in flight at the stop, well within the members' command time-out.
  int slow_ms;
};

void PrintTo(const Level& l, std::ostream* os) { *os << l.mode; }
std::string PrintLevel(const ::testing::TestParamInfo<Level>& p) { return p.param.mode; }

class StopRestart : protected vorla::e2e::RoadChecks, public ::testing::TestWithParam<Level> {
 protected:
  void SetUp() override {
    StartRoad(std::string("stop_") + GetParam().mode, kDriveBytes);
  }
  void TearDown() override { EndRoad(); }
  // Tolerant of a listing that fails (the server may be restarting): null then.
  json Group() override { return TolerantGroup(); }
  // Drives, a group of the level over the first members and its virtual drive 0, presented by the miniport.
  void MakeGroup() {
    const Level& lv = GetParam();
    std::vector<std::string> args{"create", "pd", "-q"};
    for (size_t m = 0; m < lv.members; ++m) args.push_back(road_->machine().nvme[m].nqn);
    ASSERT_EQ(Ctl(args).size(), lv.members);
    json dg = Ctl({"create", "dg", lv.mode, "0-" + std::to_string(lv.members - 1), "-q"});
    ASSERT_EQ(dg.value("DgId", -1), 0) << dg.dump();
    ASSERT_TRUE(WaitGroupState("OPTIMAL", 120s)) << Group().dump();
    Ctl({"create", "vd", "0"});
    ASSERT_GT(WaitUnit(), 4096u) << "the miniport presents no unit for DG0/VD0";
  }
  // Every member's commands delayed by ms (0: normal again).
  void SlowMembers(int ms) {
    for (size_t m = 0; m < GetParam().members; ++m) {
      ASSERT_EQ(road_->simctl({"slow", road_->machine().nvme[m].name, std::to_string(ms)}).exit_code, 0);
    }
  }
  // A write through the unit, acknowledged (by the write-back cache), not flushed.
  void Write(uint64_t lba, const std::string& data) {
    RunResult r = road_->simctl({"write", "0", "0", std::to_string(lba)}, data);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  void Flush() {
    RunResult r = road_->simctl({"flush", "0", "0"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // Writes of 256 KiB at [kBusyStart, ...) one after the other from a thread of its own until stopped.
  void StartBusyWriter() {
    busy_ = std::thread([this] {
      for (uint64_t n = 0; !stop_busy_.load(); ++n) {
        const uint64_t lba = kBusyStart + (n % 32) * 64;
        (void)road_->simctl({"write", "0", "0", std::to_string(lba)}, Pattern("busy" + std::to_string(n), lba, 64));
      }
    });
  }
  void StopBusyWriter() {
    stop_busy_ = true;
    if (busy_.joinable()) busy_.join();
  }

  static constexpr uint64_t kBusyStart = 8192;
  std::thread busy_;
  std::atomic<bool> stop_busy_{false};
};

// Ten writes of 256 KiB acknowledged by the miniport's write-back cache while the members are slow, so that
// their commands are still in flight when Ctrl-C comes: after the stop and a new start all ten read back,
// and the group, stopped cleanly, comes back OPTIMAL without a resync.
TEST_P(StopRestart, AcknowledgedWriteBackSurvivesACleanStop) {
  ASSERT_NO_FATAL_FAILURE(MakeGroup());
  std::vector<std::string> written;
  ASSERT_NO_FATAL_FAILURE(SlowMembers(GetParam().slow_ms));
  for (uint64_t i = 0; i < 10; ++i) {
    written.push_back(Pattern("wb" + std::to_string(i), i * 64, 64));
    ASSERT_NO_FATAL_FAILURE(Write(i * 64, written.back()));
  }
  ASSERT_EQ(road_->stop_server(), 0) << Log();
  ASSERT_NO_FATAL_FAILURE(SlowMembers(0));

  ASSERT_TRUE(road_->start_server()) << Log();
  json g = Group();
  EXPECT_EQ(g.value("State", ""), "OPTIMAL") << "the group was saved clean and comes back as it was: " << g.dump();
  ASSERT_GT(WaitUnit(), 0u);
  for (uint64_t i = 0; i < written.size(); ++i) {
    ASSERT_NO_FATAL_FAILURE(ExpectData(i * 64, written[i], "acknowledged write " + std::to_string(i)));
  }
  EXPECT_EQ(road_->stop_server(), 0);
}

// The server killed while a writer keeps the virtual drive busy. A new server takes the groups over from
// the miniport, brings the group back with what was written and flushed before, and resynchronises it
// (its clean mark was never saved) to OPTIMAL.
TEST_P(StopRestart, KilledServerUnderIoIsTakenOverByTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(MakeGroup());
  const std::string flushed = Pattern("flushed", 0, 256);
  ASSERT_NO_FATAL_FAILURE(Write(0, flushed));
  ASSERT_NO_FATAL_FAILURE(Flush());
  StartBusyWriter();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(road_->kill_server(), 128 + SIGKILL);
  StopBusyWriter();

  ASSERT_TRUE(road_->start_server()) << Log();
  json g = Group();
  ASSERT_FALSE(g.is_null()) << "the group is not listed after the restart\n" << Log();
  EXPECT_NE(g.value("State", ""), "OFFLINE") << g.dump();
  ASSERT_GT(WaitUnit(), 0u) << "the miniport presents no unit after the restart\n" << Log();
  ASSERT_NO_FATAL_FAILURE(ExpectData(0, flushed, "flushed before the kill"));
  // Not stopped cleanly: the group resynchronises its redundancy, then is OPTIMAL again.
  EXPECT_TRUE(WaitGroupState("OPTIMAL", 240s)) << Group().dump();
  const std::string log = road_->server_log();
  const size_t restart = log.rfind("VorlaServer startup!");
  EXPECT_NE(log.find("Drive Group 0 state has transitioned from unknown to resync.", restart), std::string::npos)
      << "no resync after the unclean end";
  ASSERT_NO_FATAL_FAILURE(ExpectData(0, flushed, "after the resync"));
  // The new server serves writes again.
  const std::string again = Pattern("again", 1024, 64);
  ASSERT_NO_FATAL_FAILURE(Write(1024, again));
  ASSERT_NO_FATAL_FAILURE(Flush());
  ASSERT_NO_FATAL_FAILURE(ExpectData(1024, again, "written after the restart"));
  EXPECT_EQ(road_->stop_server(), 0);
}

// The server killed under I/O and not started again: its groups and virtual drives stay in the miniport
// with nothing serving them, and a 4 MiB read waits there. The machine still ends on SIGTERM, in bounded
// time, and the read fails rather than hanging.
TEST_P(StopRestart, MachineStopsOnSigtermWithAKilledServersGroups) {
  ASSERT_NO_FATAL_FAILURE(MakeGroup());
  StartBusyWriter();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(road_->kill_server(), 128 + SIGKILL);
  RunResult read;
  std::thread late([&] { read = road_->simctl({"read", "0", "0", "0", "1024"}); });
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(road_->stop_machine_within(60s), 0) << vorla::e2e::slurp(road_->root() / "simd.out.err");
  late.join();
  EXPECT_NE(read.exit_code, 0);
  StopBusyWriter();
}

INSTANTIATE_TEST_SUITE_P(Levels, StopRestart, ::testing::Values(Level{"RAID1", 2, 2}, Level{"RAID5", 3, 20}), PrintLevel);

}  // namespace
