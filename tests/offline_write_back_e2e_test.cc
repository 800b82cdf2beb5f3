// Acknowledged writes across a group that goes offline, with real processes: a group on the simulated
// machine, writers that stamp every block with its address and the write that put it there, a flusher, and
// members lost in a way the group does not survive while the writes run, then brought back. Whatever the
// unit acknowledged must read back once the group serves again, and no flush may report success while
// acknowledged data is not on the members.
#include <algorithm>
#include <atomic>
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
constexpr uint64_t kDriveBytes = 160ull << 20;
constexpr int kWriters = 3;
constexpr uint64_t kWriterBlocks = 512;  // each writer's own area
constexpr uint32_t kMaxRun = 8;

// A block that names the write that put it there and its own address.
std::string Stamp(uint32_t id, uint64_t lba) {
  std::string s(kBlock, '\0');
  for (size_t i = 0; i < kBlock; i += 32) {
    std::string tag = "w" + std::to_string(id) + "@" + std::to_string(lba) + "." + std::to_string(i);
    tag.resize(32, ' ');
    std::memcpy(&s[i], tag.data(), 32);
  }
  return s;
}

// Per block, the writes whose data it may hold: the last acknowledged one and any later failed one.
class Shadow {
 public:
  explicit Shadow(uint64_t blocks) : may_(blocks, std::vector<uint32_t>{0}) {}
  uint32_t next_id() { return ++last_id_; }
  void done(uint32_t id, uint64_t lba, uint32_t n, bool acknowledged) {
    std::lock_guard<std::mutex> l(mu_);
    for (uint64_t b = lba; b < lba + n; ++b) {
      if (acknowledged) {
        may_[b].assign(1, id);
      } else {
        may_[b].push_back(id);
      }
    }
    (acknowledged ? acked_ : failed_) += 1;
  }
  // "" when the block read back at lba is one it may hold.
  std::string judge(uint64_t lba, const char* p) {
    std::lock_guard<std::mutex> l(mu_);
    for (uint32_t id : may_[lba]) {
      if (id == 0 && std::all_of(p, p + kBlock, [](char c) { return c == 0; })) return "";
      if (id != 0 && std::memcmp(p, Stamp(id, lba).data(), kBlock) == 0) return "";
    }
    std::string head(p, p + std::min<size_t>(24, kBlock));
    head.erase(std::find(head.begin(), head.end(), '\0'), head.end());
    return "block " + std::to_string(lba) + " holds \"" + head + "\", may hold w" + std::to_string(may_[lba].back());
  }
  int acked() {
    std::lock_guard<std::mutex> l(mu_);
    return acked_;
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<uint32_t>> may_;
  std::atomic<uint32_t> last_id_{0};
  int acked_ = 0, failed_ = 0;
};

enum class Loss { kPullRaid0Member, kWriteFaultOnRaid0Member, kPullDuringInit };

struct Case {
  const char* name;
  const char* mode;
  int members;
  Loss loss;
};

// The group's initialisation progress as `list dg` shows it ("12.34%"), 0 when there is none.
double Progress(const json& g) {
  try {
    return std::stod(g.value("Progress", std::string("0")));
  } catch (const std::exception&) {
    return 0;
  }
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class OfflineWriteBack : protected vorla::e2e::RoadChecks, public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { StartRoad(std::string("wboff_") + GetParam().name, kDriveBytes); }
  void TearDown() override {
    load_.Stop();
    EndRoad();
  }

  void StartLoad() {
    for (int w = 0; w < kWriters; ++w) {
      load_.Start([this, w, x = 0x9e3779b97f4a7c15ull * static_cast<uint64_t>(w + 1)](uint64_t) mutable {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        const uint32_t n = 1 + static_cast<uint32_t>(x % kMaxRun);
        const uint64_t lba = static_cast<uint64_t>(w) * kWriterBlocks + (x >> 8) % (kWriterBlocks - n);
        const uint32_t id = shadow_.next_id();
        std::string data;
        for (uint32_t i = 0; i < n; ++i) data += Stamp(id, lba + i);
        const bool ok = road_->simctl({"write", "0", "0", std::to_string(lba)}, data).exit_code == 0;
        shadow_.done(id, lba, n, ok);
      });
    }
    load_.Start(
        [this](uint64_t) {
          std::this_thread::sleep_for(150ms);
          // What a flush that succeeds says: everything acknowledged before it is on the members.
          if (road_->simctl({"flush", "0", "0"}).exit_code == 0) ++flushes_ok_;
        },
        false);
  }
  void UnderLoad(int acked) {
    const int start = shadow_.acked();
    ASSERT_TRUE(vorla::e2e::wait_until([&] { return shadow_.acked() >= start + acked; }, 60s)) << "the writers are stuck";
  }
  void ExpectEveryBlock(const std::string& when) {
    int wrong = 0;
    std::string first;
    for (uint64_t lba = 0; lba < kWriters * kWriterBlocks; lba += 256) {
      RunResult r = road_->simctl({"read", "0", "0", std::to_string(lba), "256"});
      ASSERT_EQ(r.exit_code, 0) << when << ": read at " << lba << ": " << r.err;
      ASSERT_EQ(r.out.size(), 256 * kBlock);
      for (uint64_t b = 0; b < 256; ++b) {
        std::string why = shadow_.judge(lba + b, r.out.data() + b * kBlock);
        if (!why.empty() && wrong++ == 0) first = why;
      }
    }
    EXPECT_EQ(wrong, 0) << when << ": blocks that lost acknowledged data, the first: " << first;
  }
  Shadow shadow_{kWriters * kWriterBlocks};
  vorla::e2e::UnitLoad load_;
  std::atomic<int> flushes_ok_{0};
};

TEST_P(OfflineWriteBack, AcknowledgedWritesSurviveTheGroupGoingOfflineAndComingBack) {
  const Case& c = GetParam();
  const auto& nvme = road_->machine().nvme;
  const bool init = c.loss == Loss::kPullDuringInit;
  std::vector<std::string> create{"create", "pd", "-q"};
  for (int i = 0; i < c.members; ++i) create.push_back(nvme[static_cast<size_t>(i)].nqn);
  ASSERT_EQ(Ctl(create).size(), static_cast<size_t>(c.members));
  std::vector<std::string> dg{"create", "dg", c.mode, "0-" + std::to_string(c.members - 1), "-q"};
  if (init) dg.push_back("-b");  // background initialisation: the drive is served meanwhile
  ASSERT_EQ(Ctl(dg).value("DgId", -1), 0);
  ASSERT_TRUE(WaitGroupState(init ? "INIT" : "OPTIMAL", 120s)) << Group().dump();
  Ctl({"create", "vd", "0"});
  ASSERT_GT(WaitUnit(), kWriters * kWriterBlocks);

  StartLoad();
  ASSERT_NO_FATAL_FAILURE(UnderLoad(60));
  const std::string& victim = nvme[1].name;
  if (c.loss != Loss::kWriteFaultOnRaid0Member) {
    if (init) {
      ASSERT_TRUE(vorla::e2e::wait_until([&] { return Progress(Group()) >= 5; }, 120s)) << Group().dump();
      ASSERT_EQ(Group().value("State", ""), "INIT") << "the initialisation ended before the pull";
    }
    ASSERT_EQ(road_->simctl({"unplug", victim}).exit_code, 0);
  } else {
    RunResult f = road_->simctl({"fault", "add", "nvme=write drive=" + victim + " error=640"});
    ASSERT_EQ(f.exit_code, 0) << f.err;
  }
  // A pulled member takes the group OFFLINE; a member that fails writes stays in (the group keeps what it
  // could not write).
  if (c.loss != Loss::kWriteFaultOnRaid0Member) {
    ASSERT_TRUE(WaitGroupState("OFFLINE", 30s)) << Group().dump();
  }
  std::this_thread::sleep_for(3s);
  // Meanwhile a flush of the unit never succeeds: acknowledged data is not on the members.
  const int flushed_before = flushes_ok_.load();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(flushes_ok_.load(), flushed_before) << "a flush succeeded while acknowledged data was not written";
  if (c.loss != Loss::kWriteFaultOnRaid0Member) {
    ASSERT_EQ(road_->simctl({"plug", victim}).exit_code, 0);
    // A member that missed writes comes back through a rebuild; initialisation goes on after it.
    ASSERT_TRUE(WaitGroupState("OPTIMAL", 240s)) << Group().dump();
    ASSERT_GT(WaitUnit(), 0u);
  } else {
    ASSERT_EQ(road_->simctl({"fault", "clear"}).exit_code, 0);
  }
  ASSERT_NO_FATAL_FAILURE(UnderLoad(30));
  load_.Stop();
  EXPECT_TRUE(vorla::e2e::wait_until([&] { return road_->simctl({"flush", "0", "0"}).exit_code == 0; }, 20s))
      << "no flush succeeds after the group serves again";
  ASSERT_NO_FATAL_FAILURE(ExpectEveryBlock("after the group came back"));

  // And after a clean restart, from the members alone.
  EXPECT_EQ(road_->stop_server(), 0) << Log();
  ASSERT_TRUE(road_->start_server()) << Log();
  ASSERT_TRUE(WaitGroupState("OPTIMAL", 60s)) << Group().dump();
  ASSERT_GT(WaitUnit(), 0u);
  ASSERT_NO_FATAL_FAILURE(ExpectEveryBlock("after a restart"));
}

class KeptWriteBack : protected vorla::e2e::RoadChecks, public ::testing::Test {
 protected:
  void SetUp() override { StartRoad("wboff_discard", kDriveBytes); }
  void TearDown() override { EndRoad(); }
};

// Data the unit acknowledged and could not write is given up only when the administrator deletes the
// virtual drive, and that is recorded as an event.
TEST_F(KeptWriteBack, DeletingTheDriveGivesUpItsUnwrittenDataWithAnEvent) {
  const auto& nvme = road_->machine().nvme;
  ASSERT_EQ(Ctl({"create", "pd", "-q", nvme[0].nqn, nvme[1].nqn}).size(), 2u);
  ASSERT_EQ(Ctl({"create", "dg", "RAID0", "0-1", "-q"}).value("DgId", -1), 0);
  ASSERT_TRUE(WaitGroupState("OPTIMAL", 120s)) << Group().dump();
  Ctl({"create", "vd", "0"});
  ASSERT_GT(WaitUnit(), 0u);
  RunResult f = road_->simctl({"fault", "add", "nvme=write drive=" + nvme[1].name + " error=640"});
  ASSERT_EQ(f.exit_code, 0) << f.err;
  std::string data;
  for (uint64_t b = 0; b < 16; ++b) data += Stamp(1, b);
  ASSERT_EQ(road_->simctl({"write", "0", "0", "0"}, data).exit_code, 0);  // acknowledged from the cache
  EXPECT_NE(road_->simctl({"flush", "0", "0"}).exit_code, 0) << "a flush succeeded with data not written";
  Ctl({"delete", "vd", "0", "0"});
  std::vector<uint64_t> types;
  for (const auto& e : Ctl({"list", "event"})) types.push_back(e.value("EventType", 0ull));
  EXPECT_NE(std::find(types.begin(), types.end(), 30008u), types.end()) << "no event of the discarded data";
  EXPECT_NE(road_->server_log().find("DG0: VD0 write-back data that was not written to the members discarded"),
            std::string::npos);
  // A new drive in its place starts clean.
  ASSERT_EQ(road_->simctl({"fault", "clear"}).exit_code, 0);
  Ctl({"create", "vd", "0"});
  ASSERT_GT(WaitUnit(), 0u);
  EXPECT_EQ(road_->simctl({"flush", "0", "0"}).exit_code, 0);
}

INSTANTIATE_TEST_SUITE_P(Losses, OfflineWriteBack,
                         ::testing::Values(Case{"Raid0MemberPulled", "RAID0", 2, Loss::kPullRaid0Member},
                                           Case{"Raid0MemberWriteFault", "RAID0", 2, Loss::kWriteFaultOnRaid0Member},
                                           Case{"Raid5MemberPulledDuringInit", "RAID5", 3, Loss::kPullDuringInit},
                                           Case{"Raid6MemberPulledDuringInit", "RAID6", 5, Loss::kPullDuringInit}),
                         [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

}  // namespace
