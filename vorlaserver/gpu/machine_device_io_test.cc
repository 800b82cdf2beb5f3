// What the kernels ask of the drives, counted by the emulated controllers on the simulated machine with the
// kernels running: a write of whole rows only writes, data and redundancy once; a small write reads and
// writes no more than its parity needs (mirrors: one write per copy); a read of a group with a member out
// reads each block the level's math needs once; a rebuild reads each row's blocks its math needs once and
// writes the new member's block once. The counters are also checked to start again on a reset without
// touching the drive's health log.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>

#include <nlohmann/json.hpp>

#include "sim/nvme/nvme_controller.h"
#include "testing/gpu/machine_rig.h"
#include "vorlaserver/gpu/kernel_state.h"

namespace vorla::gpu {
namespace {

using namespace testing;  // the rig: MachineRig, RigGroup, RigOptions, random_blocks

constexpr uint64_t kBlock = 4096;

struct IoCase {
  const char* name;
  uint8_t mode;
  unsigned members;
  unsigned data;         // data blocks of a row (mirrors: of one copy of a row)
  unsigned small_reads;  // a 4 KiB write's reads at most (read-modify-write of its parity)
  unsigned small_writes;  // and its writes: the block and its parity or copies
  unsigned need;         // blocks read to rebuild one member block
};

const IoCase kIoCases[] = {
    {"Raid1x2", kRaid1, 2, 1, 0, 2, 1},
    {"Raid10x4", kRaid10, 4, 2, 0, 2, 1},
    {"Raid5x4", kRaid5, 4, 3, 2, 2, 3},
    {"Raid6x4", kRaid6, 4, 2, 3, 3, 2},
    {"Raid6x5", kRaid6, 5, 3, 3, 3, 3},
};

// Member blocks (4 KiB) a drive read and wrote since the last look; the counters start again.
struct Moved {
  uint64_t read = 0, written = 0;
};
Moved take(MachineRig& rig, int drive) {
  const sim::NvmeStats s = rig.machine().nvme(rig.drive_name(drive))->counters(true);
  return {s.bytes_read / kBlock, s.bytes_written / kBlock};
}
Moved take_all(MachineRig& rig, const std::vector<int>& drives) {
  Moved sum;
  for (int d : drives) {
    const Moved m = take(rig, d);
    sum.read += m.read;
    sum.written += m.written;
  }
  return sum;
}

class MachineDeviceIo : public ::testing::TestWithParam<IoCase> {};

TEST_P(MachineDeviceIo, MembersMoveWhatTheLevelNeedsOnce) {
  const IoCase& c = GetParam();
  RigOptions o;
  o.block_sizes.assign(c.members + 1, 4096);  // the last drive: the replacement
  o.block_sizes[0] = 512;
  MachineRig rig(o);
  ASSERT_TRUE(rig.ok()) << rig.error();
  RigGroup g;
  g.mode = c.mode;
  for (unsigned i = 0; i < c.members; ++i) g.drives.push_back(static_cast<int>(i));
  const uint64_t rows = 48;
  g.block_num = c.data * rows;
  rig.publish(0, g);
  ASSERT_TRUE(rig.kick());
  std::vector<int> all = g.drives;
  all.push_back(static_cast<int>(c.members));
  take_all(rig, all);

  // Whole rows, four rows a request: written once, nothing read.
  std::vector<uint8_t> shadow = random_blocks(g.block_num, 7);
  const uint64_t per = 4 * c.data;
  for (uint64_t b = 0; b < g.block_num; b += per) {
    std::vector<uint8_t> part(shadow.begin() + static_cast<long>(b * kBlock),
                              shadow.begin() + static_cast<long>((b + per) * kBlock));
    ASSERT_EQ(rig.write(0, b, part, 1 + static_cast<int>(b % 3)), 0) << "write at " << b;
  }
  Moved m = take_all(rig, all);
  EXPECT_EQ(m.read, 0u) << "full-row writes";
  EXPECT_EQ(m.written, rows * c.members) << "full-row writes";

  // Single blocks at scattered places, one at a time.
  std::mt19937 rng(8);
  const int small = 24;
  for (int i = 0; i < small; ++i) {
    const uint64_t slba = rng() % g.block_num;
    std::vector<uint8_t> data = random_blocks(1, rng());
    ASSERT_EQ(rig.write(0, slba, data, 1 + i % 3), 0);
    std::memcpy(&shadow[slba * kBlock], data.data(), kBlock);
  }
  m = take_all(rig, all);
  EXPECT_EQ(m.written, small * uint64_t{c.small_writes}) << "4 KiB writes";
  EXPECT_LE(m.read, small * uint64_t{c.small_reads}) << "4 KiB writes";

  // Member 1 out: the whole group read in whole rows reads each block its math needs once: per row, the
  // other members' blocks (parity) or one copy (mirrors): as many blocks as the group holds.
  g.states.assign(c.members, kPdsOnline);
  g.states[1] = kPdsFailed;
  g.state = c.mode == kRaid6 ? kDgsPartiallyDegraded : kDgsDegraded;
  rig.publish(0, g);
  ASSERT_TRUE(rig.kick());
  take_all(rig, all);
  std::vector<uint8_t> got;
  for (uint64_t b = 0; b < g.block_num; b += per) {
    std::vector<uint8_t> part;
    ASSERT_EQ(rig.read(0, b, static_cast<uint32_t>(per), &part, 1 + static_cast<int>(b % 3)), 0);
    got.insert(got.end(), part.begin(), part.end());
  }
  EXPECT_TRUE(got == shadow) << "degraded read";
  m = take_all(rig, all);
  EXPECT_EQ(m.read, g.block_num) << "degraded read";
  EXPECT_EQ(m.written, 0u) << "degraded read";

  // The replacement rebuilt: every member block of it read from the others once, written once.
  RigGroup r = g;
  r.drives[1] = static_cast<int>(c.members);
  r.states[1] = kPdsRebuild;
  r.state = kDgsRecovery;
  rig_store(rig.ipc()->pd_rebuild_pos[rig.slot(r.drives[1])], 0ull);
  rig.publish(0, r);
  ASSERT_TRUE(rig.kick());
  ASSERT_TRUE(rig.wait_progress_done());
  const uint64_t member_blocks = c.mode == kRaid10 ? g.block_num / 2 : rows;
  const Moved out = take(rig, 1);
  EXPECT_EQ(out.read + out.written, 0u) << "the member out is left alone";
  m = take_all(rig, all);
  EXPECT_EQ(m.read, member_blocks * c.need) << "rebuild";
  EXPECT_EQ(m.written, member_blocks) << "rebuild";

  // The rebuilt group returns the data with the first member out.
  r.states.assign(c.members, kPdsOnline);
  r.states[0] = kPdsFailed;
  r.state = c.mode == kRaid6 ? kDgsPartiallyDegraded : kDgsDegraded;
  rig.publish(0, r);
  ASSERT_TRUE(rig.kick());
  ASSERT_EQ(rig.read(0, 0, static_cast<uint32_t>(g.block_num), &got), 0);
  EXPECT_TRUE(got == shadow) << "rebuilt member";
}

INSTANTIATE_TEST_SUITE_P(Levels, MachineDeviceIo, ::testing::ValuesIn(kIoCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The counters start again on a reset; the health log's own counts do not.
TEST(MachineDeviceIoCounters, ResetStartsTheCountsAgainAndLeavesTheHealthLog) {
  RigOptions o;
  o.block_sizes = {4096, 4096};
  MachineRig rig(o);
  ASSERT_TRUE(rig.ok()) << rig.error();
  RigGroup g;
  g.mode = kRaid1;
  g.drives = {0, 1};
  g.block_num = 64;
  rig.publish(0, g);
  ASSERT_TRUE(rig.kick());
  auto& m = rig.machine();
  m.handle_ctl({{"cmd", "stats"}, {"reset", true}});
  ASSERT_EQ(rig.write(0, 3, random_blocks(5, 1)), 0);
  std::vector<uint8_t> got;
  ASSERT_EQ(rig.read(0, 0, 8, &got), 0);
  nlohmann::json s = m.handle_ctl({{"cmd", "stats"}});
  ASSERT_TRUE(s.value("ok", false)) << s.dump();
  uint64_t reads = 0, blocks_read = 0;
  for (const auto& d : s["drives"]) {
    if (d["name"] != "nvme0" && d["name"] != "nvme1") continue;
    EXPECT_EQ(d["writes"], 1u) << d.dump();
    EXPECT_EQ(d["blocks_written"], 5u) << d.dump();
    reads += d["reads"].get<uint64_t>();
    blocks_read += d["blocks_read"].get<uint64_t>();
  }
  EXPECT_GE(reads, 1u);
  EXPECT_EQ(blocks_read, 8u);
  const uint64_t since_start = m.nvme("nvme0")->stats().bytes_written;
  // Taken with a reset: the same answer, then zeros; the health log's counts stay.
  EXPECT_EQ(m.handle_ctl({{"cmd", "stats"}, {"reset", true}}), s);
  for (const auto& d : m.handle_ctl({{"cmd", "stats"}})["drives"]) {
    EXPECT_EQ(d["reads"], 0u) << d.dump();
    EXPECT_EQ(d["blocks_written"], 0u) << d.dump();
  }
  EXPECT_EQ(m.nvme("nvme0")->stats().bytes_written, since_start);
  EXPECT_FALSE(m.handle_ctl({{"cmd", "stats"}, {"reset", "yes"}}).value("ok", true));
}

}  // namespace
}  // namespace vorla::gpu
