// A member that leaves its group, misses writes, and comes back across a restart of the server, with real
// processes: the kernels run, the group serves its virtual drive, the member leaves in one of the ways a
// drive or an administrator takes it out, the whole region is written anew while it is out, the server
// ends (killed, or stopped cleanly) and a new one starts, with the member back before or after that start.
// The group must know from what it stored that the member missed writes: no read may return the data of
// before, it rebuilds the member, and once it is OPTIMAL again the member's copy must be the new one (read
// with another member pulled, so that the reads go through it).
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "testing/e2e/fixture.h"
#include "testing/e2e/road.h"
#include "vorlaapi.grpc.pb.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vorla::e2e::RunResult;

constexpr uint64_t kDriveBytes = 160ull << 20;
constexpr uint64_t kBlocks = 1024;  // the region written before and while the member is out (4 MiB)
constexpr int kSlowMs = 12000;      // past the time the kernels wait for a member before they give it up

// How the member (nvme1, PD1, member 1) leaves, and how it is brought back.
enum class Leave { kPull, kFail, kMarkerOffline, kMarkerBad, kSlow };
enum class End { kKill, kStop };
enum class Back { kBeforeStart, kAfterStart };

struct Case {
  const char* name;
  const char* mode;
  size_t members;
  Leave leave;
  End end;
  Back back;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// What every road here shares: a tolerant group listing, member states, simctl calls and the region check.
class StaleRoad : protected vorla::e2e::RoadChecks {
 protected:
  // Tolerant of a listing that fails (the server may be starting): null then.
  json Group() override { return TolerantGroup(); }
  std::string Nvme(size_t i) const { return road_->machine().nvme[i].name; }
  std::string PdState(int pd) {
    for (const auto& p : Ctl({"list", "pd"})) {
      if (p.value("PdId", -1) == pd) return p.value("State", "");
    }
    return "";
  }
  void Sim(const std::vector<std::string>& args) {
    RunResult r = road_->simctl(args);
    ASSERT_EQ(r.exit_code, 0) << args[0] << " " << args[1] << ": " << r.err;
  }
  // Drives 0..n-1, a group of the level over them and its virtual drive 0, presented by the miniport.
  void MakeGroup(const std::string& mode, size_t n) {
    std::vector<std::string> args{"create", "pd", "-q"};
    for (size_t m = 0; m < n; ++m) args.push_back(road_->machine().nvme[m].nqn);
    ASSERT_EQ(Ctl(args).size(), n);
    ASSERT_EQ(Ctl({"create", "dg", mode, "0-" + std::to_string(n - 1), "-q"}).value("DgId", -1), 0);
    ASSERT_TRUE(WaitGroupState("OPTIMAL", 120s)) << Group().dump();
    Ctl({"create", "vd", "0"});
    ASSERT_GE(WaitUnit(), kBlocks) << "the miniport presents no unit for DG0/VD0";
  }
  // The first blocks of the unit must hold `data` now; what they hold instead is counted.
  void ExpectRegion(const std::string& data, const std::string& old, const std::string& what) {
    const uint64_t blocks = data.size() / vorla::e2e::kUnitBlock;
    RunResult r = road_->simctl({"read", "0", "0", "0", std::to_string(blocks)});
    ASSERT_EQ(r.exit_code, 0) << what << ": " << r.err;
    ASSERT_EQ(r.out.size(), data.size()) << what;
    size_t stale = 0, other = 0;
    for (uint64_t b = 0; b < blocks; ++b) {
      const size_t at = b * vorla::e2e::kUnitBlock;
      if (r.out.compare(at, vorla::e2e::kUnitBlock, data, at, vorla::e2e::kUnitBlock) == 0) continue;
      const bool was = old.size() >= at + vorla::e2e::kUnitBlock &&
                       r.out.compare(at, vorla::e2e::kUnitBlock, old, at, vorla::e2e::kUnitBlock) == 0;
      ++(was ? stale : other);
    }
    EXPECT_EQ(stale, 0u) << what << ": blocks read back as they were before the member left";
    EXPECT_EQ(other, 0u) << what << ": blocks read back as neither";
  }
};

class StaleMember : protected StaleRoad, public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { StartRoad(std::string("stale_") + GetParam().name, kDriveBytes); }
  void TearDown() override { EndRoad(); }

