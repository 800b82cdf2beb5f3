// The data path end to end on the simulated machine: the kernels, run by the engine on the GPU stand-in's
// threads, serve group queues and drive the emulated NVMe controllers' real queues; what they write is
// checked in the drives' image files against the on-disk layout and ISA-L's parity.
#include <gtest/gtest.h>

#include <random>
#include <tuple>

#include "platform/kexport.h"
#include "sim/common/fault_table.h"
#include "testing/gpu/isal_oracle.h"
#include "testing/gpu/machine_rig.h"
#include "vorlaserver/gpu/kernel_state.h"

namespace vorla::gpu {
namespace {

using namespace testing;  // the rig: MachineRig, RigGroup, RigOptions, random_blocks, rig_load, rig_store

// The on-disk layout of the parity levels, written down independently of the kernels: row r's P on member
// n-1-(r mod n), Q after it, data index k after those.
struct ParityModel {
  unsigned n, parity;
  unsigned data() const { return n - parity; }
  unsigned p_member(uint64_t r) const { return static_cast<unsigned>(n - 1 - r % n); }
  unsigned q_member(uint64_t r) const { return (p_member(r) + 1) % n; }
  unsigned data_member(uint64_t r, unsigned k) const { return (p_member(r) + parity + k) % n; }
};

// Every row of a parity group: data where the layout puts it, P (and Q) equal to ISA-L's over that data.
void expect_stripes(MachineRig& rig, const RigGroup& g, const std::vector<uint8_t>& shadow) {
  ParityModel m{static_cast<unsigned>(g.drives.size()), g.mode == kRaid6 ? 2u : 1u};
  const uint64_t rows = g.block_num / m.data();
  for (uint64_t r = 0; r < rows; ++r) {
    std::vector<std::vector<uint8_t>> blocks;
    for (unsigned k = 0; k < m.data(); ++k) {
      blocks.push_back(rig.image_block(g.drives[m.data_member(r, k)], r));
      ASSERT_EQ(std::memcmp(blocks.back().data(), &shadow[(r * m.data() + k) * 4096], 4096), 0)
          << "row " << r << " data " << k;
    }
    blocks.emplace_back(4096);
    if (m.parity == 2) blocks.emplace_back(4096);
    std::vector<const uint8_t*> data;
    for (unsigned k = 0; k < m.data(); ++k) data.push_back(blocks[k].data());
    uint8_t* q = m.parity == 2 ? blocks[m.data() + 1].data() : nullptr;
    ASSERT_EQ(isal_parity(data, 4096, static_cast<int>(m.parity), blocks[m.data()].data(), q), 0);
    EXPECT_EQ(rig.image_block(g.drives[m.p_member(r)], r), blocks[m.data()]) << "P of row " << r;
    if (m.parity == 2) {
      EXPECT_EQ(rig.image_block(g.drives[m.q_member(r)], r), blocks[m.data() + 1]) << "Q of row " << r;
    }
  }
}

// Every row's parity consistent with whatever data the members hold (ISA-L's checks).
void expect_parity_consistent(MachineRig& rig, const RigGroup& g) {
  ParityModel m{static_cast<unsigned>(g.drives.size()), g.mode == kRaid6 ? 2u : 1u};
  for (uint64_t r = 0; r < g.block_num / m.data(); ++r) {
    std::vector<std::vector<uint8_t>> blocks;
    for (unsigned k = 0; k < m.data(); ++k) blocks.push_back(rig.image_block(g.drives[m.data_member(r, k)], r));
    blocks.push_back(rig.image_block(g.drives[m.p_member(r)], r));
    if (m.parity == 2) blocks.push_back(rig.image_block(g.drives[m.q_member(r)], r));
    std::vector<void*> v;
    for (auto& b : blocks) v.push_back(b.data());
    int rc = m.parity == 1 ? xor_check(static_cast<int>(v.size()), 4096, v.data())
                           : pq_check(static_cast<int>(v.size()), 4096, v.data());
    ASSERT_EQ(rc, 0) << "row " << r;
  }
}

RigOptions ten_drives() {
  RigOptions o;
  o.block_sizes = {512, 4096, 512, 4096, 4096, 512, 512, 4096, 512, 4096};
  return o;
}

RigGroup raid5_group() {
  RigGroup g;
  g.mode = kRaid5;
  g.drives = {0, 1, 2, 3};
  g.block_num = 3 * 48;
  return g;
}
RigGroup raid6_group() {
  RigGroup g;
  g.mode = kRaid6;
  g.drives = {4, 5, 6, 7, 8};
  g.block_num = 3 * 40;
  return g;
}

// Writes the whole group in chunks of varying length (full and partial stripes) on several queues.
void fill(MachineRig& rig, int dg, const RigGroup& g, std::vector<uint8_t>& shadow, uint32_t seed) {
  std::mt19937 rng(seed);
  shadow = random_blocks(g.block_num, seed);
  for (uint64_t b = 0; b < g.block_num;) {
    uint64_t len = std::min<uint64_t>(1 + rng() % 11, g.block_num - b);
    std::vector<uint8_t> part(shadow.begin() + static_cast<long>(b * 4096),
                              shadow.begin() + static_cast<long>((b + len) * 4096));
    ASSERT_EQ(rig.write(dg, b, part, 1 + static_cast<int>(b % 3)), 0) << "write at " << b;
    b += len;
  }
}

class MachineDataPath : public ::testing::Test {
 protected:
  void SetUp() override {
    rig_ = std::make_unique<MachineRig>(ten_drives());
    ASSERT_TRUE(rig_->ok()) << rig_->error();
  }
  void TearDown() override { rig_.reset(); }

  // Republishes a group with the given member states and relaunches the kernels.
  void relaunch(int dg, RigGroup g, const std::vector<uint8_t>& states, uint16_t state) {
    g.states = states;
    g.state = state;
    rig_->publish(dg, g);
    ASSERT_TRUE(rig_->kick());
  }

