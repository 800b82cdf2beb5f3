// Writes side by side in flight that share a row (a sequential stream whose requests are not whole rows),
// on the simulated machine with the kernels running: every row ends with the data of the request that wrote
// each block and parity that agrees with it, on whole groups and on groups with members out; and a write of
// the rest of a row that comes to wait while the row's first writer reads is written by that writer, the
// row as one full stripe; and a write that ends inside a row waits there for the next write of its stream.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "sim/common/fault_table.h"
#include "sim/nvme/nvme_controller.h"
#include "testing/gpu/isal_oracle.h"
#include "testing/gpu/machine_rig.h"
#include "vorlaserver/gpu/kernel_state.h"

namespace vorla::gpu {
namespace {

using namespace testing;  // the rig: MachineRig, RigGroup, RigOptions, random_blocks

MachineRig::Cmd submit_write(MachineRig& rig, uint64_t slba, const std::vector<uint8_t>& shadow, uint32_t len,
                             int q) {
  return rig.submit(0, nvme::kIoWrite, slba, len, q, false, &shadow[slba * 4096]);
}

// Every row of the group's members as they stand: the data blocks equal the shadow, P (and Q) equal ISA-L's
// over them. Members out (failed) are skipped; their blocks are then checked by reading the group back.
void expect_rows(MachineRig& rig, const RigGroup& g, const std::vector<uint8_t>& shadow) {
  Geometry geo = make_geometry(g.mode, static_cast<uint8_t>(g.drives.size()), g.block_num);
  auto out = [&](unsigned m) { return !g.states.empty() && g.states[m] != kPdsOnline; };
  for (uint64_t r = 0; r < geo.rows; ++r) {
    bool whole = true;
    std::vector<std::vector<uint8_t>> data;
    for (unsigned k = 0; k < geo.data; ++k) {
      const unsigned m = position_member(geo, r, k);
      whole &= !out(m);
      data.push_back(rig.image_block(g.drives[m], r));
      if (out(m)) continue;
      ASSERT_EQ(std::memcmp(data.back().data(), &shadow[(r * geo.data + k) * 4096], 4096), 0)
          << "row " << r << " data " << k;
    }
    if (!whole) continue;
    std::vector<const uint8_t*> src;
    for (auto& b : data) src.push_back(b.data());
    std::vector<uint8_t> p(4096), q(4096);
    ASSERT_EQ(isal_parity(src, 4096, geo.parity, p.data(), geo.parity == 2 ? q.data() : nullptr), 0);
    for (unsigned k = 0; k < geo.parity; ++k) {
      const unsigned m = position_member(geo, r, geo.data + k);
      if (out(m)) continue;
      EXPECT_EQ(rig.image_block(g.drives[m], r), k == 0 ? p : q) << "row " << r << " parity " << k;
    }
  }
}

struct SharedRowsCase {
  const char* name;
  uint8_t mode;
  unsigned members;
  std::vector<uint8_t> states;  // empty: all online
  uint32_t len;                 // blocks per request: not a whole number of rows
};

const SharedRowsCase kSharedRows[] = {
    {"Raid5x4", kRaid5, 4, {}, 4},
    {"Raid5x6", kRaid5, 6, {}, 7},
    {"Raid6x5", kRaid6, 5, {}, 5},
    {"Raid5x4MemberOut", kRaid5, 4, {kPdsOnline, kPdsFailed, kPdsOnline, kPdsOnline}, 4},
    {"Raid6x5TwoMembersOut", kRaid6, 5, {kPdsOnline, kPdsFailed, kPdsOnline, kPdsFailed, kPdsOnline}, 5},
};

class MachineSharedRows : public ::testing::TestWithParam<SharedRowsCase> {};

// The whole group written twice over by requests all in flight at once on four queues, each request
// sharing its first and last row with its neighbours.
TEST_P(MachineSharedRows, NeighbouringWritesInFlightKeepDataAndParity) {
  const SharedRowsCase& c = GetParam();
  RigOptions o;
  o.block_sizes.assign(c.members, 4096);
  o.block_sizes[0] = 512;
  MachineRig rig(o);
  ASSERT_TRUE(rig.ok()) << rig.error();
  RigGroup g;
  g.mode = c.mode;
  for (unsigned i = 0; i < c.members; ++i) g.drives.push_back(static_cast<int>(i));
  const unsigned d = c.members - (c.mode == kRaid6 ? 2 : 1);
  g.block_num = d * 60;
  g.states = c.states;
  g.state = c.states.empty() ? kDgsOptimal : kDgsDegraded;
  rig.publish(0, g);
  ASSERT_TRUE(rig.kick());
  std::vector<uint8_t> shadow;
  for (uint32_t pass = 0; pass < 2; ++pass) {
    shadow = random_blocks(g.block_num, 90 + pass);
    std::vector<MachineRig::Cmd> cmds;
    // The second pass starts half a request in, so its rows are split differently.
    uint64_t b = pass * (c.len / 2);
    if (b) cmds.push_back(submit_write(rig, 0, shadow, static_cast<uint32_t>(b), 1));
    for (int i = 0; b < g.block_num; ++i) {
      const auto len = static_cast<uint32_t>(std::min<uint64_t>(c.len, g.block_num - b));
      cmds.push_back(submit_write(rig, b, shadow, len, 1 + i % 4));
      b += len;
    }
    for (size_t i = 0; i < cmds.size(); ++i) ASSERT_EQ(rig.wait(cmds[i]), 0) << "pass " << pass << " request " << i;
  }
  expect_rows(rig, g, shadow);
  std::vector<uint8_t> got;
  ASSERT_EQ(rig.read(0, 0, static_cast<uint32_t>(g.block_num), &got, 2), 0);
  EXPECT_TRUE(got == shadow);
}

INSTANTIATE_TEST_SUITE_P(Cases, MachineSharedRows, ::testing::ValuesIn(kSharedRows),
                         [](const auto& info) { return std::string(info.param.name); });

// A RAID5 of four, written whole, then written again by writes the tests send in turn while a drive's
// operations are held back by a fault rule.
class MachineSharedRow : public ::testing::Test {
 protected:
  void SetUp() override {
    RigOptions o;
    o.block_sizes.assign(4, 4096);
    rig_ = std::make_unique<MachineRig>(o);
    ASSERT_TRUE(rig_->ok()) << rig_->error();
    g_.mode = kRaid5;
    g_.drives = {0, 1, 2, 3};
    g_.block_num = 3 * 8;
    rig_->publish(0, g_);
    ASSERT_TRUE(rig_->kick());
    shadow_ = random_blocks(g_.block_num, 3);
    ASSERT_EQ(rig_->write(0, 0, shadow_), 0);
  }