  // Takes member 1 out and waits for the group to go on without it; `old` is what the unit holds.
  void TakeOut(const std::string& old) {
    switch (GetParam().leave) {
      case Leave::kPull:
        ASSERT_NO_FATAL_FAILURE(Sim({"unplug", Nvme(1)}));
        break;
      case Leave::kFail:
        ASSERT_NO_FATAL_FAILURE(Sim({"fail", Nvme(1)}));
        break;
      case Leave::kMarkerOffline:
        Ctl({"edit", "pd", "1", "marker", "offline"});
        break;
      case Leave::kMarkerBad:
        Ctl({"edit", "pd", "1", "marker", "bad"});
        break;
      case Leave::kSlow:
        ASSERT_NO_FATAL_FAILURE(Sim({"slow", Nvme(1), std::to_string(kSlowMs)}));
        break;
    }
    // A failed or slow drive is found out by the I/O that meets it: writes (of what is there already), since
    // reads go around a slow member.
    ASSERT_TRUE(vorla::e2e::wait_until(
        [&] {
          const std::string s = Group().value("State", "");
          if (s == "DEGRADED" || s == "PARTIALLY_DEGRADED") return true;
          (void)road_->simctl({"write", "0", "0", "0"}, old.substr(0, 64 * vorla::e2e::kUnitBlock));
          return false;
        },
        90s))
        << Group().dump();
  }
  // The drive itself back (the server may be down).
  void DriveBack() {
    switch (GetParam().leave) {
      case Leave::kPull:
      case Leave::kFail:
        ASSERT_NO_FATAL_FAILURE(Sim({"plug", Nvme(1)}));
        break;
      case Leave::kSlow:
        ASSERT_NO_FATAL_FAILURE(Sim({"slow", Nvme(1), "0"}));
        break;
      default:
        break;
    }
  }
  // What the administrator does with the server up to take the member back.
  void AdminBack() {
    switch (GetParam().leave) {
      case Leave::kMarkerOffline:
        Ctl({"edit", "pd", "1", "marker", "online"});
        break;
      case Leave::kMarkerBad:
      case Leave::kFail:
        Ctl({"edit", "pd", "1", "marker", "good"});
        break;
      default:
        break;
    }
  }
};

