// A member drive that turns slow (2 s for every command) for longer than the host waits for a request,
// while the kernels run and a RAID5 or RAID6 virtual drive is under write, flush and read load. With
// redundancy left, every host request completes from the other members well inside the host's time-out
// and reads back right; the slow member is given up (MISSING, with its event) before the host would give
// up a request; once the drive answers normally again it comes back by itself through a rebuild, without
// being pulled and plugged back.
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sim/storport/storport_sim.h"
#include "testing/e2e/fixture.h"
#include "testing/e2e/road.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vorla::e2e::RunResult;

constexpr uint64_t kBlock = 4096;
constexpr uint64_t kDriveBytes = 192ull << 20;
constexpr uint64_t kRegionBlocks = 16;
constexpr uint64_t kRegions = 8;
constexpr uint64_t kRegionStart = 1024;
constexpr int kSlowMs = 2000;                  // per command, as a drive in trouble answers
constexpr auto kSlowFor = 45s;                 // longer than the host's request time-out
constexpr uint64_t kEventPdMissing = 10003;    // ox.raid.pd.state_missing

struct Level {
  const char* mode;
  size_t members;
};
void PrintTo(const Level& l, std::ostream* os) { *os << l.mode; }

class SlowMember : protected vorla::e2e::RoadChecks, public ::testing::TestWithParam<Level> {
 protected:
  void SetUp() override { StartRoad(std::string("slow_") + GetParam().mode, kDriveBytes); }
  void TearDown() override {
    load_.Stop();
    EndRoad();
  }

  std::string PdState(int pd) {
    for (const auto& p : Ctl({"list", "pd"})) {
      if (p.value("PdId", -1) == pd) return p.value("State", "");
    }
    return "";
  }
  size_t EventCount(uint64_t type) {
    size_t n = 0;
    for (const auto& e : Ctl({"list", "event"})) n += e.value("EventType", 0ull) == type ? 1 : 0;
    return n;
  }

  // One request of the load: its exit code and how long it took.
  bool Timed(const std::vector<std::string>& args, const std::string& in, std::string* out) {
    const auto t0 = std::chrono::steady_clock::now();
    RunResult r = road_->simctl(args, in);
    const auto took = std::chrono::steady_clock::now() - t0;
    std::lock_guard<std::mutex> l(mu_);
    if (took > longest_) longest_ = took;
    if (r.exit_code != 0) {
      ++failed_;
      failures_ += args[0] + " " + (args.size() > 3 ? args[3] : "") + ": " + r.err + "\n";
      return false;
    }
    if (out) *out = r.out;
    return true;
  }
  // Writers on separate regions, each writing a new pattern, flushing, and reading it back.
  void StartLoad() {
    for (uint64_t k = 0; k < kRegions; ++k) {
      load_.Start([this, k](uint64_t i) {
        const uint64_t lba = kRegionStart + k * kRegionBlocks;
        const std::string data = Pattern("w" + std::to_string(k) + "." + std::to_string(i), lba, kRegionBlocks);
        bool ok = Timed({"write", "0", "0", std::to_string(lba)}, data, nullptr) &&
                  Timed({"flush", "0", "0"}, "", nullptr);
        {
          std::lock_guard<std::mutex> l(mu_);
          if (ok) {
            written_[k] = data;
          } else {
            written_.erase(k);
          }
        }
        std::string got;
        if (ok && Timed({"read", "0", "0", std::to_string(lba), std::to_string(kRegionBlocks)}, "", &got) &&
            got != data) {
          std::lock_guard<std::mutex> l(mu_);
          ++wrong_;
        }
      });
    }
  }

  vorla::e2e::UnitLoad load_;
  std::mutex mu_;
  std::map<uint64_t, std::string> written_;          // REQUIRES: mu_
  int failed_ = 0, wrong_ = 0;                        // REQUIRES: mu_
  std::string failures_;                              // REQUIRES: mu_
  std::chrono::steady_clock::duration longest_{};     // REQUIRES: mu_
};

