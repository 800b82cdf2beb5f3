// Reads racing a rebuild on the simulated machine: members of a written group are replaced by spares
// holding old contents, the kernels rebuild them (one row at a time), and meanwhile the written area is
// read again and again on several queues into pages poisoned beforehand. Every block of every read must
// equal what was written: a block served from a spare ahead of the rebuild front returns the spare's
// junk, and a block the kernels never fill returns the poison.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "testing/gpu/machine_rig.h"
#include "vorlaserver/gpu/kernel_state.h"

namespace vorla::gpu {
namespace {

using namespace testing;  // the rig: MachineRig, RigGroup, RigOptions, random_blocks, rig_load, rig_store

constexpr uint64_t kMemberBlocks = 192;  // member blocks every group uses (the rebuild's walk)
constexpr uint32_t kMaxRead = 64;       // blocks per read request
constexpr uint32_t kSpareWriteDelayMs = 2;  // per write to a spare: the front moves a row at a time

struct RebuildReadCase {
  const char* name;
  uint8_t mode;
  unsigned members;
  std::vector<unsigned> rebuilding;  // members replaced by spares
};

void PrintTo(const RebuildReadCase& c, std::ostream* os) { *os << c.name; }

const RebuildReadCase kCases[] = {
    {"Raid1OneRebuilding", kRaid1, 2, {1}},
    {"Raid1TwoRebuilding", kRaid1, 3, {0, 2}},
    {"Raid10OneRebuilding", kRaid10, 4, {1}},
    {"Raid10TwoRebuilding", kRaid10, 4, {0, 2}},
    {"Raid5OneRebuilding", kRaid5, 4, {2}},
    {"Raid6OneRebuilding", kRaid6, 5, {3}},
    {"Raid6TwoRebuilding", kRaid6, 5, {1, 4}},
};

class RebuildReadRace : public ::testing::TestWithParam<RebuildReadCase> {};

constexpr uint8_t kPoison = 0xE7;

// What a wrong block holds instead: the poison (never filled), another block's data, a spare's old
// contents, or something else.
std::string describe(const uint8_t* got, const std::vector<uint8_t>& shadow,
                     const std::vector<std::vector<uint8_t>>& junk) {
  if (std::all_of(got, got + 4096, [](uint8_t x) { return x == kPoison; })) return "never filled";
  for (size_t b = 0; b < shadow.size() / 4096; ++b) {
    if (std::memcmp(got, &shadow[b * 4096], 4096) == 0) return "the data of block " + std::to_string(b);
  }
  for (const auto& j : junk) {
    for (size_t m = 0; m < j.size() / 4096; ++m) {
      if (std::memcmp(got, &j[m * 4096], 4096) == 0) return "a spare's old block " + std::to_string(m);
    }
  }
  return "other bytes";
}

// One pass over the group in reads of 1..kMaxRead blocks into poisoned pages, four in flight on queues
// 1..4. Returns a line per block that came back wrong, and adds failures for bad statuses.
std::vector<std::string> read_pass(MachineRig& rig, const std::vector<uint8_t>& shadow,
                                   const std::vector<std::vector<uint8_t>>& junk, std::mt19937& rng) {
  static const std::vector<uint8_t> poison(size_t{kMaxRead} * 4096, kPoison);
  const uint64_t blocks = shadow.size() / 4096;
  struct Pending {
    MachineRig::Cmd cmd;
    uint64_t slba;
    uint32_t n;
  };
  std::vector<std::string> wrong;
  std::vector<Pending> inflight;
  auto drain = [&] {
    for (auto& p : inflight) {
      // The pages stay ours until compared: wait() gives them back, so look first, then wait again.
      MachineRig::Cmd keep = p.cmd;
      keep.alloc.clear();
      const uint16_t st = rig.wait(keep);
      EXPECT_EQ(st, 0) << "read of " << p.n << " at " << p.slba;
      for (uint32_t i = 0; st == 0 && i < p.n; ++i) {
        if (std::memcmp(p.cmd.pages[i], &shadow[(p.slba + i) * 4096], 4096) == 0) continue;
        wrong.push_back("block " + std::to_string(p.slba + i) + " (read of " + std::to_string(p.n) + " at " +
                        std::to_string(p.slba) + ") held " + describe(p.cmd.pages[i], shadow, junk));
      }
      rig.release(p.cmd);
    }
    inflight.clear();
  };
  for (uint64_t b = 0; b < blocks;) {
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(1 + rng() % kMaxRead, blocks - b));
    int q = 1 + static_cast<int>(inflight.size());
    inflight.push_back({rig.submit(0, nvme::kIoRead, b, n, q, false, poison.data()), b, n});
    b += n;
    if (inflight.size() == 4) drain();
  }
  drain();
  return wrong;
}

TEST_P(RebuildReadRace, EveryBlockReadsAsWrittenWhileMembersRebuild) {
  const RebuildReadCase& c = GetParam();
  const unsigned spares = static_cast<unsigned>(c.rebuilding.size());
  RigOptions o;
  o.block_sizes.clear();
  for (unsigned i = 0; i < c.members + spares; ++i) o.block_sizes.push_back(i % 2 ? 4096 : 512);
  MachineRig rig(o);
  ASSERT_TRUE(rig.ok()) << rig.error();

  RigGroup g;
  g.mode = c.mode;
  for (unsigned i = 0; i < c.members; ++i) g.drives.push_back(static_cast<int>(i));
  const unsigned data = layout_data_count(c.mode, static_cast<uint8_t>(c.members));
  const uint64_t rows = c.mode == kRaid10 ? kMemberBlocks / 2 : kMemberBlocks;
  g.block_num = rows * data;
  g.state = kDgsOptimal;
  rig.publish(0, g);
  ASSERT_TRUE(rig.kick());

  const std::vector<uint8_t> shadow = random_blocks(g.block_num, 24 + c.mode * 7 + spares);
  std::vector<MachineRig::Cmd> writes;
  for (uint64_t b = 0; b < g.block_num; b += kMaxRead) {
    const uint64_t n = std::min<uint64_t>(kMaxRead, g.block_num - b);
    writes.push_back(rig.submit(0, nvme::kIoWrite, b, static_cast<uint32_t>(n), 1 + static_cast<int>(writes.size() % 4),
                                false, &shadow[b * 4096]));
  }
  for (const auto& w : writes) ASSERT_EQ(rig.wait(w), 0) << "write of cid " << w.cid;
  ASSERT_EQ(rig.wait(rig.submit(0, nvme::kIoFlush, 0, 0)), 0);

  // The spares hold old contents, so a block read from one ahead of the rebuild is seen.
  RigGroup r = g;
  r.states.assign(c.members, kPdsOnline);
  std::vector<std::vector<uint8_t>> junk;
  for (unsigned k = 0; k < spares; ++k) {
    const int spare = static_cast<int>(c.members + k);
    junk.push_back(random_blocks(kMemberBlocks, 900 + k));
    for (uint64_t m = 0; m < kMemberBlocks; ++m) rig.write_image_block(spare, m, &junk[k][m * 4096]);
    r.drives[c.rebuilding[k]] = spare;
    r.states[c.rebuilding[k]] = kPdsRebuild;
    rig_store(rig.ipc()->pd_rebuild_pos[rig.slot(spare)], 0ull);
    // Only the rebuild writes the spares: slowing their writes keeps the front moving slowly while the
    // reads of the rows behind it run at full speed.
    sim::FaultRule slow;
    std::string err;
    ASSERT_TRUE(sim::parse_fault_rule("nvme=write drive=" + rig.drive_name(spare) + " delay=" +
                                          std::to_string(kSpareWriteDelayMs),
                                      slow, err))
        << err;
    rig.machine().faults().add(slow);
  }
  r.state = kDgsRecovery;
  r.speed = 1;
  rig.publish(0, r);
  ASSERT_TRUE(rig.kick());

  IPCPage* ipc = rig.ipc();
  auto rebuilt = [&] {
    return rig_load(ipc->work_dg) == 0 && rig_load(ipc->progress_cur) == rig_load(ipc->progress_end);
  };
  std::mt19937 rng(c.mode * 131 + spares);
  int passes_racing = 0;
  std::vector<std::string> bad;
  while (!rebuilt() && passes_racing < 1000) {
    const uint64_t front = rig_load(ipc->progress_cur) / 8;
    for (const std::string& w : read_pass(rig, shadow, junk, rng)) {
      bad.push_back("pass " + std::to_string(passes_racing) + ", rebuild front at member block " +
                    std::to_string(front) + ": " + w);
    }
    ++passes_racing;
  }
  RecordProperty("passes_racing", passes_racing);
  ASSERT_TRUE(MachineRig::wait_for(rebuilt)) << "the rebuild did not finish";
  EXPECT_GE(passes_racing, 1) << "the rebuild ended before the reads could race it";
  for (size_t i = 0; i < bad.size() && i < 8; ++i) ADD_FAILURE() << bad[i];
  EXPECT_TRUE(bad.empty()) << bad.size() << " wrong blocks in " << passes_racing << " passes";
  EXPECT_TRUE(read_pass(rig, shadow, junk, rng).empty()) << "after the rebuild";
}

INSTANTIATE_TEST_SUITE_P(Levels, RebuildReadRace, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorla::gpu
