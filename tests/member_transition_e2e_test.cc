// Members leaving and coming back while the kernels run and a virtual drive is under I/O, with real
// processes: a RAID5 of three on the simulated machine, a writer that keeps writing and reading the unit,
// and one member taken out and brought back in each of the ways an administrator or the hardware does it
// (offline/online and bad/good markers, replacement of an offline member, a hot spare taking over, a pulled
// and re-plugged drive). The server must live through it, the group must rebuild to OPTIMAL and every
// block written before and during the change must read back, with the parity of its row in the images.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <iostream>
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
using vorla::e2e::Road;
using vorla::e2e::RunResult;

constexpr uint64_t kBlock = 4096;
constexpr uint64_t kDriveBytes = 192ull << 20;
// Short drive queues: the kernels' completion queues wrap many times while the writer runs, so a queue
// that is reset under them (zeroed entries) looks like fresh completions half of the time.
constexpr uint32_t kQueueEntries = 256;  // the least the server takes
constexpr uint64_t kRegionBlocks = 64;  // the writer's unit of work
constexpr uint64_t kRegions = 8;
constexpr uint64_t kRegionStart = 1024;  // the writer's area, past the data written before

// How the member PD1 leaves and comes back.
enum class Way { kMarkerOffline, kMarkerBad, kReplaceOffline, kHotSpare, kUnplug };

struct Case {
  const char* name;
  Way way;
  int member_after;  // the NVMe drive that holds member 1 at the end
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class MemberTransition : protected vorla::e2e::RoadChecks, public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    StartRoad(std::string("members_") + GetParam().name, kDriveBytes, [](vorla::sim::MachineConfig& m) {
      for (auto& c : m.nvme) c.mqes = kQueueEntries - 1;
    });
  }
  void TearDown() override {
    load_.Stop();
    EndRoad();
  }

  // The writer: region after region, a new pattern written and flushed, then read; what each region last
  // took is kept for the check at the end (a region whose write failed holds old or new bytes).
  void StartWriter() {
    load_.Start([this](uint64_t i) {
      const uint64_t k = i % kRegions;
      const uint64_t lba = kRegionStart + k * kRegionBlocks;
      const std::string data = Pattern("w" + std::to_string(i), lba, kRegionBlocks);
      const bool ok = WriteFlushed(lba, data);
      {
        std::lock_guard<std::mutex> l(mu_);
        if (ok) {
          written_[k] = data;
        } else {
          written_.erase(k);
          ++failed_;
        }
      }
      RunResult r = road_->simctl({"read", "0", "0", std::to_string(lba), std::to_string(kRegionBlocks)});
      if (r.exit_code != 0) {
        std::lock_guard<std::mutex> l(mu_);
        ++failed_;
      }
    });
  }

  // Every pattern block lies once among the member images, and its row XORs to zero (RAID5).
  void ExpectInImages(const std::vector<int>& members, const std::string& data, const std::string& what) {
    std::vector<std::string> images;
    for (int m : members) images.push_back(vorla::e2e::read_bytes(road_->image(static_cast<size_t>(m)), 0, 16 << 20));
    for (size_t b = 0; b < data.size() / kBlock; ++b) {
      const char* want = data.data() + b * kBlock;
      size_t found = 0;
      for (const auto& img : images) {
        for (size_t off = 0; off + kBlock <= img.size(); off += kBlock) {
          if (std::memcmp(img.data() + off, want, kBlock) != 0) continue;
          ++found;
          std::vector<uint8_t> x(kBlock, 0);
          for (const auto& other : images)
            for (size_t i = 0; i < kBlock; ++i) x[i] ^= static_cast<uint8_t>(other[off + i]);
          EXPECT_TRUE(std::all_of(x.begin(), x.end(), [](uint8_t v) { return v == 0; }))
              << what << ": the parity of block " << b << "'s row at member offset " << off;
        }
      }
      ASSERT_EQ(found, 1u) << what << ": block " << b << " of the pattern in the member images";
    }
  }

  vorla::e2e::UnitLoad load_;  // the writer
  std::mutex mu_;
  std::map<uint64_t, std::string> written_;  // REQUIRES: mu_
  int failed_ = 0;                           // REQUIRES: mu_
};