  std::unique_ptr<MachineRig> rig_;
};

TEST_F(MachineDataPath, WritesLandAsDataAndParityAndReadBack) {
  RigGroup g5 = raid5_group(), g6 = raid6_group();
  rig_->publish(0, g5);
  rig_->publish(1, g6);
  ASSERT_TRUE(rig_->kick());
  std::vector<uint8_t> s5, s6;
  fill(*rig_, 0, g5, s5, 5);
  fill(*rig_, 1, g6, s6, 6);
  // Partial rewrites across stripe boundaries (read-modify-write and reconstruct-write).
  std::mt19937 rng(7);
  for (int i = 0; i < 30; ++i) {
    const int dg = i % 2;
    auto& shadow = dg == 0 ? s5 : s6;
    const uint64_t cap = dg == 0 ? g5.block_num : g6.block_num;
    uint32_t len = 1 + rng() % 5;
    uint64_t slba = rng() % (cap - len + 1);
    auto data = random_blocks(len, rng());
    ASSERT_EQ(rig_->write(dg, slba, data, 1 + i % 4), 0);
    std::memcpy(&shadow[slba * 4096], data.data(), data.size());
  }
  expect_stripes(*rig_, g5, s5);
  expect_stripes(*rig_, g6, s6);
  std::vector<uint8_t> got;
  ASSERT_EQ(rig_->read(0, 0, static_cast<uint32_t>(g5.block_num), &got), 0);
  EXPECT_TRUE(got == s5);
  ASSERT_EQ(rig_->read(1, 0, static_cast<uint32_t>(g6.block_num), &got, 3), 0);
  EXPECT_TRUE(got == s6);
}

TEST_F(MachineDataPath, ReadsWithMembersFailedReturnTheOriginalBytes) {
  RigGroup g5 = raid5_group(), g6 = raid6_group();
  rig_->publish(0, g5);
  rig_->publish(1, g6);
  ASSERT_TRUE(rig_->kick());
  std::vector<uint8_t> s5, s6, got;
  fill(*rig_, 0, g5, s5, 15);
  fill(*rig_, 1, g6, s6, 16);

  // A drive failing under the running kernels: given up, reported, and the read is reconstructed.
  std::string err;
  ASSERT_EQ(rig_->machine().fail("nvme2", err), 0) << err;
  ASSERT_EQ(rig_->read(0, 0, static_cast<uint32_t>(g5.block_num), &got), 0);
  EXPECT_TRUE(got == s5);
  EXPECT_EQ(rig_load(rig_->ipc()->pd_state[rig_->slot(2)]), kPdsFailed);
  EXPECT_GT(rig_load(rig_->ipc()->pd_dma_errors[rig_->slot(2)]), 0u);
  rig_->machine().nvme("nvme2")->set_failed(false);

  // Members failed at launch: every single member of the RAID5 group, every pair of the RAID6 group.
  for (unsigned a = 0; a < 4; ++a) {
    std::vector<uint8_t> st(4, kPdsOnline);
    st[a] = kPdsFailed;
    relaunch(0, g5, st, kDgsDegraded);
    ASSERT_EQ(rig_->read(0, 0, static_cast<uint32_t>(g5.block_num), &got), 0) << a;
    EXPECT_TRUE(got == s5) << "RAID5 without member " << a;
  }
  for (unsigned a = 0; a < 5; ++a) {
    for (unsigned b = a + 1; b < 5; ++b) {
      std::vector<uint8_t> st(5, kPdsOnline);
      st[a] = st[b] = kPdsFailed;
      relaunch(1, g6, st, kDgsDegraded);
      ASSERT_EQ(rig_->read(1, 0, static_cast<uint32_t>(g6.block_num), &got, 2), 0) << a << "," << b;
      EXPECT_TRUE(got == s6) << "RAID6 without members " << a << " and " << b;
    }
  }
}

TEST_F(MachineDataPath, DegradedWritesThenRebuildOfTheReplacedMember) {
  RigGroup g6 = raid6_group();
  rig_->publish(1, g6);
  ASSERT_TRUE(rig_->kick());
  std::vector<uint8_t> s6, got;
  fill(*rig_, 1, g6, s6, 26);
  // Member 2 fails; writes go on degraded.
  relaunch(1, g6, {kPdsOnline, kPdsOnline, kPdsFailed, kPdsOnline, kPdsOnline}, kDgsDegraded);
  std::mt19937 rng(27);
  for (int i = 0; i < 20; ++i) {
    uint32_t len = 1 + rng() % 7;
    uint64_t slba = rng() % (g6.block_num - len + 1);
    auto data = random_blocks(len, rng());
    ASSERT_EQ(rig_->write(1, slba, data, 1 + i % 4), 0);
    std::memcpy(&s6[slba * 4096], data.data(), data.size());
  }
  // The spare (drive 9, blank) replaces it and is rebuilt.
  RigGroup r = g6;
  r.drives[2] = 9;
  rig_store(rig_->ipc()->pd_rebuild_pos[rig_->slot(9)], 0ull);
  relaunch(1, r, {kPdsOnline, kPdsOnline, kPdsRebuild, kPdsOnline, kPdsOnline}, kDgsRecovery);
  ASSERT_TRUE(rig_->wait_progress_done());
  IPCPage* ipc = rig_->ipc();
  EXPECT_EQ(rig_load(ipc->work_dg), 1);
  EXPECT_EQ(rig_load(ipc->rebuild_count), 1);
  EXPECT_EQ(rig_load(ipc->rebuild_slots[0]), rig_->slot(9));
  EXPECT_EQ(rig_load(ipc->progress_end), (g6.block_num / 3) * 8);  // member sectors
  expect_stripes(*rig_, r, s6);
  // The rebuilt member serves reads alone with two others failed.
  relaunch(1, r, {kPdsFailed, kPdsOnline, kPdsOnline, kPdsFailed, kPdsOnline}, kDgsDegraded);
  ASSERT_EQ(rig_->read(1, 0, static_cast<uint32_t>(g6.block_num), &got), 0);
  EXPECT_TRUE(got == s6);
}

TEST_F(MachineDataPath, InitialisationAndResyncMakeParityConsistent) {
  RigGroup g5 = raid5_group(), g6 = raid6_group();
  // Drives with old contents everywhere.
  for (int d = 0; d < 9; ++d) {
    auto junk = random_blocks(48, 100 + static_cast<uint32_t>(d));
    for (uint64_t b = 0; b < 48; ++b) rig_->write_image_block(d, b, &junk[b * 4096]);
  }
  g5.state = kDgsInit;
  g5.sync_pos = 0;
  rig_->publish(0, g5);
  ASSERT_TRUE(rig_->kick());
  ASSERT_TRUE(rig_->wait_progress_done());
  EXPECT_EQ(rig_load(rig_->ipc()->work_dg), 0);
  expect_parity_consistent(*rig_, g5);

  // An unclean stop leaves stripes whose parity does not match: resync from the start repairs them.
  g5.state = kDgsOptimal;
  g5.sync_pos = ~0ull;
  rig_->publish(0, g5);
  g6.state = kDgsResync;
  g6.sync_pos = 0;
  rig_->publish(1, g6);
  ASSERT_TRUE(rig_->kick());
  ASSERT_TRUE(rig_->wait_progress_done());
  EXPECT_EQ(rig_load(rig_->ipc()->work_dg), 1);
  expect_parity_consistent(*rig_, g6);
  // Resuming from a sync position leaves the rows below it alone.
  ParityModel m{5, 2};
  std::vector<uint8_t> bad(4096, 0x6B);
  rig_->write_image_block(g6.drives[m.p_member(1)], 1, bad.data());
  rig_->write_image_block(g6.drives[m.p_member(30)], 30, bad.data());
  g6.sync_pos = 10 * 8;
  rig_->publish(1, g6);
  ASSERT_TRUE(rig_->kick());
  ASSERT_TRUE(rig_->wait_progress_done());
  EXPECT_EQ(rig_->image_block(g6.drives[m.p_member(1)], 1), bad);
  EXPECT_NE(rig_->image_block(g6.drives[m.p_member(30)], 30), bad);
}

TEST_F(MachineDataPath, ZeroInitialisationClearsTheMembers) {
  RigGroup g5 = raid5_group();
  std::vector<uint8_t> ones(4096, 0xFF);
  for (int d : g5.drives) rig_->write_image_block(d, 7, ones.data());
  g5.state = kDgsInit;
  g5.sync_pos = 0;
  g5.zero_init = 1;
  rig_->publish(0, g5);
  ASSERT_TRUE(rig_->kick());
  ASSERT_TRUE(rig_->wait_progress_done());
  for (int d : g5.drives) EXPECT_EQ(rig_->image_block(d, 7), std::vector<uint8_t>(4096, 0)) << d;
}

TEST_F(MachineDataPath, MirrorsLandAtTheirPlacesAndReadWithAMemberFailed) {
  RigGroup g1, g10;
  g1.mode = kRaid1;
  g1.drives = {0, 1};
  g1.block_num = 40;
  g10.mode = kRaid10;
  g10.drives = {2, 3, 4, 5};
  g10.block_num = 4 * 20;
  rig_->publish(0, g1);
  rig_->publish(2, g10);
  ASSERT_TRUE(rig_->kick());
  auto d1 = random_blocks(g1.block_num, 1), d10 = random_blocks(g10.block_num, 10);
  ASSERT_EQ(rig_->write(0, 0, d1), 0);
  ASSERT_EQ(rig_->write(2, 0, d10, 2), 0);
  for (uint64_t b = 0; b < g1.block_num; ++b) {
    for (int d : g1.drives) ASSERT_EQ(std::memcmp(rig_->image_block(d, b).data(), &d1[b * 4096], 4096), 0);
  }
  const uint64_t rows = g10.block_num / 4;
  for (uint64_t b = 0; b < g10.block_num; ++b) {
    const unsigned k = static_cast<unsigned>(b % 4);
    const uint64_t r = b / 4;
    ASSERT_EQ(std::memcmp(rig_->image_block(g10.drives[k], r).data(), &d10[b * 4096], 4096), 0) << b;
    ASSERT_EQ(std::memcmp(rig_->image_block(g10.drives[3 - k], rows + r).data(), &d10[b * 4096], 4096), 0) << b;
  }
  std::string err;
  ASSERT_EQ(rig_->machine().fail("nvme0", err), 0);
  ASSERT_EQ(rig_->machine().fail("nvme4", err), 0);
  std::vector<uint8_t> got;
  ASSERT_EQ(rig_->read(0, 0, static_cast<uint32_t>(g1.block_num), &got), 0);
  EXPECT_TRUE(got == d1);
  ASSERT_EQ(rig_->read(2, 0, static_cast<uint32_t>(g10.block_num), &got), 0);
  EXPECT_TRUE(got == d10);
}

TEST_F(MachineDataPath, ContractRulesForRangeReadOnlyDirectReadsAndFlush) {
  RigGroup g5 = raid5_group();
  rig_->publish(0, g5);
  RigGroup ro = raid6_group();
  ro.flags = kIpcDgReadOnly;
  rig_->publish(1, ro);
  ASSERT_TRUE(rig_->kick());
  struct Case {
    int dg;
    uint8_t opc;
    uint64_t slba;
    uint32_t n;
    uint16_t status;
  } cases[] = {
      {0, nvme::kIoWrite, g5.block_num - 1, 1, kStOk},
      {0, nvme::kIoRead, g5.block_num, 1, kStOutOfRange},
      {0, nvme::kIoWrite, g5.block_num - 2, 3, kStOutOfRange},
      {0, nvme::kIoRead, ~0ull - 1, 4, kStOutOfRange},
      {1, nvme::kIoWrite, 0, 1, kStWriteProtected},
      {1, nvme::kIoRead, 0, 1, kStOk},
      {0, nvme::kIoFlush, 0, 0, kStOk},
  };
  for (const Case& c : cases) {
    uint16_t st = rig_->wait(rig_->submit(c.dg, c.opc, c.slba, c.n));
    EXPECT_EQ(st, c.status) << int(c.opc) << "@" << c.slba;
    if (st != kStOk) {
      EXPECT_TRUE(nvme::status_dnr(st));
    }
  }
  // A direct read that would need reconstruction is retryable; a readable one is served in place.
  relaunch(0, g5, {kPdsOnline, kPdsFailed, kPdsOnline, kPdsOnline}, kDgsDegraded);
  std::vector<uint8_t> got;
  uint16_t st = rig_->read(0, 0, 6, &got, 1, /*direct=*/true);
  EXPECT_NE(st, kStOk);
  EXPECT_FALSE(nvme::status_dnr(st));
  EXPECT_EQ(rig_->read(0, 2, 1, &got, 1, /*direct=*/true), kStOk);
}

// ---- writes that have nowhere to go ----
// A block whose every copy is on members that cannot be written is lost: the write and the group's
// flush report a write fault, on every level, and nothing reaches the members that are left.
struct LostWriteCase {
  const char* name;
  uint8_t mode;
  std::vector<int> drives;
  std::vector<uint8_t> states;  // member states at launch
  uint64_t block_num;
  std::vector<std::tuple<uint64_t, uint32_t, uint16_t>> writes;  // slba, blocks, status
  uint16_t flush;
};

const LostWriteCase kLostWrites[] = {
    // RAID0 x2: odd blocks live on member 1 only.
    {"Raid0MemberFailed", kRaid0, {0, 1}, {kPdsOnline, kPdsFailed}, 64,
     {{1, 1, kStWriteFault}, {0, 1, kStOk}, {2, 4, kStWriteFault}, {4, 1, kStOk}}, kStWriteFault},
    {"Raid0MemberMissing", kRaid0, {2, 3, 4}, {kPdsOnline, kPdsOnline, kPdsMissing}, 96,
     {{2, 1, kStWriteFault}, {3, 2, kStOk}, {0, 6, kStWriteFault}}, kStWriteFault},
    {"Raid1BothCopiesFailed", kRaid1, {0, 1}, {kPdsFailed, kPdsMissing}, 32, {{0, 1, kStWriteFault}}, kStWriteFault},
    // RAID10 x4: members 0 and 3 mirror data index 0; index 1 (members 1 and 2) is whole.
    {"Raid10PairFailed", kRaid10, {2, 3, 4, 5}, {kPdsFailed, kPdsOnline, kPdsOnline, kPdsFailed}, 4 * 16,
     {{4, 1, kStWriteFault}, {5, 1, kStOk}, {5, 3, kStWriteFault}}, kStWriteFault},
    {"Raid5TwoMembersFailed", kRaid5, {0, 1, 2}, {kPdsFailed, kPdsOnline, kPdsFailed}, 2 * 16,
     {{0, 1, kStWriteFault}, {2, 2, kStWriteFault}}, kStWriteFault},
    {"Raid6ThreeMembersFailed", kRaid6, {4, 5, 6, 7}, {kPdsFailed, kPdsFailed, kPdsOnline, kPdsFailed}, 2 * 16,
     {{0, 2, kStWriteFault}, {3, 1, kStWriteFault}}, kStWriteFault},
};

class MachineLostWrites : public MachineDataPath, public ::testing::WithParamInterface<LostWriteCase> {};

TEST_P(MachineLostWrites, AreReportedAsWriteFaults) {
  const LostWriteCase& c = GetParam();
  RigGroup g;
  g.mode = c.mode;
  g.drives = c.drives;
  g.states = c.states;
  g.block_num = c.block_num;
  g.state = kDgsDegraded;
  rig_->publish(0, g);
  ASSERT_TRUE(rig_->kick());
  const Geometry geo = make_geometry(c.mode, static_cast<uint8_t>(c.drives.size()), c.block_num);
  uint32_t seed = 300;
  for (const auto& [slba, n, status] : c.writes) {
    auto data = random_blocks(n, ++seed);
    uint16_t st = rig_->write(0, slba, data);
    EXPECT_EQ(st, status) << "write of " << n << " at " << slba;
    // Copies on writable members land; nothing is written to a member that is out.
    for (uint32_t i = 0; i < n; ++i) {
      for (unsigned k = 0; k < copy_count(geo); ++k) {
        Place pl = block_place(geo, slba + i, k);
        auto img = rig_->image_block(c.drives[pl.member], pl.member_block);
        if (c.states[pl.member] != kPdsOnline) {
          EXPECT_EQ(img, std::vector<uint8_t>(4096, 0)) << "block " << slba + i << " on member " << int(pl.member);
        } else if (st == kStOk) {
          EXPECT_EQ(std::memcmp(img.data(), &data[size_t{i} * 4096], 4096), 0) << "block " << slba + i;
        }
      }
    }
  }
  uint16_t st = rig_->wait(rig_->submit(0, nvme::kIoFlush, 0, 0));
  EXPECT_EQ(st, c.flush);
  EXPECT_TRUE(nvme::status_dnr(st));
}

INSTANTIATE_TEST_SUITE_P(Levels, MachineLostWrites, ::testing::ValuesIn(kLostWrites),
                         [](const auto& info) { return std::string(info.param.name); });

// A RAID0 member that stops answering is given up after the member time-out; from then on a write to its
// blocks, and a flush of the group, fail instead of being acknowledged while the member never holds them.
TEST_F(MachineDataPath, Raid0WritesToAMemberGivenUpAfterATimeOutFail) {
  RigOptions o = ten_drives();
  o.timeouts_ms.assign(o.block_sizes.size(), 0);
  o.timeouts_ms[3] = 2000;  // the member that stops answering gives up after 2 s
  rig_.reset();
  rig_ = std::make_unique<MachineRig>(o);
  ASSERT_TRUE(rig_->ok()) << rig_->error();
  RigGroup g;
  g.mode = kRaid0;
  g.drives = {1, 3};
  g.block_num = 64;
  rig_->publish(0, g);
  ASSERT_TRUE(rig_->kick());
  auto before = random_blocks(4, 400);
  ASSERT_EQ(rig_->write(0, 0, before), 0);
  ASSERT_EQ(rig_->wait(rig_->submit(0, nvme::kIoFlush, 0, 0)), 0);

  sim::FaultRule rule;
  std::string err;
  ASSERT_TRUE(sim::parse_fault_rule("nvme=write drive=nvme3 nth=1 never", rule, err)) << err;
  const uint64_t id = rig_->machine().faults().add(rule);
  auto lost = random_blocks(1, 401);
  uint16_t st = rig_->wait(rig_->submit(0, nvme::kIoWrite, 1, 1, 1, false, lost.data()), std::chrono::seconds(60));
  EXPECT_EQ(st, kStWriteFault);
  rig_->machine().faults().remove(id);
  ASSERT_EQ(rig_load(rig_->ipc()->pd_state[rig_->slot(3)]), kPdsMissing);

  // The member answers again, but this run has given it up: its blocks cannot be written.
  for (uint64_t slba : {5ull, 7ull}) {  // member 1, rows the first write did not touch
    auto data = random_blocks(1, 402 + static_cast<uint32_t>(slba));
    EXPECT_EQ(rig_->write(0, slba, data), kStWriteFault) << slba;
    EXPECT_EQ(rig_->image_block(3, slba / 2), std::vector<uint8_t>(4096, 0)) << slba;
  }
  EXPECT_EQ(rig_->write(0, 2, random_blocks(2, 410)), kStWriteFault);  // half on the good member
  EXPECT_EQ(rig_->write(0, 4, random_blocks(1, 411)), kStOk);
  EXPECT_EQ(rig_->wait(rig_->submit(0, nvme::kIoFlush, 0, 0)), kStWriteFault);
}

// ---- PRP entries from the ring ----
// A command whose PRPs do not describe its blocks is refused (DNR) before any member is written: more
// blocks than one list page describes, a page address where a list belongs and the reverse, a list that
// ends before the command, an entry that is not a page address.
struct BadPrpCase {
  const char* name;
  uint32_t nblocks;
  int list_entries;      // entries written into the list page (-1: no list page)
  bool list_in_prp2;     // PRP2 = list | (node + 1); else PRP2 = page 2
  int misaligned_entry;  // index of a list entry given an offset, or -1
  uint16_t status;
};

const BadPrpCase kBadPrps[] = {
    {"ListOverrun", 600, 512, true, -1, kStInvalidField},
    {"PageWhereAListBelongs", 3, -1, false, -1, kStInvalidField},
    {"ListWhereAPageBelongs", 2, 1, true, -1, kStInvalidField},
    {"ListShorterThanTheCommand", 4, 2, true, -1, kStInvalidField},
    {"ListEntryNotAPage", 3, 2, true, 1, kStInvalidField},
    {"LargestCommand", 512, 511, true, -1, kStOk},
};

class MachineBadPrps : public MachineDataPath, public ::testing::WithParamInterface<BadPrpCase> {};

TEST_P(MachineBadPrps, AreRefusedBeforeAnythingIsWritten) {
  const BadPrpCase& c = GetParam();
  RigGroup r0, r5;
  r0.mode = kRaid0;
  r0.drives = {1, 3};
  r0.block_num = 2 * 1024;
  r5.mode = kRaid5;
  r5.drives = {4, 7, 9};
  r5.block_num = 2 * 1024;
  rig_->publish(0, r0);
  rig_->publish(1, r5);
  ASSERT_TRUE(rig_->kick());
  auto& kd = rig_->machine().kdriver();
  for (int dg : {0, 1}) {
    SCOPED_TRACE(dg == 0 ? "RAID0" : "RAID5");
    const RigGroup& g = dg == 0 ? r0 : r5;
    const uint64_t slba = 10;
    // Data pages full of a pattern, the list page filled as the case says.
    const uint32_t pages = std::min(c.nblocks, 513u);
    std::vector<uint64_t> data(pages), list(1);
    ASSERT_EQ(kd.vorla_alloc_pages(0, static_cast<int>(pages), data.data()), static_cast<int>(pages));
    ASSERT_EQ(kd.vorla_alloc_pages(0, 1, list.data()), 1);
    auto bytes = random_blocks(pages, 500 + static_cast<uint32_t>(dg));
    for (uint32_t i = 0; i < pages; ++i) std::memcpy(reinterpret_cast<void*>(data[i]), &bytes[size_t{i} * 4096], 4096);
    auto* entries = reinterpret_cast<uint64_t*>(list[0]);
    std::memset(entries, 0, 4096);
    for (int i = 0; i < c.list_entries && i + 1 < static_cast<int>(pages); ++i) entries[i] = rig_->phys_of(data[i + 1]);
    if (c.misaligned_entry >= 0) entries[c.misaligned_entry] |= 0x200;
    nvme::Sqe e{};
    e.opc = nvme::kIoWrite;
    e.nsid = 1;
    e.prp1 = rig_->phys_of(data[0]);
    e.prp2 = c.list_in_prp2 ? (list[0] | 1) : rig_->phys_of(data[1]);
    e.cdw10 = static_cast<uint32_t>(slba);
    e.cdw12 = c.nblocks - 1;
    MachineRig::Cmd cmd;
    cmd.dg = dg;
    cmd.cid = rig_->push(dg, 1, e);
    cmd.alloc = data;
    cmd.alloc.push_back(list[0]);
    uint16_t st = rig_->wait(cmd);
    EXPECT_EQ(st, c.status);
    if (st != kStOk) {
      EXPECT_TRUE(nvme::status_dnr(st));
    }
    // Refused: no member holds anything. Served: the blocks read back.
    const uint64_t end = std::min<uint64_t>(slba + c.nblocks, g.block_num);
    if (c.status != kStOk) {
      const Geometry geo = make_geometry(g.mode, static_cast<uint8_t>(g.drives.size()), g.block_num);
      const std::vector<uint8_t> zero(4096, 0);
      for (uint64_t row = slba / geo.data; row <= (end - 1) / geo.data; ++row) {
        for (int d : g.drives) ASSERT_EQ(rig_->image_block(d, row), zero) << "drive " << d << " row " << row;
      }
    } else {
      std::vector<uint8_t> got;
      ASSERT_EQ(rig_->read(dg, slba, c.nblocks, &got, 2), kStOk);
      EXPECT_TRUE(got == bytes);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, MachineBadPrps, ::testing::ValuesIn(kBadPrps),
                         [](const auto& info) { return std::string(info.param.name); });

// Groups of three to eight members: random writes, then every stripe in the image files checked by ISA-L,
// and the data read back with every single member (RAID6: pairs of members) failed.
class MachineGroupSizes : public ::testing::TestWithParam<std::tuple<uint8_t, unsigned>> {};

TEST_P(MachineGroupSizes, RandomWritesAreConsistentAndSurviveFailures) {
  auto [mode, n] = GetParam();
  RigOptions o;
  o.block_sizes.assign(n, 4096);
  for (unsigned i = 0; i < n; i += 2) o.block_sizes[i] = 512;
  MachineRig rig(o);
  ASSERT_TRUE(rig.ok()) << rig.error();
  RigGroup g;
  g.mode = mode;
  for (unsigned i = 0; i < n; ++i) g.drives.push_back(static_cast<int>(i));
  const unsigned d = n - (mode == kRaid6 ? 2 : 1);
  g.block_num = d * 24;
  rig.publish(0, g);
  ASSERT_TRUE(rig.kick());
  std::vector<uint8_t> shadow(g.block_num * 4096, 0);
  std::mt19937 rng(n * 7 + mode);
  for (int i = 0; i < 40; ++i) {
    uint32_t len = 1 + rng() % 12;
    uint64_t slba = rng() % (g.block_num - len + 1);
    auto data = random_blocks(len, rng());
    ASSERT_EQ(rig.write(0, slba, data, 1 + i % 4), 0);
    std::memcpy(&shadow[slba * 4096], data.data(), data.size());
  }
  expect_parity_consistent(rig, g);
  std::vector<std::vector<uint8_t>> failures;
  for (unsigned a = 0; a < n; ++a) {
    for (unsigned b = a + 1; b <= n; ++b) {
      if (b < n && mode != kRaid6) continue;
      // Wide groups: neighbouring pairs here (every pair is covered over in-memory drives).
      if (b < n && n > 5 && b != a + 1 && !(a == 0 && b == n - 1)) continue;
      std::vector<uint8_t> st(n, kPdsOnline);
      st[a] = kPdsFailed;
      if (b < n) st[b] = kPdsFailed;
      failures.push_back(st);
    }
  }
  for (const auto& st : failures) {
    RigGroup f = g;
    f.states = st;
    f.state = kDgsDegraded;
    rig.publish(0, f);
    ASSERT_TRUE(rig.kick());
    std::vector<uint8_t> got;
    ASSERT_EQ(rig.read(0, 0, static_cast<uint32_t>(g.block_num), &got, 2), 0);
    ASSERT_TRUE(got == shadow);
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, MachineGroupSizes,
                         ::testing::Values(std::make_tuple(kRaid5, 3u), std::make_tuple(kRaid5, 8u),
                                           std::make_tuple(kRaid6, 4u), std::make_tuple(kRaid6, 8u)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == kRaid5 ? "Raid5x" : "Raid6x") +
                                  std::to_string(std::get<1>(info.param));
                         });

// The host's side of a check's reports: fetch the list, clear it, then the flag.
std::vector<uint64_t> take_events(MachineRig& rig) {
  std::vector<uint64_t> out;
  if (rig_load(rig.ipc()->cc_events_pending) == 0) return out;
  uint32_t n = 0;
  const uint64_t* e = nullptr;
  if (rig.gpu().fetch_event_list(n, e) == 0) out.assign(e, e + n);
  (void)rig.gpu().clear_event_list(n);
  rig_store(rig.ipc()->cc_events_pending, 0);
  return out;
}

TEST_F(MachineDataPath, ConsistencyCheckFindsACorruptedBlockAndRepairsUnderAutoFix) {
  RigGroup g5 = raid5_group();
  rig_->publish(0, g5);
  ASSERT_TRUE(rig_->kick());
  std::vector<uint8_t> s5;
  fill(*rig_, 0, g5, s5, 35);
  ParityModel m{4, 1};
  const int drive = g5.drives[m.data_member(17, 1)];
  auto block = rig_->image_block(drive, 17);
  block[1000] ^= 0x5A;
  rig_->write_image_block(drive, 17, block.data());

  // Stop on error: reported at its stripe, left as it is, the walk stops there.
  g5.cc_policy = kCcpStopOnError;
  g5.sync_pos = 0;
  rig_->publish(0, g5);
  ASSERT_TRUE(rig_->kick());
  ASSERT_TRUE(MachineRig::wait_for([&] { return rig_load(rig_->ipc()->cc_events_pending) != 0; }));
  EXPECT_EQ(rig_load(rig_->ipc()->work_dg), 0);
  EXPECT_EQ(take_events(*rig_), std::vector<uint64_t>{cc_event(kCceFoundInconsistent, 17)});
  EXPECT_EQ(rig_->image_block(drive, 17), block);
  EXPECT_LT(rig_load(rig_->ipc()->progress_cur), rig_load(rig_->ipc()->progress_end));

  // Auto-fix from the start: repaired (the parity follows the data) and the check completes.
  g5.cc_policy = kCcpAutoFix;
  rig_->publish(0, g5);
  ASSERT_TRUE(rig_->kick());
  std::vector<uint64_t> events;
  ASSERT_TRUE(MachineRig::wait_for([&] {
    auto e = take_events(*rig_);
    events.insert(events.end(), e.begin(), e.end());
    return rig_load(rig_->ipc()->progress_cur) == rig_load(rig_->ipc()->progress_end) &&
           rig_load(rig_->ipc()->cc_events_pending) == 0;
  }));
  EXPECT_EQ(events, std::vector<uint64_t>{cc_event(kCceRepaired, 17)});
  expect_parity_consistent(*rig_, g5);
}

// ---- a check on a group with a member out ----
// Runs a check of group dg from its start under `policy` and returns what it reported: everything when
// the walk completes, the first batch when it halts at an inconsistency under stop-on-error.
std::vector<uint64_t> run_check(MachineRig& rig, int dg, RigGroup g, uint8_t policy) {
  g.cc_policy = policy;
  g.sync_pos = 0;
  rig.publish(dg, g);
  EXPECT_TRUE(rig.kick());
  std::vector<uint64_t> events;
  EXPECT_TRUE(MachineRig::wait_for([&] {
    auto e = take_events(rig);
    events.insert(events.end(), e.begin(), e.end());
    if (policy == kCcpStopOnError && !events.empty()) return true;
    return rig_load(rig.ipc()->progress_cur) == rig_load(rig.ipc()->progress_end) &&
           rig_load(rig.ipc()->cc_events_pending) == 0;
  }));
  EXPECT_EQ(rig_load(rig.ipc()->work_dg), dg);
  return events;
}

struct PartialCheckCase {
  const char* name;
  uint8_t mode;
  std::vector<int> drives;
  uint64_t block_num;
  unsigned out;             // the member that has failed
  unsigned spoiled_member;  // the block spoiled before the check
  uint64_t spoiled_block;
  int seen;                 // 1 when the check can see the spoiled block
  int repairable;           // 1 when auto-fix rewrites it
  uint64_t place;           // stripe (RAID6) or group block (mirrors) of the report
  uint64_t fixed_kind;
};

// RAID6 x5 with member 2 out: row 12 has P there, row 13 Q, row 10 data index 1 (P on 4, Q on 0).
// RAID1 x3 with member 0 out: two copies left. RAID10 x4 with member 0 out: the pair 1-2 is whole, the
// pair 0-3 is not; block 13 (row 3, index 1) has its mirror on member 2 at rows + 3, block 15 (index 3)
// on member 0.
const PartialCheckCase kPartialChecks[] = {
    {"Raid6PartOutQSpoiled", kRaid6, {4, 5, 6, 7, 8}, 120, 2, 3, 12, 1, 1, 12, kCceRepaired},
    {"Raid6QOutPSpoiled", kRaid6, {4, 5, 6, 7, 8}, 120, 2, 1, 13, 1, 1, 13, kCceRepaired},
    {"Raid6DataOutQSpoiled", kRaid6, {4, 5, 6, 7, 8}, 120, 2, 0, 10, 1, 0, 10, 0},
    {"Raid6DataOutPSpoiled", kRaid6, {4, 5, 6, 7, 8}, 120, 2, 4, 10, 1, 0, 10, 0},
    {"Raid6SpoiledOnTheFailedMember", kRaid6, {4, 5, 6, 7, 8}, 120, 2, 2, 10, 0, 0, 0, 0},
    {"Raid1CopySpoiled", kRaid1, {0, 1, 2}, 40, 0, 2, 7, 1, 1, 7, kCceForceResynced},
    {"Raid10WholePairSpoiled", kRaid10, {0, 1, 2, 3}, 80, 0, 2, 20 + 3, 1, 1, 13, kCceForceResynced},
    {"Raid10BrokenPairSpoiled", kRaid10, {0, 1, 2, 3}, 80, 0, 3, 3, 0, 0, 0, 0},
};

class MachinePartialCheck : public MachineDataPath, public ::testing::WithParamInterface<PartialCheckCase> {};

// A partially degraded group is checked with the redundancy it has left: a RAID6 row compares P or Q,
// whichever the lost member does not hold (its data rebuilt from P when it held data), and a mirror
// compares the copies still readable. A spoiled parity or copy is reported at its place and repaired
// under auto-fix; a row whose lost block is data is reported and left, since P and Q are then the only
// witnesses of that block and either could be the right one.
TEST_P(MachinePartialCheck, ReportsAndRepairsWithTheRedundancyLeft) {
  const PartialCheckCase& c = GetParam();
  RigGroup g;
  g.mode = c.mode;
  g.drives = c.drives;
  g.block_num = c.block_num;
  rig_->publish(0, g);
  ASSERT_TRUE(rig_->kick());
  std::vector<uint8_t> shadow;
  fill(*rig_, 0, g, shadow, 44);
  const int drive = g.drives[c.spoiled_member];
  const auto good = rig_->image_block(drive, c.spoiled_block);
  auto bad = good;
  for (size_t i = 300; i < 340; ++i) bad[i] ^= 0xA5;
  rig_->write_image_block(drive, c.spoiled_block, bad.data());

  g.states.assign(g.drives.size(), kPdsOnline);
  g.states[c.out] = kPdsFailed;
  g.state = kDgsPartiallyDegraded;
  const std::vector<uint64_t> none;
  const std::vector<uint64_t> found{cc_event(kCceFoundInconsistent, c.place)};

  // Stop on error: reported and left.
  EXPECT_EQ(run_check(*rig_, 0, g, kCcpStopOnError), c.seen ? found : none);
  EXPECT_EQ(rig_->image_block(drive, c.spoiled_block), bad);
  if (c.seen) {
    EXPECT_LT(rig_load(rig_->ipc()->progress_cur), rig_load(rig_->ipc()->progress_end));
  }

  // Auto-fix: repaired where the remaining redundancy tells which block is wrong.
  const std::vector<uint64_t> fixed{cc_event(c.fixed_kind, c.place)};
  EXPECT_EQ(run_check(*rig_, 0, g, kCcpAutoFix), !c.seen ? none : c.repairable ? fixed : found);
  EXPECT_EQ(rig_->image_block(drive, c.spoiled_block), c.repairable ? good : bad);
  if (!c.repairable) return;
  EXPECT_EQ(run_check(*rig_, 0, g, kCcpStopOnError), none);
  std::vector<uint8_t> got;
  ASSERT_EQ(rig_->read(0, 0, static_cast<uint32_t>(g.block_num), &got), 0);
  EXPECT_TRUE(got == shadow);
}

INSTANTIATE_TEST_SUITE_P(Cases, MachinePartialCheck, ::testing::ValuesIn(kPartialChecks),
                         [](const auto& info) { return std::string(info.param.name); });

// A group that has lost all its redundancy (RAID5 with a member out) is not checked even when its record
// carries a policy.
TEST_F(MachineDataPath, DegradedRaid5IsNotChecked) {
  RigGroup g5 = raid5_group();
  rig_->publish(0, g5);
  ASSERT_TRUE(rig_->kick());
  std::vector<uint8_t> s5;
  fill(*rig_, 0, g5, s5, 46);
  ParityModel m{4, 1};
  const int drive = g5.drives[m.p_member(5)];
  auto bad = rig_->image_block(drive, 5);
  bad[0] ^= 1;
  rig_->write_image_block(drive, 5, bad.data());
  g5.states = {kPdsOnline, kPdsOnline, kPdsOnline, kPdsOnline};
  g5.states[m.data_member(5, 0)] = kPdsFailed;
  g5.state = kDgsDegraded;
  g5.cc_policy = kCcpAutoFix;
  g5.sync_pos = 0;
  rig_->publish(0, g5);
  ASSERT_TRUE(rig_->kick());
  EXPECT_EQ(rig_load(rig_->ipc()->work_dg), -1);
  EXPECT_EQ(rig_load(rig_->ipc()->cc_events_pending), 0);
  EXPECT_EQ(rig_->image_block(drive, 5), bad);
}

// The driver's completion notification: a completion on queue q sets bit (q-1) mod 12 of word (q-1)/12,
// which the driver hands to the registered adapter.
std::atomic<int> g_notify_calls{0};
std::atomic<uint32_t> g_notify_bits{0};
void on_notify(void*, void*, uint16_t bits) {
  g_notify_bits.fetch_or(bits);
  g_notify_calls.fetch_add(1);
}

TEST_F(MachineDataPath, CompletionsReachTheDriversNotifyCallback) {
  platform::DEVICE_OBJECT adapter{};
  platform::VirDeviceRegistration reg;
  reg.notify = on_notify;
  reg.adapter_device = &adapter;
  ASSERT_EQ(rig_->machine().kdriver().vorla_register_vir_device(reg), platform::STATUS_SUCCESS);
  g_notify_bits = 0;
  g_notify_calls = 0;
  rig_->publish(0, raid5_group());
  ASSERT_TRUE(rig_->kick());
  ASSERT_EQ(rig_->wait(rig_->submit(0, nvme::kIoFlush, 0, 0, 3)), 0);
  EXPECT_TRUE(MachineRig::wait_for([] { return g_notify_calls.load() > 0; }));
  EXPECT_EQ(g_notify_bits.load(), 1u << 2);  // group 0 of processors, processor 2
  rig_->machine().kdriver().vorla_unregister_vir_device(&adapter);
}

TEST_F(MachineDataPath, KickFinishesEveryFetchedCommandAndRelaunches) {
  RigGroup g6 = raid6_group();
  rig_->publish(1, g6);
  ASSERT_TRUE(rig_->kick());
  std::vector<MachineRig::Cmd> cmds;
  for (int i = 0; i < 24; ++i) {
    auto data = random_blocks(4, 40 + static_cast<uint32_t>(i));
    cmds.push_back(rig_->submit(1, nvme::kIoWrite, (i * 5) % (g6.block_num - 4), 4, 1 + i % 4, false, data.data()));
  }
  ASSERT_TRUE(rig_->kick());  // returns once the new run is launched
  // Every command has completed: served, or retryable for the miniport to send again.
  for (const auto& c : cmds) {
    uint16_t st = rig_->wait(c);
    EXPECT_TRUE(st == kStOk || !nvme::status_dnr(st)) << st;
  }
  std::vector<uint8_t> got;
  EXPECT_EQ(rig_->read(1, 0, 8, &got), 0);
}

// A member that is out at the launch (failed, offline, missing) is no longer the kernels' to serve: the host
// unmaps its doorbell page after the stop and may reset its queues, or hand its kernel id to another drive,
// while the kernels run. Entries that then appear in its completion queues must not be reaped nor its
// doorbells rung; the group goes on degraded and its data reads back.
TEST_F(MachineDataPath, QueuesOfAMemberOutAtTheLaunchAreLeftAlone) {
  constexpr uint8_t kOfflinePd = 4, kPdsMissing = 6;
  const struct {
    uint8_t state;
    int member;
  } cases[] = {{kPdsFailed, 1}, {kOfflinePd, 2}, {kPdsMissing, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE("member " + std::to_string(c.member) + " in state " + std::to_string(c.state));
    rig_.reset();
    rig_ = std::make_unique<MachineRig>(ten_drives());
    ASSERT_TRUE(rig_->ok()) << rig_->error();
    RigGroup g5 = raid5_group();
    rig_->publish(0, g5);
    ASSERT_TRUE(rig_->kick());
    std::vector<uint8_t> s5, got;
    fill(*rig_, 0, g5, s5, 40 + static_cast<uint32_t>(c.member));

    std::vector<uint8_t> st(4, kPdsOnline);
    st[static_cast<size_t>(c.member)] = c.state;
    relaunch(0, g5, st, kDgsDegraded);
    // The host's part after the stop and while the kernels run: the doorbell page goes, and the member's
    // completion queues fill with entries of the phase a fresh queue expects.
    const int drive = g5.drives[static_cast<size_t>(c.member)];
    const int kid = rig_->slot(drive);
    rig_->gpu().unmap_host_range(rig_->machine().nvme(rig_->drive_name(drive))->bar0() + 4096, 4096);
    for (int q = 1; q <= RigOptions{}.pd_qnr; ++q) {
      auto* cq = reinterpret_cast<nvme::Cqe*>(rig_->dma().pd_cq_buffer(kid, q, false).uva);
      for (uint32_t i = 0; i < kQpPdCqBytes / sizeof(nvme::Cqe); ++i) {
        cq[i].cid = static_cast<uint16_t>(i % 64);
        rig_store(cq[i].status, uint16_t{1});
      }
    }
    // The group keeps serving, degraded.
    ASSERT_EQ(rig_->read(0, 0, static_cast<uint32_t>(g5.block_num), &got), 0);
    EXPECT_TRUE(got == s5);
    std::vector<uint8_t> next = random_blocks(8, 77);
    ASSERT_EQ(rig_->write(0, 16, next), 0);
    std::copy(next.begin(), next.end(), s5.begin() + 16 * 4096);
    ASSERT_EQ(rig_->read(0, 0, static_cast<uint32_t>(g5.block_num), &got, 2), 0);
    EXPECT_TRUE(got == s5);
    // Nothing was reaped: the planted entries are where they were.
    auto* cq = reinterpret_cast<nvme::Cqe*>(rig_->dma().pd_cq_buffer(kid, 1, false).uva);
    EXPECT_EQ(rig_load(cq[0].status), 1u);
  }
}

}  // namespace
}  // namespace vorla::gpu
