// The main road as a person walks it, with real processes: the simulated machine, `vorla_server debug` and
// `vorlactl` build a RAID1, RAID5 or RAID6 array whose data is written and read through the miniport's
// logical unit (`vorla_simctl`), and must survive a pulled member (degraded), its return (rebuild) and a
// server restart; then everything is deleted again, last made first. Exit codes, JSON, events and the
// drives' image files are checked on the way.
#include <algorithm>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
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
constexpr uint64_t kDriveBytes = 192ull << 20;                         // small drives rebuild quickly
constexpr uint64_t kMetaStart = (kDriveBytes & ~4095ull) - (64ull << 20);  // the drives' configuration area

struct Level {
  const char* mode;            // as vorlactl takes it
  size_t members;
  const char* degraded;        // the group's state with one member pulled
  size_t copies;               // how many members hold each data block
  bool parity;                 // a data block's row XORs to zero over the members (RAID5) or all but one (RAID6)
};

void PrintTo(const Level& l, std::ostream* os) { *os << l.mode; }

std::string PrintLevel(const ::testing::TestParamInfo<Level>& p) { return p.param.mode; }

// count blocks whose bytes name the pass, the block and its position in the block.
std::string RoadPattern(char pass, uint64_t lba, size_t count) {
  std::string s(count * kBlock, '\0');
  for (size_t b = 0; b < count; ++b) {
    for (size_t i = 0; i < kBlock; i += 16) {
      const std::string tag = std::string(1, pass) + std::to_string(lba + b) + "." + std::to_string(i) + "         ";
      std::memcpy(&s[b * kBlock + i], tag.data(), 16);
    }
  }
  return s;
}

