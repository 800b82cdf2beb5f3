// An unrecoverable read error on a surviving member while a parity group rebuilds with no redundancy left,
// with real processes and the kernels running: a RAID5 of three (one member pulled) and a RAID6 of four (two
// members pulled together) rebuild onto hot spares while the machine answers reads of a range of nvme0 with
// an unrecovered read error. The group must stay in service with nvme0 in it; only the rows that need an
// unreadable block are lost: a read of one of their blocks that cannot be reconstructed fails, every other
// block reads back as written, and nothing reads back wrong. An event names the virtual drive and its
// lost blocks. Once the error clears, the rebuild writes those rows too and the group becomes OPTIMAL with
// every block as written.
#include <algorithm>
#include <chrono>
#include <set>
#include <sstream>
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
constexpr uint64_t kDriveBytes = 96ull << 20;
constexpr uint64_t kWritten = 1024;  // the unit's blocks written before the error
// The member rows (4 KiB member blocks) whose nvme0 block cannot be read.
constexpr uint64_t kLostRowFirst = 128, kLostRowEnd = 144;

struct Case {
  const char* name;
  const char* level;
  std::vector<int> members;  // nvme indexes
  std::vector<int> pulled;   // members pulled together; hot spares take their places
  std::vector<int> spares;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Whether vorla_simctl's failure text ("..., sense 70 00 03 ...") shows a medium error (sense key 3) with an
// unrecovered read error (ASC 0x11).
bool MediumError(const std::string& err) {
  const size_t at = err.find("sense ");
  if (at == std::string::npos) return false;
  std::istringstream in(err.substr(at + 6));
  std::vector<std::string> bytes;
  for (std::string b; bytes.size() < 13 && in >> b;) bytes.push_back(b);
  return bytes.size() == 13 && bytes[2] == "03" && bytes[12] == "11";
}

class MediumErrorRebuild : protected vorla::e2e::RoadChecks, public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { StartRoad(std::string("medium_") + GetParam().name, kDriveBytes); }
  void TearDown() override { EndRoad(); }

  json Pd(int id) {
    for (const auto& p : Ctl({"list", "pd"})) {
      if (p.value("PdId", -1) == id) return p;
    }
    return json();
  }
  std::vector<std::string> EventMessages(uint64_t type) {
    std::vector<std::string> out;
    for (const auto& e : Ctl({"list", "event"})) {
      if (e.value("EventType", 0ull) == type) out.push_back(e.value("Message", std::string()));
    }
    return out;
  }
  // Reads blocks [lba, lba + n) of the written ones: those that fail to *failed (a read that fails is read
  // again in eighths, down to single blocks); a block that reads back other than written is a test failure.
  void Read(const std::string& data, uint64_t lba, uint64_t n, std::set<uint64_t>* failed) {
    RunResult r = road_->simctl({"read", "0", "0", std::to_string(lba), std::to_string(n)});
    if (r.exit_code != 0 && n > 1) {
      for (uint64_t at = lba; at < lba + n; at += std::max<uint64_t>(n / 8, 1)) Read(data, at, std::max<uint64_t>(n / 8, 1), failed);
      return;
    }
    if (r.exit_code != 0) {
      failed->insert(lba);
      EXPECT_TRUE(MediumError(r.err)) << "block " << lba << ": " << r.err;
      return;
    }
    ASSERT_EQ(r.out.size(), n * kBlock);
    for (uint64_t i = 0; i < n; ++i) {
      EXPECT_EQ(r.out.compare(i * kBlock, kBlock, data, (lba + i) * kBlock, kBlock), 0)
          << "block " << lba + i << " reads back other than written";
    }
  }
  void ReadAll(const std::string& data, std::set<uint64_t>* failed) {
    for (uint64_t lba = 0; lba < kWritten; lba += 64) ASSERT_NO_FATAL_FAILURE(Read(data, lba, 64, failed));
  }
};