TEST_P(StaleMember, MemberThatMissedWritesIsRebuiltAcrossARestart) {
  const Case& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(MakeGroup(c.mode, c.members));

  const std::string old = Pattern("old", 0, kBlocks);
  ASSERT_TRUE(WriteFlushed(0, old));
  ASSERT_NO_FATAL_FAILURE(TakeOut(old));
  const std::string now = Pattern("new", 0, kBlocks);
  ASSERT_TRUE(WriteFlushed(0, now)) << "the group serves writes without the member";

  if (c.end == End::kKill) {
    ASSERT_EQ(road_->kill_server(), 128 + SIGKILL);
  } else {
    ASSERT_EQ(road_->stop_server(), 0) << Log();
  }
  if (c.back == Back::kBeforeStart) {
    ASSERT_NO_FATAL_FAILURE(DriveBack());
  }
  ASSERT_TRUE(road_->start_server()) << Log();
  if (c.back == Back::kAfterStart) {
    ASSERT_NO_FATAL_FAILURE(DriveBack());
  }
  ASSERT_NO_FATAL_FAILURE(AdminBack());
  // A parity group killed with a member out cannot tell which rows the kill cut short: it comes back
  // FAILED, and rescue mode is the way back (the stale member is read from the others and rebuilt).
  if (Group().value("State", "") == "FAILED") {
    ASSERT_TRUE(c.end == End::kKill && c.members > 2 && std::string(c.mode) != "RAID10") << Group().dump();
    Ctl({"edit", "dg", "0", "rescue_mode", "on"});
    ASSERT_TRUE(WaitGroupState("RESCUE", 60s)) << Group().dump();
    ASSERT_GE(WaitUnit(), kBlocks) << "the miniport presents no unit in rescue mode\n" << Log();
    ASSERT_NO_FATAL_FAILURE(ExpectRegion(now, old, "in rescue mode"));
    ASSERT_TRUE(vorla::e2e::wait_until([&] { return PdState(1) == "ONLINE"; }, 240s)) << PdState(1);
    Ctl({"edit", "dg", "0", "marker", "forced_online"});
  }
  ASSERT_GE(WaitUnit(), kBlocks) << "the miniport presents no unit after the restart\n" << Log();

  // Whatever the group does with the member meanwhile, no read returns what it held.
  ASSERT_NO_FATAL_FAILURE(ExpectRegion(now, old, "right after the restart"));
  ASSERT_TRUE(WaitGroupState("OPTIMAL", 240s)) << Group().dump() << "\n" << Log();
  ASSERT_NO_FATAL_FAILURE(ExpectRegion(now, old, "once OPTIMAL again"));
  // The copy on the member itself: another member out (for a mirror, its partner), the reads go through it.
  const size_t other = std::string(c.mode) == "RAID10" ? c.members - 2 : 0;
  ASSERT_NO_FATAL_FAILURE(Sim({"unplug", Nvme(other)}));
  ASSERT_TRUE(vorla::e2e::wait_until([&] { return Group().value("State", "") != "OPTIMAL"; }, 60s));
  ASSERT_NO_FATAL_FAILURE(ExpectRegion(now, old, "read through the returned member"));
  EXPECT_EQ(road_->stop_server(), 0) << Log();
}

// The reported road first for every level: pulled, the server killed, the drive back before the start.
const Case kCases[] = {
    {"Raid1PullKillBackBefore", "RAID1", 2, Leave::kPull, End::kKill, Back::kBeforeStart},
    {"Raid10PullKillBackBefore", "RAID10", 4, Leave::kPull, End::kKill, Back::kBeforeStart},
    {"Raid5PullKillBackBefore", "RAID5", 3, Leave::kPull, End::kKill, Back::kBeforeStart},
    {"Raid6PullKillBackBefore", "RAID6", 4, Leave::kPull, End::kKill, Back::kBeforeStart},
    // Then the other ways out and back, the clean stop, and the member back after the start.
    {"Raid10PullKillBackAfter", "RAID10", 4, Leave::kPull, End::kKill, Back::kAfterStart},
    {"Raid10PullStopBackBefore", "RAID10", 4, Leave::kPull, End::kStop, Back::kBeforeStart},
    {"Raid10SlowKillBackBefore", "RAID10", 4, Leave::kSlow, End::kKill, Back::kBeforeStart},
    {"Raid10FailKillBackAfter", "RAID10", 4, Leave::kFail, End::kKill, Back::kAfterStart},
    {"Raid10MarkerOfflineKill", "RAID10", 4, Leave::kMarkerOffline, End::kKill, Back::kAfterStart},
    {"Raid1MarkerBadStop", "RAID1", 2, Leave::kMarkerBad, End::kStop, Back::kAfterStart},
    {"Raid5SlowStopBackBefore", "RAID5", 3, Leave::kSlow, End::kStop, Back::kBeforeStart},
};