TEST_P(MemberTransition, MemberLeavesAndReturnsUnderIoAndTheGroupRebuildsWithItsData) {
  const Case& c = GetParam();
  const auto& nvme = road_->machine().nvme;
  json pds = Ctl({"create", "pd", "-q", nvme[0].nqn, nvme[1].nqn, nvme[2].nqn});
  ASSERT_EQ(pds.size(), 3u) << pds.dump();
  ASSERT_EQ(Ctl({"create", "dg", "RAID5", "0-2", "-q"}).value("DgId", -1), 0);
  ASSERT_TRUE(WaitGroupState("OPTIMAL", 120s)) << Group().dump();
  if (c.way == Way::kHotSpare) {
    ASSERT_EQ(Ctl({"create", "pd", "-q", nvme[3].nqn}).size(), 1u);
    Ctl({"edit", "pd", "3", "hotspare", "global"});
  }
  Ctl({"create", "vd", "0"});
  ASSERT_GT(WaitUnit(), kRegionStart + kRegions * kRegionBlocks) << "the miniport presents no unit for DG0/VD0";

  const std::string before = Pattern("before", 0, 192);
  ASSERT_TRUE(WriteFlushed(0, before));
  StartWriter();
  ASSERT_NO_FATAL_FAILURE(load_.UnderIo(24));

  // Out.
  if (c.way == Way::kUnplug) {
    ASSERT_EQ(road_->simctl({"unplug", nvme[1].name}).exit_code, 0);
  } else {
    Ctl({"edit", "pd", "1", "marker", c.way == Way::kMarkerBad ? "bad" : "offline"});
  }
  if (c.way != Way::kHotSpare) {
    ASSERT_TRUE(WaitGroupState("DEGRADED", 60s)) << Group().dump();
    ASSERT_NO_FATAL_FAILURE(load_.UnderIo(2));
  }

  // Back (a hot spare took the member's place by itself).
  switch (c.way) {
    case Way::kMarkerOffline:
      Ctl({"edit", "pd", "1", "marker", "online"});
      break;
    case Way::kMarkerBad:
      Ctl({"edit", "pd", "1", "marker", "good"});
      break;
    case Way::kReplaceOffline:
      Ctl({"replace", "pd", "1", nvme[3].nqn});
      break;
    case Way::kUnplug:
      ASSERT_EQ(road_->simctl({"plug", nvme[1].name}).exit_code, 0);
      break;
    case Way::kHotSpare:
      break;
  }
  ASSERT_NO_FATAL_FAILURE(load_.UnderIo(2));
  ASSERT_TRUE(WaitGroupState("OPTIMAL", 240s)) << Group().dump();
  ASSERT_NO_FATAL_FAILURE(load_.UnderIo(2));
  load_.Stop();

  // The data: what was written before, and what each region of the writer last took.
  ASSERT_NO_FATAL_FAILURE(ExpectData(0, before, "written before"));
  std::map<uint64_t, std::string> written;
  {
    std::lock_guard<std::mutex> l(mu_);
    written = written_;
    EXPECT_EQ(failed_, 0) << "writes or reads of the unit failed while the member came and went";
  }
  EXPECT_EQ(written.size(), kRegions);
  for (const auto& [k, data] : written) {
    ASSERT_NO_FATAL_FAILURE(
        ExpectData(kRegionStart + k * kRegionBlocks, data, "written under I/O, region " + std::to_string(k)));
  }
  const std::vector<int> members{0, c.member_after, 2};
  ASSERT_NO_FATAL_FAILURE(ExpectInImages(members, before, "written before"));
  for (const auto& [k, data] : written) ASSERT_NO_FATAL_FAILURE(ExpectInImages(members, data, "written under I/O"));

  EXPECT_EQ(road_->stop_server(), 0) << Log();
}

INSTANTIATE_TEST_SUITE_P(Ways, MemberTransition,
                         ::testing::Values(Case{"MarkerOfflineOnline", Way::kMarkerOffline, 1},
                                           Case{"MarkerBadGood", Way::kMarkerBad, 1},
                                           Case{"ReplaceOfflineMember", Way::kReplaceOffline, 3},
                                           Case{"HotSpareTakesOver", Way::kHotSpare, 3},
                                           Case{"UnplugPlug", Way::kUnplug, 1}),
                         [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

}  // namespace