  sim::NvmeStats stats(int drive) { return rig_->machine().nvme(rig_->drive_name(drive))->stats(); }
  uint64_t reads() {
    uint64_t n = 0;
    for (int d = 0; d < 4; ++d) n += stats(d).reads;
    return n;
  }

  // Holds back the operations `rule` names (e.g. "nvme=write drive=nvme0 delay=400"); true when added.
  bool slow(const char* rule) {
    sim::FaultRule r;
    std::string err;
    if (!sim::parse_fault_rule(rule, r, err)) return false;
    rig_->machine().faults().add(r);
    return true;
  }
  // True once the rule has held back n operations.
  bool held(uint64_t n) {
    return MachineRig::wait_for([&] { return rig_->machine().faults().rules().at(0).seen >= n; });
  }

  // True once n parity writes have been started on the group (and not finished).
  bool writes_started(uint32_t n) {
    return MachineRig::wait_for([&] { return vl_load(dv::g_dg_writes[0]) >= n; });
  }

  // Sends a write of new data to blocks [slba, slba + len) on queue q.
  MachineRig::Cmd write_new(uint64_t slba, uint32_t len, int q) {
    std::vector<uint8_t> fresh = random_blocks(len, static_cast<uint32_t>(40 + slba));
    std::memcpy(&shadow_[slba * 4096], fresh.data(), fresh.size());
    return submit_write(*rig_, slba, shadow_, len, q);
  }