INSTANTIATE_TEST_SUITE_P(Roads, StaleMember, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

class KilledWithABlockMember : protected StaleRoad, public ::testing::Test {
 protected:
  void SetUp() override { StartRoad("stale_scsi", kDriveBytes); }
  void TearDown() override { EndRoad(); }
};

// A RAID1 of an NVMe drive and the machine's SCSI disk: the outside driver still holds the block device it
// made over the disk for the killed server. The next server takes the disk over; the member is back at
// once, ONLINE, with no rebuild, and the data reads back.
TEST_F(KilledWithABlockMember, NextServerTakesTheBlockDeviceOver) {
  // (vorlactl names no SCSI disk by its identifier: the drive is made through the API.)
  vlapi::PhysicalDriveCreateRequest req;
  for (const std::string& dev : {road_->machine().nvme[0].nqn, std::string("naa.600A0B80005AB3C40000000000000001")}) {
    req.add_nvme_devs(dev);
    req.add_pd_ids(-1);
  }
  vlapi::PhysicalDriveCreateReply reply;
  grpc::ClientContext ctx;
  auto stub = vlapi::VorlaAPI::NewStub(grpc::CreateChannel("127.0.0.1:50056", grpc::InsecureChannelCredentials()));
  ASSERT_TRUE(stub->PhysicalDriveCreate(&ctx, req, &reply).ok());
  ASSERT_EQ(reply.pds_size(), 2);
  for (const auto& pd : reply.pds()) ASSERT_EQ(pd.code(), 0) << pd.error_message();
  ASSERT_EQ(Ctl({"create", "dg", "RAID1", "0-1", "-q"}).value("DgId", -1), 0);
  ASSERT_TRUE(WaitGroupState("OPTIMAL", 120s)) << Group().dump();
  Ctl({"create", "vd", "0"});
  ASSERT_GE(WaitUnit(), kBlocks);
  const std::string data = Pattern("scsi", 0, 256);
  ASSERT_TRUE(WriteFlushed(0, data));
  ASSERT_EQ(road_->kill_server(), 128 + SIGKILL);
  ASSERT_TRUE(road_->start_server()) << Log();
  ASSERT_GE(WaitUnit(), kBlocks) << Log();
  for (const auto& pd : Ctl({"list", "pd"})) {
    if (pd.value("DgId", "") == "0") {
      EXPECT_EQ(pd.value("State", ""), "ONLINE") << pd.dump();
    }
  }
  ASSERT_TRUE(WaitGroupState("OPTIMAL", 120s)) << Group().dump();
  ASSERT_NO_FATAL_FAILURE(ExpectData(0, data, "written before the kill"));
  const std::string log = road_->server_log();
  EXPECT_EQ(log.find("IOCTL_BLK_CREATE with error", log.rfind("VorlaServer startup!")), std::string::npos);
  EXPECT_EQ(road_->stop_server(), 0) << Log();
}


// Two members of a RAID5 pulled a second apart, with nothing written after the first: the group is out of
// service, FAILED once both are back (two stale members). The second one held every write until the
// group stopped; the forced way back takes it as it stands and rebuilds the first from it, after rescue
// mode (read-only, every block read right) or straight away.
class TwoPulled : protected StaleRoad, public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { StartRoad(GetParam() ? "stale_two_rescue" : "stale_two", kDriveBytes); }
  void TearDown() override { EndRoad(); }
};

