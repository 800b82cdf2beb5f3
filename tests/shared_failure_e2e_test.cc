// The administrator's ways back from a group that lost more members than it can spare, with real processes:
// a RAID5 of three on the simulated machine under writes, reads and flushes.
//  - Every member fails together (write faults on every drive, as when the file system under the images
//    fills up): the group is FAILED; once the cause is gone, "marker good" on each member and rescue mode
//    read the data as the members hold it, and "marker forced_online" brings the group back to OPTIMAL.
//  - The server is killed with a member out: the group comes back FAILED, rescue mode serves it, the member
//    plugged back is rebuilt in rescue mode, and "marker forced_online" ends rescue mode: OPTIMAL, writable.
// Every block acknowledged before the failure must read back at each stage, and in the images at the end.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/e2e/fixture.h"
#include "testing/e2e/road.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vorla::e2e::RunResult;

constexpr uint64_t kBlock = 4096;
constexpr uint64_t kDriveBytes = 192ull << 20;
constexpr uint64_t kRegionBlocks = 32;
constexpr uint64_t kRegions = 16;

// A number field of vorlactl's JSON, given as a number or as text; -1 when absent or not a number.
int Num(const json& j, const char* key) {
  if (!j.is_object() || !j.contains(key)) return -1;
  const json& v = j[key];
  if (v.is_number_integer()) return v.get<int>();
  if (!v.is_string()) return -1;
  try {
    return std::stoi(v.get<std::string>());
  } catch (const std::exception&) {
    return -1;
  }
}

class SharedFailure : protected vorla::e2e::RoadChecks, public ::testing::Test {
 protected:
  void TearDown() override {
    load_.Stop();
    EndRoad();
  }
  RunResult Read(uint64_t region) {
    return road_->simctl({"read", "0", "0", std::to_string(region * kRegionBlocks), std::to_string(kRegionBlocks)});
  }

  // A RAID5 of the first three drives with a virtual drive, every region written once.
  void MakeGroup() {
    const auto& nvme = road_->machine().nvme;
    ASSERT_EQ(Ctl({"create", "pd", "-q", nvme[0].nqn, nvme[1].nqn, nvme[2].nqn}).size(), 3u);
    ASSERT_EQ(Ctl({"create", "dg", "RAID5", "0-2", "-q"}).value("DgId", -1), 0);
    ASSERT_TRUE(WaitGroupState("OPTIMAL", 120s)) << Group().dump();
    Ctl({"create", "vd", "0"});
    ASSERT_GT(WaitUnit(), kRegions * kRegionBlocks);
    for (uint64_t k = 0; k < kRegions; ++k) {
      const std::string data = Pattern("fill", k * kRegionBlocks, kRegionBlocks);
      ASSERT_TRUE(WriteFlushed(k * kRegionBlocks, data));
      acked_[k] = {data};
    }
  }

  // The writer: region after region written and flushed, and read. A region whose write or flush failed may
  // hold its old or its new bytes; one whose write and flush succeeded holds the new ones.
  void StartWriter() {
    load_.Start([this](uint64_t i) {
      const uint64_t k = i % kRegions;
      const std::string data = Pattern("w" + std::to_string(i), k * kRegionBlocks, kRegionBlocks);
      const bool ok = WriteFlushed(k * kRegionBlocks, data);
      {
        std::lock_guard<std::mutex> l(mu_);
        if (ok) {
          acked_[k] = {data};
        } else {
          acked_[k].push_back(data);
        }
      }
      (void)Read(k);
    });
  }

  // Every region reads back as one of the values it may hold.
  void ExpectRegions(const std::string& when) {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& [k, may] : acked_) {
      RunResult r = Read(k);
      ASSERT_EQ(r.exit_code, 0) << when << ": region " << k << " does not read: " << r.err;
      bool known = false;
      for (const auto& d : may) known = known || r.out == d;
      EXPECT_TRUE(known) << when << ": region " << k << " reads back data it was never given";
    }
  }
  // The pd ids of group 0's members and their states.
  std::map<int, std::string> Members() {
    std::map<int, std::string> out;
    for (const auto& p : Ctl({"list", "pd"})) {
      if (Num(p, "DgId") == 0) out[Num(p, "PdId")] = p.value("State", "");
    }
    return out;
  }

  vorla::e2e::UnitLoad load_;  // the writer
  std::mutex mu_;
  std::map<uint64_t, std::vector<std::string>> acked_;  // REQUIRES: mu_; what each region may hold
};