  // The members hold the writes' data with agreeing parity, and the group reads it back.
  void expect_written() {
    expect_rows(*rig_, g_, shadow_);
    std::vector<uint8_t> got;
    ASSERT_EQ(rig_->read(0, 0, static_cast<uint32_t>(g_.block_num), &got), 0);
    EXPECT_TRUE(got == shadow_);
  }

  std::unique_ptr<MachineRig> rig_;
  RigGroup g_;
  std::vector<uint8_t> shadow_;
};

// Row 0 holds blocks 0, 1, 2 on drives 0, 1, 2 and its P on drive 3. A write of block 0 reads the old block
// and P first (its reads of drive 0 are held back); a write of blocks 1 and 2 comes to wait for the row
// meanwhile. The first writer takes the second's blocks: one write to every member, P from the new data,
// and both requests complete. Without that, P would be written twice and drive 0 read again.
TEST_F(MachineSharedRow, WaitingWriteOfTheRestOfARowIsWrittenWithTheFirst) {
  const auto reads0 = stats(0).reads;
  const auto writes1 = stats(1).writes, writes3 = stats(3).writes;
  ASSERT_TRUE(slow("nvme=read drive=nvme0 delay=400"));
  MachineRig::Cmd first = write_new(0, 1, 1);
  ASSERT_TRUE(held(1));
  MachineRig::Cmd rest = write_new(1, 2, 2);
  EXPECT_EQ(rig_->wait(rest), 0);
  EXPECT_EQ(rig_->wait(first), 0);
  EXPECT_EQ(stats(0).reads - reads0, 1u) << "drive 0 was read again for the second write";
  EXPECT_EQ(stats(1).writes - writes1, 1u);
  EXPECT_EQ(stats(3).writes - writes3, 1u) << "P of the row was written more than once";
  expect_written();
}

// Writes of a stream, with another write in flight on the group (row 6's; every write to drive 0 is held
// back, one after the other): a write of blocks 0 to 4 writes row 0 whole and ends inside row 1. While row
// 0's write is held back, the next write of the stream brings block 5, the rest of row 1: row 1 is then
// written once, whole, and no member is read (the first write's part of row 1 waited for it instead of
// reading the row's old contents for its parity).
TEST_F(MachineSharedRow, AWriteEndingInsideARowWaitsThereForTheNextWriteOfTheStream) {
  const uint64_t reads0 = reads();
  ASSERT_TRUE(slow("nvme=write drive=nvme0 delay=400"));
  MachineRig::Cmd other = write_new(18, 3, 3);
  ASSERT_TRUE(writes_started(1));
  MachineRig::Cmd first = write_new(0, 5, 1);
  ASSERT_TRUE(writes_started(2));
  MachineRig::Cmd next = write_new(5, 1, 2);
  EXPECT_EQ(rig_->wait(next), 0);
  EXPECT_EQ(rig_->wait(first), 0);
  EXPECT_EQ(rig_->wait(other), 0);
  EXPECT_EQ(reads() - reads0, 0u) << "row 1 was read back for its parity";
  expect_written();
}

// A write alone on its group that ends inside a row does not wait for a write that may never come: its
// last row is read for its parity while its other rows are still being written.
TEST_F(MachineSharedRow, AWriteAloneReadsItsLastRowAtOnce) {
  const uint64_t reads0 = reads();
  ASSERT_TRUE(slow("nvme=write drive=nvme0 delay=2000"));
  MachineRig::Cmd first = write_new(0, 5, 1);
  ASSERT_TRUE(held(1));
  EXPECT_TRUE(MachineRig::wait_for([&] { return reads() > reads0; }, std::chrono::milliseconds(1000)))
      << "row 1 was not read while row 0's write was held back";
  EXPECT_EQ(rig_->wait(first), 0);
  expect_written();
}

}  // namespace
}  // namespace vorla::gpu