TEST_P(TwoPulled, Raid5BackThroughTheForcedWayWithEveryBlock) {
  const bool rescue = GetParam();
  ASSERT_NO_FATAL_FAILURE(MakeGroup("RAID5", 3));
  const std::string data = Pattern("two", 0, 256);
  ASSERT_TRUE(WriteFlushed(0, data));
  ASSERT_NO_FATAL_FAILURE(Sim({"unplug", Nvme(0)}));
  ASSERT_TRUE(WaitGroupState("DEGRADED", 60s)) << Group().dump();
  std::this_thread::sleep_for(1s);
  ASSERT_NO_FATAL_FAILURE(Sim({"unplug", Nvme(1)}));
  ASSERT_TRUE(vorla::e2e::wait_until([&] { return PdState(1) == "MISSING"; }, 60s));
  ASSERT_NO_FATAL_FAILURE(Sim({"plug", Nvme(0)}));
  ASSERT_NO_FATAL_FAILURE(Sim({"plug", Nvme(1)}));
  ASSERT_TRUE(vorla::e2e::wait_until([&] { return PdState(0) == "REBUILD" && PdState(1) == "REBUILD"; }, 60s))
      << PdState(0) << " " << PdState(1);
  ASSERT_TRUE(WaitGroupState("FAILED", 60s)) << Group().dump();
  if (rescue) {
    Ctl({"edit", "dg", "0", "rescue_mode", "on"});
    ASSERT_TRUE(WaitGroupState("RESCUE", 60s)) << Group().dump();
    ASSERT_GE(WaitUnit(), 256u);
    ASSERT_NO_FATAL_FAILURE(ExpectRegion(data, "", "in rescue mode"));
    ASSERT_TRUE(vorla::e2e::wait_until([&] { return PdState(0) == "ONLINE"; }, 240s)) << PdState(0);
  }
  Ctl({"edit", "dg", "0", "marker", "forced_online"});
  ASSERT_TRUE(WaitGroupState("OPTIMAL", 240s)) << Group().dump() << "\n" << Log();
  ASSERT_GE(WaitUnit(), 256u);
  ASSERT_NO_FATAL_FAILURE(ExpectRegion(data, "", "once OPTIMAL"));
  // The first member rebuilt from the second: its blocks read right with the third pulled.
  ASSERT_NO_FATAL_FAILURE(Sim({"unplug", Nvme(2)}));
  ASSERT_TRUE(WaitGroupState("DEGRADED", 60s)) << Group().dump();
  ASSERT_NO_FATAL_FAILURE(ExpectRegion(data, "", "with the third member pulled"));
  EXPECT_EQ(road_->stop_server(), 0) << Log();
}

INSTANTIATE_TEST_SUITE_P(Ways, TwoPulled, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "RescueFirst" : "Forced"; });

// Members of a parity group pulled at the same instant, one more than the level survives, while its virtual
// drive is under I/O. Where the server cannot tell which of them holds the group's data, the group comes
// back FAILED and its own forced marker is refused, naming the member's: a forced way that answered OK
// would leave the group FAILED and its data out of reach. The member named is taken as it stands, the
// group serves again at once (rebuilding the others from it), and every block written before the loss
// reads back right: then, once OPTIMAL, and through the rebuilt members.
// (This machine hands the server the removals one after the other, and it counts the last one as holding
// the group's data. An administrator who marks that member bad and good again leaves the group as unable
// to choose as members seen leaving together, which is the state under test.)
struct TogetherCase {
  const char* name;
  const char* mode;
  size_t members;
  std::vector<size_t> lost;  // drive indexes (PD ids too); the first is the one named to force back
};

void PrintTo(const TogetherCase& c, std::ostream* os) { *os << c.name; }

class LostTogether : protected StaleRoad, public ::testing::TestWithParam<TogetherCase> {
 protected:
  void SetUp() override { StartRoad(std::string("together_") + GetParam().name, kDriveBytes); }
  void TearDown() override {
    load_.Stop();
    EndRoad();
  }
  vorla::e2e::UnitLoad load_;
};