TEST_F(SharedFailure, EveryMemberFailingTogetherComesBackWithItsData) {
  ASSERT_NO_FATAL_FAILURE(StartRoad("shared_failure", kDriveBytes));
  ASSERT_NO_FATAL_FAILURE(MakeGroup());
  const auto& nvme = road_->machine().nvme;
  StartWriter();
  ASSERT_NO_FATAL_FAILURE(load_.UnderIo(8));

  // Every write to every member fails: one member first, the others a moment later, all under load.
  for (int i = 0; i < 3; ++i) {
    RunResult r = road_->simctl({"fault", "add", "nvme=write", "drive=" + nvme[i].name, "error=640"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    if (i == 0) std::this_thread::sleep_for(150ms);
  }
  ASSERT_TRUE(WaitGroupState("FAILED", 60s)) << Group().dump();
  load_.Stop();
  ASSERT_EQ(road_->simctl({"fault", "clear"}).exit_code, 0);

  // The cause gone: every member declared good, then rescue mode reads what the members hold.
  for (const auto& [id, st] : Members()) {
    if (st == "FAILED") Ctl({"edit", "pd", std::to_string(id), "marker", "good"});
  }
  Ctl({"edit", "dg", "0", "rescue_mode", "on"});
  ASSERT_TRUE(WaitGroupState("RESCUE", 60s)) << Group().dump();
  ASSERT_GT(WaitUnit(), 0u);
  ASSERT_NO_FATAL_FAILURE(ExpectRegions("in rescue mode"));

  // Forced online: the members that held every acknowledged write come back (a member that missed writes
  // is rebuilt from them first, in rescue mode; until then forced online is refused).
  RunResult forced;
  ASSERT_TRUE(vorla::e2e::wait_until(
      [&] {
        forced = road_->ctl({"edit", "dg", "0", "marker", "forced_online"});
        if (forced.exit_code != 0) {
          EXPECT_NE(forced.out.find("has members that are not online"), std::string::npos);
        }
        return forced.exit_code == 0;
      },
      120s))
      << forced.out << forced.err << json(Members()).dump();
  ASSERT_TRUE(WaitGroupState("OPTIMAL", 120s)) << Group().dump() << json(Members()).dump();
  ASSERT_GT(WaitUnit(), 0u);
  ASSERT_NO_FATAL_FAILURE(ExpectRegions("back to OPTIMAL"));
  const std::string after = Pattern("after", 0, kRegionBlocks);
  ASSERT_TRUE(WriteFlushed(0, after)) << "the group takes writes again";
  {
    std::lock_guard<std::mutex> l(mu_);
    acked_[0] = {after};
  }
  ASSERT_NO_FATAL_FAILURE(ExpectRegions("after a new write"));
  EXPECT_EQ(road_->stop_server(), 0) << Log();
}

TEST_F(SharedFailure, RescuedGroupRebuildsItsReturnedMemberAndLeavesRescueMode) {
  ASSERT_NO_FATAL_FAILURE(StartRoad("rescue_return", kDriveBytes));
  ASSERT_NO_FATAL_FAILURE(MakeGroup());
  const auto& nvme = road_->machine().nvme;
  StartWriter();
  ASSERT_NO_FATAL_FAILURE(load_.UnderIo(4));
  ASSERT_EQ(road_->simctl({"unplug", nvme[1].name}).exit_code, 0);
  ASSERT_TRUE(WaitGroupState("DEGRADED", 60s)) << Group().dump();
  ASSERT_NO_FATAL_FAILURE(load_.UnderIo(4));
  load_.Stop();

  // Killed with the member out, the group comes back FAILED; rescue mode serves it.
  road_->signal_server(SIGKILL, 30s);
  ASSERT_TRUE(road_->start_server()) << Log();
  ASSERT_TRUE(WaitGroupState("FAILED", 60s)) << Group().dump();
  Ctl({"edit", "dg", "0", "rescue_mode", "on"});
  ASSERT_TRUE(WaitGroupState("RESCUE", 60s)) << Group().dump();
  ASSERT_GT(WaitUnit(), 0u);
  ASSERT_NO_FATAL_FAILURE(ExpectRegions("in rescue mode"));

  // The member back: it is rebuilt while the group stays in rescue mode, and reads go on.
  ASSERT_EQ(road_->simctl({"plug", nvme[1].name}).exit_code, 0);
  ASSERT_TRUE(vorla::e2e::wait_until(
      [&] {
        auto m = Members();
        return m.size() == 3 && std::all_of(m.begin(), m.end(), [](const auto& e) { return e.second == "ONLINE"; });
      },
      120s))
      << json(Members()).dump() << Group().dump();
  EXPECT_EQ(Group().value("State", ""), "RESCUE");
  ASSERT_NO_FATAL_FAILURE(ExpectRegions("rebuilt in rescue mode"));

  // Forced online ends rescue mode: OPTIMAL and writable again.
  Ctl({"edit", "dg", "0", "marker", "forced_online"});
  ASSERT_TRUE(WaitGroupState("OPTIMAL", 60s)) << Group().dump();
  const std::string after = Pattern("after", 0, kRegionBlocks);
  ASSERT_TRUE(WriteFlushed(0, after)) << "the group takes writes again";
  {
    std::lock_guard<std::mutex> l(mu_);
    acked_[0] = {after};
  }
  ASSERT_NO_FATAL_FAILURE(ExpectRegions("after rescue mode"));
  // A second forced online finds nothing failed.
  RunResult again = road_->ctl({"edit", "dg", "0", "marker", "forced_online"});
  EXPECT_NE(again.out.find("is not in failed state"), std::string::npos) << again.out << again.err;
  EXPECT_EQ(road_->stop_server(), 0) << Log();
}

}  // namespace