TEST_P(SlowMember, HostIoCompletesFromTheOthersAndTheMemberComesBackByRebuild) {
  const Level& lv = GetParam();
  const auto& nvme = road_->machine().nvme;
  std::vector<std::string> args{"create", "pd", "-q"};
  for (size_t m = 0; m < lv.members; ++m) args.push_back(nvme[m].nqn);
  ASSERT_EQ(Ctl(args).size(), lv.members);
  ASSERT_EQ(Ctl({"create", "dg", lv.mode, "0-" + std::to_string(lv.members - 1), "-q"}).value("DgId", -1), 0);
  ASSERT_TRUE(WaitGroupState("OPTIMAL", 120s)) << Group().dump();
  Ctl({"create", "vd", "0"});
  ASSERT_GT(WaitUnit(), kRegionStart + kRegions * kRegionBlocks);
  const std::string before = Pattern("before", 0, 256);
  ASSERT_EQ(road_->simctl({"write", "0", "0", "0"}, before).exit_code, 0);
  ASSERT_EQ(road_->simctl({"flush", "0", "0"}).exit_code, 0);
  const size_t missing_events = EventCount(kEventPdMissing);

  StartLoad();
  ASSERT_NO_FATAL_FAILURE(load_.UnderIo(16));
  const auto slowed = std::chrono::steady_clock::now();
  ASSERT_EQ(road_->simctl({"slow", nvme[1].name, std::to_string(kSlowMs)}).exit_code, 0);
  // The member is given up while the drive is still slow, before a request could have timed out.
  const auto host_timeout = std::chrono::milliseconds(vorla::sim::StorportConfig{}.request_timeout_ms);
  ASSERT_TRUE(vorla::e2e::wait_until([&] { return PdState(1) == "MISSING"; }, 40s)) << PdState(1);
  EXPECT_LT(std::chrono::steady_clock::now() - slowed, host_timeout) << "the slow member was given up too late";
  EXPECT_GT(EventCount(kEventPdMissing), missing_events) << "no event for the member given up";
  std::this_thread::sleep_until(slowed + kSlowFor);
  ASSERT_NO_FATAL_FAILURE(load_.UnderIo(8));
  ASSERT_EQ(road_->simctl({"slow", nvme[1].name, "0"}).exit_code, 0);

  // Fast again: back through the rebuild, by itself.
  EXPECT_TRUE(vorla::e2e::wait_until(
      [&] {
        const std::string s = PdState(1);
        return s == "REBUILD" || s == "ONLINE";
      },
      60s))
      << PdState(1);
  ASSERT_TRUE(WaitGroupState("OPTIMAL", 240s)) << Group().dump();
  EXPECT_EQ(PdState(1), "ONLINE");
  ASSERT_NO_FATAL_FAILURE(load_.UnderIo(8));
  load_.Stop();

  {
    std::lock_guard<std::mutex> l(mu_);
    EXPECT_EQ(failed_, 0) << "host requests failed:\n" << failures_;
    EXPECT_EQ(wrong_, 0) << "reads returned other data than was written";
    // Well inside the host's time-out: the slow member is given up after 8 s at most, so half of it is far
    // from the normal worst case and still tells a request that waited for the member's own time-out.
    EXPECT_LT(longest_, host_timeout / 2) << "a host request took "
                                              << std::chrono::duration_cast<std::chrono::milliseconds>(longest_).count()
                                              << " ms";
  }
  RunResult r = road_->simctl({"read", "0", "0", "0", "256"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out == before) << "data written before the member turned slow";
  std::map<uint64_t, std::string> written;
  {
    std::lock_guard<std::mutex> l(mu_);
    written = written_;
  }
  for (const auto& [k, data] : written) {
    const uint64_t lba = kRegionStart + k * kRegionBlocks;
    r = road_->simctl({"read", "0", "0", std::to_string(lba), std::to_string(kRegionBlocks)});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out == data) << "region " << k;
  }
  // The rebuilt member holds its share: with member 0 pulled, reads reconstruct through the returned one.
  ASSERT_EQ(road_->simctl({"unplug", nvme[0].name}).exit_code, 0);
  ASSERT_TRUE(WaitGroupState(lv.members == 3 ? "DEGRADED" : "PARTIALLY_DEGRADED", 60s)) << Group().dump();
  r = road_->simctl({"read", "0", "0", "0", "256"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out == before) << "data read through the rebuilt member";
  EXPECT_EQ(road_->stop_server(), 0) << Log();
}

INSTANTIATE_TEST_SUITE_P(Levels, SlowMember, ::testing::Values(Level{"RAID5", 3}, Level{"RAID6", 4}),
                         [](const ::testing::TestParamInfo<Level>& p) { return std::string(p.param.mode); });

}  // namespace