TEST_P(MediumErrorRebuild, ReadErrorDuringRebuildCostsOnlyTheRowsItHitsAndTheRebuildFinishesOnceItClears) {
  const Case& c = GetParam();
  const auto& nvme = road_->machine().nvme;
  std::vector<std::string> create{"create", "pd", "-q"};
  for (int m : c.members) create.push_back(nvme[m].nqn);
  for (int s : c.spares) create.push_back(nvme[s].nqn);
  ASSERT_EQ(Ctl(create).size(), c.members.size() + c.spares.size());
  ASSERT_EQ(Ctl({"create", "dg", c.level, "0-" + std::to_string(c.members.size() - 1), "-q"}).value("DgId", -1), 0);
  ASSERT_TRUE(WaitGroupState("OPTIMAL", 180s)) << Group().dump();
  for (size_t k = 0; k < c.spares.size(); ++k) {
    Ctl({"edit", "pd", std::to_string(c.members.size() + k), "hotspare", "global"});
  }
  Ctl({"create", "vd", "0"});
  ASSERT_GE(WaitUnit(), kWritten);
  const std::string data = Pattern("before", 0, kWritten);
  for (uint64_t lba = 0; lba < kWritten; lba += 256) {
    ASSERT_TRUE(WriteFlushed(lba, data.substr(lba * kBlock, 256 * kBlock)));
  }

  // nvme0 (PD0) answers reads of its blocks of the lost rows with an unrecovered read error.
  const uint64_t bs = nvme[0].block_size;
  const std::string rule = "nvme=read drive=" + nvme[0].name + " lba=" + std::to_string(kLostRowFirst * kBlock / bs) +
                           "-" + std::to_string(kLostRowEnd * kBlock / bs - 1) + " error=641 dnr";
  ASSERT_EQ(road_->simctl({"fault", "add", rule}).exit_code, 0);
  std::vector<std::thread> pulls;
  for (int m : c.pulled) pulls.emplace_back([&, m] { EXPECT_EQ(road_->simctl({"unplug", nvme[m].name}).exit_code, 0); });
  for (auto& t : pulls) t.join();

  // The spares rebuild; the rows that need nvme0's unreadable blocks stay open and are reported.
  ASSERT_TRUE(vorla::e2e::wait_until([&] { return !EventMessages(30009).empty(); }, 120s))
      << "no event of the rows the rebuild cannot write\n" << Group().dump();
  EXPECT_EQ(Group().value("State", ""), "RECOVERY") << Group().dump();
  EXPECT_EQ(Pd(0).value("State", ""), "ONLINE") << "the member with the read error left the group";
  // The first virtual drive starts after the group's head stripe: member row r holds its blocks
  // [(r - 1) d, r d).
  const uint64_t d = c.members.size() - (std::string(c.level) == "RAID6" ? 2 : 1);
  const uint64_t lost_first = (kLostRowFirst - 1) * d, lost_end = (kLostRowEnd - 1) * d;
  const std::string range = std::to_string(lost_first) + "~" + std::to_string(lost_end - 1);
  const auto unreadable = EventMessages(30009);
  EXPECT_EQ(unreadable.size(), 1u);
  EXPECT_NE(unreadable.front().find("Virtual Drive 0 of Drive Group 0 cannot be read at: Virtual Drive block range: " + range),
            std::string::npos)
      << unreadable.front();

  std::set<uint64_t> failed;
  ASSERT_NO_FATAL_FAILURE(ReadAll(data, &failed));
  // Every row lost has a block on nvme0 or a rebuilding member that nothing else can give back.
  EXPECT_GE(failed.size(), kLostRowEnd - kLostRowFirst);
  for (uint64_t b : failed) EXPECT_TRUE(b >= lost_first && b < lost_end) << "block " << b << " of a row not lost fails";
  EXPECT_EQ(Group().value("State", ""), "RECOVERY") << Group().dump();

  // The error clears: the rebuild writes the open rows and ends.
  ASSERT_EQ(road_->simctl({"fault", "clear"}).exit_code, 0);
  ASSERT_TRUE(WaitGroupState("OPTIMAL", 120s)) << Group().dump();
  failed.clear();
  ASSERT_NO_FATAL_FAILURE(ReadAll(data, &failed));
  EXPECT_TRUE(failed.empty()) << failed.size() << " blocks still fail, the first " << *failed.begin();
  const auto again = EventMessages(30010);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again.front().find("block range: " + range), std::string::npos) << again.front();
}

INSTANTIATE_TEST_SUITE_P(Levels, MediumErrorRebuild,
                         ::testing::Values(Case{"Raid5OneMemberPulled", "RAID5", {0, 1, 2}, {1}, {3}},
                                           Case{"Raid6TwoMembersPulled", "RAID6", {0, 1, 2, 3}, {1, 2}, {4, 5}}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