class RaidRoad : protected vorla::e2e::RoadChecks, public ::testing::TestWithParam<Level> {
 protected:
  void SetUp() override {
    StartRoad(std::string("road_") + GetParam().mode, kDriveBytes);
  }
  void TearDown() override { EndRoad(); }
  std::vector<uint64_t> EventTypes() {
    std::vector<uint64_t> types;
    for (const auto& e : Ctl({"list", "event"})) types.push_back(e.value("EventType", 0ull));
    return types;
  }
  void Write(uint64_t lba, const std::string& data) {
    RunResult r = road_->simctl({"write", "0", "0", std::to_string(lba)}, data);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = road_->simctl({"flush", "0", "0"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // Where the members' images hold each written block: the data lands in the files, as often as the level
  // keeps copies, and with RAID5/RAID6 its row holds parity that XORs it away.
  void ExpectInImages(const std::string& data, const char* when) {
    const Level& lv = GetParam();
    std::vector<std::string> images;
    for (size_t m = 0; m < lv.members; ++m) images.push_back(vorla::e2e::read_bytes(road_->image(m), 0, 16 << 20));
    for (size_t b = 0; b < data.size() / kBlock; ++b) {
      const std::string want = data.substr(b * kBlock, kBlock);
      size_t found = 0;
      for (size_t m = 0; m < images.size(); ++m) {
        for (size_t off = 0; off + kBlock <= images[m].size(); off += kBlock) {
          if (std::memcmp(images[m].data() + off, want.data(), kBlock) != 0) continue;
          ++found;
          if (lv.parity) ExpectRowParity(images, off, b, when);
        }
      }
      ASSERT_EQ(found, lv.copies) << when << ": block " << b << " of the pattern in the member images";
    }
  }
  void ExpectRowParity(const std::vector<std::string>& images, size_t off, size_t b, const char* when) {
    // RAID5: all members XOR to zero. RAID6: all but the Q member do.
    bool zero = false;
    for (size_t skip = 0; skip <= images.size() && !zero; ++skip) {
      if (GetParam().members == 3 && skip != images.size()) continue;  // RAID5 skips nothing
      std::vector<uint8_t> x(kBlock, 0);
      for (size_t m = 0; m < images.size(); ++m) {
        if (m == skip) continue;
        for (size_t i = 0; i < kBlock; ++i) x[i] ^= static_cast<uint8_t>(images[m][off + i]);
      }
      zero = std::all_of(x.begin(), x.end(), [](uint8_t v) { return v == 0; });
    }
    EXPECT_TRUE(zero) << when << ": the parity of block " << b << "'s row at member offset " << off;
  }

};

TEST_P(RaidRoad, DataSurvivesAPulledMemberItsRebuildAndAServerRestart) {
  const Level& lv = GetParam();

  // Physical drives from the first NVMe drives, by NQN.
  std::vector<std::string> args{"create", "pd", "-q"};
  for (size_t m = 0; m < lv.members; ++m) args.push_back(road_->machine().nvme[m].nqn);
  json pds = Ctl(args);
  ASSERT_EQ(pds.size(), lv.members) << pds.dump();
  for (size_t m = 0; m < lv.members; ++m) {
    EXPECT_EQ(pds[m].value("ErrorCode", -1), 0) << pds.dump();
    EXPECT_EQ(pds[m].value("PdId", -1), static_cast<int>(m)) << pds.dump();
    EXPECT_EQ(vorla::e2e::read_bytes(road_->image(m), kMetaStart, 16), std::string("Vorlawerk Magic\0", 16))
        << "the configuration copy on member " << m;
  }

  json dg = Ctl({"create", "dg", lv.mode, "0-" + std::to_string(lv.members - 1), "-q"});
  ASSERT_EQ(dg.value("DgId", -1), 0) << dg.dump();
  ASSERT_TRUE(WaitGroupState("OPTIMAL", 120s)) << Group().dump();
  EXPECT_EQ(Group().value("Mode", ""), lv.mode);

  json vd = Ctl({"create", "vd", "0"});
  EXPECT_EQ(vd.value("DgId", -1), 0);
  EXPECT_EQ(vd.value("VdId", -1), 0);
  const uint64_t blocks = WaitUnit();
  ASSERT_GT(blocks, 1024u) << "the miniport presents no unit for DG0/VD0";
  EXPECT_EQ(Group().value("VdNum", -1), 1);

  // Written through the unit: at its start, and across the last rows.
  const std::string first = RoadPattern('a', 0, 192);
  const std::string last = RoadPattern('z', blocks - 64, 64);
  ASSERT_NO_FATAL_FAILURE(Write(0, first));
  ASSERT_NO_FATAL_FAILURE(Write(blocks - 64, last));
  ASSERT_EQ(road_->simctl({"stats", "--reset"}).exit_code, 0);
  ASSERT_NO_FATAL_FAILURE(ExpectData(0, first, "read back"));
  ASSERT_NO_FATAL_FAILURE(ExpectData(blocks - 64, last, "read back"));
  // The reads ran over the parity between a member's data blocks without moving it: the drives (they take
  // SGL Bit Buckets) read it and discarded it.
  uint64_t discarded = 0;
  for (const auto& d : road_->simctl({"stats", "--json"}).json().value("drives", json::array())) {
    discarded += d.value("blocks_discarded", uint64_t{0});
  }
  if (lv.parity) {
    EXPECT_GT(discarded, 0u);
  }
  ASSERT_NO_FATAL_FAILURE(ExpectInImages(first, "written"));

  // A member pulled: the group degrades and still returns the data; it also takes new data.
  const std::string pulled = road_->machine().nvme[1].name;
  ASSERT_EQ(road_->simctl({"unplug", pulled}).exit_code, 0);
  ASSERT_TRUE(WaitGroupState(lv.degraded, 60s)) << Group().dump();
  ASSERT_NO_FATAL_FAILURE(ExpectData(0, first, "degraded"));
  ASSERT_NO_FATAL_FAILURE(ExpectData(blocks - 64, last, "degraded"));
  const std::string second = RoadPattern('d', 512, 96);
  ASSERT_NO_FATAL_FAILURE(Write(512, second));
  ASSERT_NO_FATAL_FAILURE(ExpectData(512, second, "written degraded"));

  // The member back: rebuilt, with the blocks written while it was away.
  ASSERT_EQ(road_->simctl({"plug", pulled}).exit_code, 0);
  ASSERT_TRUE(WaitGroupState("OPTIMAL", 240s)) << Group().dump();
  ASSERT_NO_FATAL_FAILURE(ExpectData(0, first, "rebuilt"));
  ASSERT_NO_FATAL_FAILURE(ExpectData(512, second, "rebuilt"));
  ASSERT_NO_FATAL_FAILURE(ExpectInImages(second, "rebuilt"));

  // The server stopped and started: the group, its unit and the data come back.
  ASSERT_EQ(road_->stop_server(), 0) << Log();
  ASSERT_TRUE(road_->start_server()) << Log();
  ASSERT_TRUE(WaitGroupState("OPTIMAL", 60s)) << Group().dump();
  EXPECT_EQ(Group().value("VdNum", -1), 1);
  ASSERT_EQ(WaitUnit(), blocks);
  ASSERT_NO_FATAL_FAILURE(ExpectData(0, first, "restarted"));
  ASSERT_NO_FATAL_FAILURE(ExpectData(512, second, "restarted"));
  ASSERT_NO_FATAL_FAILURE(ExpectData(blocks - 64, last, "restarted"));

  // Everything deleted, last made first.
  json del = Ctl({"delete", "vd", "0", "0"});
  EXPECT_EQ(del["SuccessfulVdIds"], json::array({0})) << del.dump();
  EXPECT_TRUE(vorla::e2e::wait_until(
      [&] { return road_->simctl({"lun", "list", "--json"}).json().value("luns", json::array()).empty(); }, 30s));
  del = Ctl({"delete", "dg", "0"});
  EXPECT_EQ(del["SuccessfulDgIds"], json::array({0})) << del.dump();
  json ids = json::array();
  args = {"delete", "pd"};
  for (size_t m = 0; m < lv.members; ++m) {
    args.push_back(std::to_string(m));
    ids.push_back(m);
  }
  del = Ctl(args);
  EXPECT_EQ(del["SuccessfulPdIds"], ids) << del.dump();
  EXPECT_TRUE(Ctl({"list", "pd"}).empty());
  for (size_t m = 0; m < lv.members; ++m) {
    EXPECT_EQ(vorla::e2e::read_bytes(road_->image(m), kMetaStart, 32768), std::string(32768, '\0'))
        << "the configuration copy of member " << m << " is wiped";
  }

  // The events tell the story in order: drives and array made, degraded, optimal again after the
  // rebuild, then deleted last made first.
  const std::vector<uint64_t> types = EventTypes();
  const uint64_t degraded_event = lv.members == 4 ? 20004 : 20002;
  size_t pos = 0;
  for (uint64_t want : std::vector<uint64_t>{10007, 20009, 30002, degraded_event, 20005, 30003, 20010, 10008}) {
    auto it = std::find(types.begin() + static_cast<long>(pos), types.end(), want);
    ASSERT_NE(it, types.end()) << "event " << want << " after position " << pos << " of " << json(types).dump();
    pos = static_cast<size_t>(it - types.begin());
  }
  EXPECT_EQ(std::count(types.begin(), types.end(), 10007u), static_cast<long>(lv.members));
  EXPECT_EQ(std::count(types.begin(), types.end(), 10008u), static_cast<long>(lv.members));

  EXPECT_EQ(road_->stop_server(), 0);
}

INSTANTIATE_TEST_SUITE_P(Levels, RaidRoad,
                         ::testing::Values(Level{"RAID1", 2, "DEGRADED", 2, false},
                                           Level{"RAID5", 3, "DEGRADED", 1, true},
                                           Level{"RAID6", 4, "PARTIALLY_DEGRADED", 1, true}),
                         PrintLevel);

}  // namespace
