// Large group commands on the simulated machine: the kernels send each member one NVMe command per run of
// adjacent member blocks (PRP lists for more than two pages; an SGL whose Bit Buckets pass over a parity
// level's parity blocks) instead of one per 4 KiB block, and a failed member command of such a run falls
// back as a one-block one would.
#include <gtest/gtest.h>
#include <isa-l/raid.h>

#include <string>
#include <utility>

#include "sim/common/fault_table.h"
#include "testing/gpu/machine_rig.h"

namespace vorla::gpu {
namespace {

using namespace testing;  // the rig: MachineRig, RigGroup, RigOptions, random_blocks, rig_load, rig_store

constexpr uint32_t kMiB = 256;  // blocks

RigOptions five_drives() {
  RigOptions o;
  o.block_sizes = {512, 4096, 512, 4096, 4096};
  return o;
}

RigGroup group_of(uint8_t mode, unsigned n) {
  RigGroup g;
  g.mode = mode;
  for (unsigned i = 0; i < n; ++i) g.drives.push_back(static_cast<int>(i));
  // 4 MiB of group blocks, a whole number of rows for every level used here.
  g.block_num = 1024;
  if (mode == kRaid5) g.block_num = 1023;  // x4: 3 data blocks a row
  if (mode == kRaid6) g.block_num = 1023;  // x5: 3 data blocks a row
  return g;
}

struct Counts {
  uint64_t reads = 0, writes = 0;
};
Counts member_commands(MachineRig& rig, const RigGroup& g) {
  Counts c;
  for (int d : g.drives) {
    sim::NvmeStats s = rig.machine().nvme(rig.drive_name(d))->stats();
    c.reads += s.reads;
    c.writes += s.writes;
  }
  return c;
}

// Every row of a parity group consistent (ISA-L's checks over the images).
void expect_parity_consistent(MachineRig& rig, const RigGroup& g) {
  const unsigned n = static_cast<unsigned>(g.drives.size()), parity = g.mode == kRaid6 ? 2 : 1;
  for (uint64_t r = 0; r < g.block_num / (n - parity); ++r) {
    // P and Q in member order: P on n-1-(r mod n), Q after it, data after those.
    std::vector<std::vector<uint8_t>> blocks;
    const unsigned p = static_cast<unsigned>(n - 1 - r % n);
    for (unsigned k = 0; k < n - parity; ++k) blocks.push_back(rig.image_block(g.drives[(p + parity + k) % n], r));
    blocks.push_back(rig.image_block(g.drives[p], r));
    if (parity == 2) blocks.push_back(rig.image_block(g.drives[(p + 1) % n], r));
    std::vector<void*> v;
    for (auto& b : blocks) v.push_back(b.data());
    int rc = parity == 1 ? xor_check(static_cast<int>(v.size()), 4096, v.data())
                         : pq_check(static_cast<int>(v.size()), 4096, v.data());
    ASSERT_EQ(rc, 0) << "row " << r;
  }
}

// A read whose pages hold junk before it is sent (the pool may hand back the pages of the write before).
uint16_t read_fresh(MachineRig& rig, uint64_t slba, uint32_t n, std::vector<uint8_t>* out, int q = 1,
                    bool direct = false) {
  std::vector<uint8_t> junk(size_t{n} * 4096, 0xA5);
  MachineRig::Cmd c = rig.submit(0, nvme::kIoRead, slba, n, q, direct, junk.data());
  uint16_t st = rig.wait(c);
  out->assign(size_t{n} * 4096, 0);
  for (uint32_t i = 0; i < n && i < c.pages.size(); ++i) std::memcpy(&(*out)[size_t{i} * 4096], c.pages[i], 4096);
  return st;
}

struct LargeCase {
  const char* name;
  uint8_t mode;
  unsigned members;
  uint64_t max_writes;  // member write commands one write may take
  uint64_t max_reads;   // member read commands one read may take
  uint32_t blocks = kMiB;
};

// One command per member-block run of at most 32 blocks, plus the ends of the span (a parity level's partial
// rows at either end of the command are read-modify-written one row at a time). One block at a time these
// would be 256 reads, and 256 x copies (RAID5/6: 256 + the parity) writes.
const LargeCase kLarge[] = {
    {"raid0x4", kRaid0, 4, 12, 12},
    {"raid1x2", kRaid1, 2, 20, 10},
    {"raid10x4", kRaid10, 4, 20, 12},
    {"raid5x4", kRaid5, 4, 24, 16},
    {"raid6x5", kRaid6, 5, 30, 20},
    // The largest command on three mirrors: more list entries than one list page holds, sent in waves.
    {"raid1x3_2mib", kRaid1, 3, 56, 20, 2 * kMiB},
};

class MachineLargeCommands : public ::testing::TestWithParam<LargeCase> {};

TEST_P(MachineLargeCommands, TakeAFewMemberCommandsAndReadBack) {
  const LargeCase& lc = GetParam();
  MachineRig rig(five_drives());
  ASSERT_TRUE(rig.ok()) << rig.error();
  RigGroup g = group_of(lc.mode, lc.members);
  rig.publish(0, g);
  ASSERT_TRUE(rig.kick());
  // Starting off any row or run boundary: partial rows at both ends, runs split by the member limit.
  for (uint64_t slba : {uint64_t{5}, uint64_t{301}}) {
    const uint32_t n = lc.blocks;
    auto data = random_blocks(n, static_cast<uint32_t>(slba));
    Counts before = member_commands(rig, g);
    ASSERT_EQ(rig.write(0, slba, data), 0);
    Counts mid = member_commands(rig, g);
    std::vector<uint8_t> got;
    ASSERT_EQ(read_fresh(rig, slba, n, &got, 2), 0);
    Counts after = member_commands(rig, g);
    EXPECT_TRUE(got == data) << "at " << slba;
    EXPECT_LE(mid.writes - before.writes, lc.max_writes) << "at " << slba;
    EXPECT_GT(mid.writes - before.writes, 0u);
    EXPECT_LE(after.reads - mid.reads, lc.max_reads) << "at " << slba;
    // The same read with the caller's pages (direct): the runs take them as they are.
    ASSERT_EQ(read_fresh(rig, slba, n, &got, 3, true), 0);
    EXPECT_TRUE(got == data) << "direct at " << slba;
  }
  if (lc.mode == kRaid5 || lc.mode == kRaid6) expect_parity_consistent(rig, g);
  // Both writes' data where the layout puts it: RAID0 block b on member b mod n at member block b / n.
  if (lc.mode == kRaid0) {
    auto data = random_blocks(kMiB, 301);
    for (uint64_t i = 0; i < kMiB; i += 37) {
      uint64_t b = 301 + i;
      EXPECT_EQ(rig.image_block(g.drives[b % lc.members], b / lc.members),
                std::vector<uint8_t>(data.begin() + static_cast<long>(i * 4096),
                                     data.begin() + static_cast<long>((i + 1) * 4096)))
          << "block " << b;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, MachineLargeCommands, ::testing::ValuesIn(kLarge),
                         [](const ::testing::TestParamInfo<LargeCase>& i) { return std::string(i.param.name); });

// ---- parity passed over without moving it ------------------------------------------------------------------
// A read of a parity group runs over each member's parity blocks between its data blocks. Drives that take
// SGL Bit Buckets read them and drop them: what the drives move into memory is exactly the blocks asked
// for. Other drives move them into the member's sink page. The data comes back right either way, and with a
// member out (the rows' parity then read once by the stripe pass, nothing discarded).
struct BucketCase {
  const char* name;
  uint8_t mode;
  unsigned members;
  bool bit_bucket;
};

const BucketCase kBucketCases[] = {
    {"raid5x4", kRaid5, 4, true},  {"raid6x4", kRaid6, 4, true},          {"raid6x5", kRaid6, 5, true},
    {"raid5x4_prp", kRaid5, 4, false}, {"raid6x4_prp", kRaid6, 4, false},
};

class MachineParityReads : public ::testing::TestWithParam<BucketCase> {};

TEST_P(MachineParityReads, MoveOnlyTheBlocksAskedForWhereTheDrivesDiscard) {
  const BucketCase& bc = GetParam();
  MachineRig rig(five_drives());
  ASSERT_TRUE(rig.ok()) << rig.error();
  RigGroup g = group_of(bc.mode, bc.members);
  g.block_num = bc.members == 4 && bc.mode == kRaid6 ? 1024 : 1023;
  g.bit_bucket = bc.bit_bucket;
  rig.publish(0, g);
  ASSERT_TRUE(rig.kick());
  const uint64_t slba = 5;  // partial rows at both ends
  const uint32_t n = kMiB;
  auto data = random_blocks(n, 77);
  ASSERT_EQ(rig.write(0, slba, data), 0);
  auto moved = [&] {  // bytes read by the drives, and of those discarded, since the last look
    std::pair<uint64_t, uint64_t> m;
    for (int d : g.drives) {
      const sim::NvmeStats s = rig.machine().nvme(rig.drive_name(d))->counters(true);
      m.first += s.bytes_read;
      m.second += s.bytes_discarded;
    }
    return m;
  };
  moved();
  for (bool direct : {false, true}) {
    std::vector<uint8_t> got;
    ASSERT_EQ(read_fresh(rig, slba, n, &got, 2, direct), 0);
    EXPECT_TRUE(got == data) << (direct ? "direct" : "bounced");
    const auto [read, discarded] = moved();
    if (bc.bit_bucket) {
      EXPECT_EQ(read - discarded, uint64_t{n} * 4096) << "only the blocks asked for reach memory";
      EXPECT_GT(discarded, 0u);
    } else {
      EXPECT_EQ(discarded, 0u);
      EXPECT_GT(read, uint64_t{n} * 4096) << "the parity between the data blocks goes to the sink";
    }
  }
  // Members out: one, then (RAID6) two. Every block still comes back, reconstructed where its member is out.
  std::vector<uint8_t> states(bc.members, kPdsOnline);
  for (unsigned out = 1; out <= (bc.mode == kRaid6 ? 2u : 1u); ++out) {
    states[out] = kPdsMissing;
    g.states = states;
    g.state = kDgsDegraded;
    rig.publish(0, g);
    ASSERT_TRUE(rig.kick());
    std::vector<uint8_t> got;
    ASSERT_EQ(read_fresh(rig, slba, n, &got, 1), 0) << out << " out";
    EXPECT_TRUE(got == data) << out << " out";
    EXPECT_EQ(moved().second, 0u) << "rows with a member out are read by the stripe pass, whole";
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, MachineParityReads, ::testing::ValuesIn(kBucketCases),
                         [](const ::testing::TestParamInfo<BucketCase>& i) { return std::string(i.param.name); });

// ---- a member read of a run fails -------------------------------------------------------------------------
struct FailedRunCase {
  const char* name;
  uint8_t mode;
  unsigned members;
  bool readable;  // the data is still there with the member given up
};

const FailedRunCase kFailedRuns[] = {
    {"raid1x2", kRaid1, 2, true},
    {"raid10x4", kRaid10, 4, true},
    {"raid5x4", kRaid5, 4, true},
    {"raid6x5", kRaid6, 5, true},
    {"raid0x4", kRaid0, 4, false},
};

class MachineFailedRunRead : public ::testing::TestWithParam<FailedRunCase> {};

TEST_P(MachineFailedRunRead, FallsBackLikeABlockReadWould) {
  const FailedRunCase& fc = GetParam();
  MachineRig rig(five_drives());
  ASSERT_TRUE(rig.ok()) << rig.error();
  RigGroup g = group_of(fc.mode, fc.members);
  rig.publish(0, g);
  ASSERT_TRUE(rig.kick());
  auto data = random_blocks(kMiB, 11);
  ASSERT_EQ(rig.write(0, 40, data), 0);
  // Member 1 (drive nvme1, 4 KiB blocks) answers every read with a media error.
  sim::FaultRule bad;
  bad.target = sim::FaultTarget::kNvmeIo;
  bad.code = nvme::kIoRead;
  bad.drive = rig.drive_name(1);
  bad.action = sim::FaultAction::kError;
  bad.error = nvme::kSctMediaError << 8 | nvme::kScUnrecoveredReadError;
  rig.machine().faults().add(bad);
  std::vector<uint8_t> got;
  uint16_t st = read_fresh(rig, 40, kMiB, &got);
  if (fc.readable) {
    EXPECT_EQ(st, 0);
    EXPECT_TRUE(got == data);
  } else {
    EXPECT_NE(st, 0) << "a RAID0 read whose member failed must not succeed";
  }
  EXPECT_GT(rig.machine().faults().rules().at(0).fired, 0u) << "the failing member was never read";
}

INSTANTIATE_TEST_SUITE_P(Cases, MachineFailedRunRead, ::testing::ValuesIn(kFailedRuns),
                         [](const ::testing::TestParamInfo<FailedRunCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vorla::gpu