TEST_P(LostTogether, GroupMarkerRefusedMemberMarkerBringsTheDataBack) {
  const TogetherCase& c = GetParam();
  constexpr uint64_t kKept = 240;      // blocks written before the loss, whole rows at both levels
  constexpr uint64_t kBusy = 480;      // the load writes from here on, in rows of its own
  ASSERT_NO_FATAL_FAILURE(MakeGroup(c.mode, c.members));
  const std::string data = Pattern("kept", 0, kKept);
  ASSERT_TRUE(WriteFlushed(0, data));
  // Under I/O: writes past the kept blocks, reads of them (either may fail once the group is out).
  load_.Start([this](uint64_t i) {
    const uint64_t lba = kBusy + (i * 7) % 256;
    (void)road_->simctl({"write", "0", "0", std::to_string(lba)}, Pattern("busy", lba, 4));
  });
  load_.Start([this](uint64_t i) { (void)road_->simctl({"read", "0", "0", std::to_string((i * 13) % 200), "16"}); });
  ASSERT_NO_FATAL_FAILURE(load_.UnderIo(10));

  std::vector<std::thread> pulls;
  for (size_t d : c.lost) pulls.emplace_back([&, d] { EXPECT_EQ(road_->simctl({"unplug", Nvme(d)}).exit_code, 0); });
  for (auto& t : pulls) t.join();
  ASSERT_TRUE(vorla::e2e::wait_until(
      [&] {
        for (size_t d : c.lost)
          if (PdState(static_cast<int>(d)) != "MISSING") return false;
        return true;
      },
      60s));
  load_.Stop();
  for (size_t d : c.lost) ASSERT_NO_FATAL_FAILURE(Sim({"plug", Nvme(d)}));
  ASSERT_TRUE(vorla::e2e::wait_until(
      [&] {
        for (size_t d : c.lost)
          if (PdState(static_cast<int>(d)) != "REBUILD") return false;
        return true;
      },
      60s));
  ASSERT_TRUE(WaitGroupState("FAILED", 60s)) << Group().dump();
  for (size_t d : c.lost) {
    const std::string pd = std::to_string(d);
    if (road_->server_log().find("DG0/PD" + pd + ": left as the group went out of service") == std::string::npos)
      continue;
    Ctl({"edit", "pd", pd, "marker", "bad"});
    Ctl({"edit", "pd", pd, "marker", "good"});
    ASSERT_EQ(PdState(static_cast<int>(d)), "REBUILD");
  }

  // The group cannot choose: refused, with the way that can, and nothing changed.
  RunResult refused = road_->ctl({"edit", "dg", "0", "marker", "forced_online"});
  EXPECT_EQ(refused.exit_code, 9) << refused.out << refused.err;
  const json why = refused.json();
  ASSERT_FALSE(why.is_discarded()) << refused.out;
  EXPECT_EQ(why.value("ErrorCode", -1), 9);
  const std::string message = why.value("ErrorMessage", "");
  EXPECT_EQ(message.rfind("DG0 stays failed: which of ", 0), 0u) << message;
  EXPECT_NE(message.find("hold its data cannot be told"), std::string::npos) << message;
  EXPECT_NE(message.find("\"vorlactl edit pd <PD_ID> marker forced_online\""), std::string::npos) << message;
  EXPECT_EQ(Group().value("State", ""), "FAILED");

  // The member named is taken as it stands: the group serves at once and rebuilds the others from it.
  const std::string forced = std::to_string(c.lost[0]);
  Ctl({"edit", "pd", forced, "marker", "forced_online"});
  EXPECT_EQ(PdState(static_cast<int>(c.lost[0])), "ONLINE");
  ASSERT_GE(WaitUnit(), kKept) << Log();
  ASSERT_NO_FATAL_FAILURE(ExpectRegion(data, "", "right after the member was forced back"));
  ASSERT_TRUE(WaitGroupState("OPTIMAL", 240s)) << Group().dump() << "\n" << Log();
  ASSERT_NO_FATAL_FAILURE(ExpectRegion(data, "", "once OPTIMAL"));
  // Through the rebuilt members: the forced one pulled (and, for RAID6, a member that never left).
  ASSERT_NO_FATAL_FAILURE(Sim({"unplug", Nvme(c.lost[0])}));
  if (std::string(c.mode) == "RAID6") {
    ASSERT_NO_FATAL_FAILURE(Sim({"unplug", Nvme(0)}));
  }
  ASSERT_TRUE(WaitGroupState("DEGRADED", 60s)) << Group().dump();
  ASSERT_NO_FATAL_FAILURE(ExpectRegion(data, "", "read through the rebuilt members"));
  EXPECT_EQ(road_->stop_server(), 0) << Log();
}

const TogetherCase kTogether[] = {
    {"Raid5TwoPulledTogether", "RAID5", 3, {0, 1}},
    {"Raid6ThreePulledTogether", "RAID6", 5, {1, 2, 3}},
};

INSTANTIATE_TEST_SUITE_P(Ways, LostTogether, ::testing::ValuesIn(kTogether),
                         [](const ::testing::TestParamInfo<TogetherCase>& p) { return std::string(p.param.name); });

}  // namespace
