// The kernels' data path over in-memory member drives: writes land where the layout says with parity
// that ISA-L accepts, reads come back with members failed, rebuild restores a blanked member, and the
// contract rules (range, read-only, flush, stop, direct reads) hold.
#include <gtest/gtest.h>
#include <isa-l/raid.h>

#include <algorithm>
#include <random>
#include <tuple>

#include "testing/gpu/kernel_harness.h"

namespace vorla::gpu {
namespace {

using testing::KernelHarness;

// The generator restarts from the seed, so one seed gives the same bytes on each run and a failing
// case can be repeated. The size is a multiple of 4096, so the four-byte copies end exactly at the
// end of the vector.
std::vector<uint8_t> pattern(size_t blocks, uint32_t seed) {
  std::vector<uint8_t> v(blocks * 4096);
  std::mt19937 rng(seed);
  for (size_t i = 0; i < v.size(); i += 4) {
    uint32_t x = rng();
    std::memcpy(&v[i], &x, 4);
  }
  return v;
}

// Submits first, because submit is what hands out the pages, then fills them and only then waits.
// This relies on the kernels not running between submit and wait. Returns the NVMe status, 0 on
// success; a tail shorter than 4096 bytes would be dropped by the division.
uint16_t write_blocks(KernelHarness& h, uint64_t slba, const std::vector<uint8_t>& data, int q = 1) {
  uint32_t n = static_cast<uint32_t>(data.size() / 4096);
  auto io = h.submit(nvme::kIoWrite, slba, n, q);
  for (uint32_t i = 0; i < n; ++i) std::memcpy(io.pages[i], &data[i * 4096], 4096);
  return h.wait(io, q);
}

// The pages are filled with 0xEE before the wait, so a block the kernels never delivered shows as
// a mismatch instead of passing on old page contents. The data is copied out whatever the status
// is, so a caller that cares about errors has to pass the status pointer.
std::vector<uint8_t> read_blocks(KernelHarness& h, uint64_t slba, uint32_t n, uint16_t* status = nullptr) {
  auto io = h.submit(nvme::kIoRead, slba, n);
  for (auto* p : io.pages) std::memset(p, 0xEE, 4096);
  uint16_t st = h.wait(io);
  if (status) *status = st;
  std::vector<uint8_t> out(size_t{n} * 4096);
  for (uint32_t i = 0; i < n; ++i) std::memcpy(&out[i * 4096], io.pages[i], 4096);
  return out;
}

// Every stripe's P (and Q) checked by ISA-L over the members' blocks.
void expect_parity_consistent(KernelHarness& h) {
  // A row takes one block from each member, at the same member block number r. The blocks are
  // gathered by position, data first, then P, then Q, because ISA-L expects the parity blocks
  // last. Call it with no write outstanding, as a row between its data and parity writes does not
  // check out.
  Geometry g = h.geometry();
  for (uint64_t r = 0; r < g.rows; ++r) {
    std::vector<void*> v;
    for (unsigned pos = 0; pos < unsigned(g.data + g.parity); ++pos)
      v.push_back(h.member_block(position_member(g, r, pos), r));
    int rc = g.parity == 1 ? xor_check(static_cast<int>(v.size()), 4096, v.data())
                           : pq_check(static_cast<int>(v.size()), 4096, v.data());
    // ASSERT leaves this helper only, at the first bad row; the calling test goes on.
    ASSERT_EQ(rc, 0) << "row " << r;
  }
}

// Relaunches the kernels with the given members failed.
void relaunch_failed(KernelHarness& h, std::vector<unsigned> failed) {
  // The kernels have to be stopped before new states are published, and they take them up at the
  // launch. Members not listed get state 1, which also turns a member that was being rebuilt into
  // a healthy one. Drive contents are left alone, so data written earlier is still there to be
  // read. An empty list publishes an optimal group.
  ASSERT_TRUE(h.stop());
  std::vector<uint8_t> states(h.config().members, 1);
  for (unsigned m : failed) states[m] = 3;
  h.publish(failed.empty() ? kDgsOptimal : kDgsDegraded, states);
  h.launch();
}

// Writes data from block 0 in writes of 16 blocks (the last one shorter), each on fresh pages.
void write_in_chunks(KernelHarness& h, const std::vector<uint8_t>& data) {
  // Each write is waited for before the next reset_pages, so no outstanding command loses its
  // pages. With 40 blocks the writes start at 0, 16 and 32, the last one 8 long. A failed ASSERT
  // returns from here only, which is why callers wrap the call in ASSERT_NO_FATAL_FAILURE.
  const uint64_t blocks = data.size() / 4096;
  for (uint64_t b = 0; b < blocks; b += 16) {
    h.reset_pages();
    uint64_t len = std::min<uint64_t>(16, blocks - b);
    ASSERT_EQ(write_blocks(h, b, std::vector<uint8_t>(data.begin() + b * 4096, data.begin() + (b + len) * 4096)), 0)
        << "block " << b;
  }
}

// With block_num 0 the group gets 24 blocks for each data member: five members give 96 under RAID5
// and 72 under RAID6. The default counts one redundant member for any mode but RAID6, so the
// mirrored and striped tests pass their own size.
KernelHarness::Config config(uint8_t mode, unsigned n, uint64_t block_num = 0) {
  KernelHarness::Config c;
  c.mode = mode;
  c.members = n;
  c.block_num = block_num ? block_num : 24 * (n - (mode == kRaid6 ? 2 : 1));
  return c;
}

// ---- RAID5 / RAID6 ----------------------------------------------------------------------------------------
class ParityGroup : public ::testing::TestWithParam<std::tuple<uint8_t, unsigned>> {};

// Compares the group with a shadow copy in memory, first healthy and then under each set of failed
// members the level must survive. The writes are issued one at a time, so where two overlap the
// later one wins in the group and the shadow alike.
TEST_P(ParityGroup, RandomWritesKeepStripesConsistentAndReadBackWithFailures) {
  auto [mode, n] = GetParam();
  KernelHarness h(config(mode, n));
  h.publish(kDgsOptimal);
  h.launch();
  Geometry g = h.geometry();
  // Blocks that no write hits are compared as zeros, so the drives must start zeroed. Such rows
  // pass the parity check too, since P and Q over zeros are zero.
  std::vector<uint8_t> shadow(g.capacity * 4096, 0);
  std::mt19937 rng(n * 10 + mode);
  for (int i = 0; i < 40; ++i) {
    uint32_t len = 1 + rng() % 20;
    // The + 1 lets a write end on the last block: with capacity 48 and length 20 the start is 0 to
    // 28. The capacity must stay at or above the longest write, or the unsigned subtraction wraps.
    uint64_t slba = rng() % (g.capacity - len + 1);
    auto data = pattern(len, rng());
    ASSERT_EQ(write_blocks(h, slba, data, 1 + i % 2), 0) << "write " << i;
    std::memcpy(&shadow[slba * 4096], data.data(), data.size());
    h.reset_pages();
  }
  expect_parity_consistent(h);
  EXPECT_EQ(read_blocks(h, 0, static_cast<uint32_t>(g.capacity)), shadow);

  // RAID5 gets each single member; RAID6 gets the pairs as well, with b above a so that no pair
  // comes twice. Four RAID6 members give 4 + 6 = 10 sets.
  std::vector<std::vector<unsigned>> failures;
  for (unsigned a = 0; a < n; ++a) {
    failures.push_back({a});
    for (unsigned b = a + 1; b < n && mode == kRaid6; ++b) failures.push_back({a, b});
  }
  // Nothing is written in this loop, so the same shadow holds for each set of failures.
  for (const auto& f : failures) {
    relaunch_failed(h, f);
    h.reset_pages();
    uint16_t st = 0xFFFF;
    auto got = read_blocks(h, 0, static_cast<uint32_t>(g.capacity), &st);
    EXPECT_EQ(st, 0) << "failed " << f[0];
    EXPECT_TRUE(got == shadow) << "members failed: " << f[0] << (f.size() > 1 ? "," + std::to_string(f[1]) : "");
  }
}

// Overlapping read-modify-write cycles on one stripe would lose a parity update, which the parity
// check would then show. No reset_pages is called until the last wait, as the pages of all these
// commands are in use together.
TEST_P(ParityGroup, ConcurrentWritesSharingStripesKeepParity) {
  auto [mode, n] = GetParam();
  KernelHarness h(config(mode, n));
  h.publish(kDgsOptimal);
  h.launch();
  Geometry g = h.geometry();
  std::vector<uint8_t> shadow(g.capacity * 4096, 0);
  // Single-block and short writes on both queues, all outstanding at once, many in the same stripes.
  std::vector<std::pair<KernelHarness::Io, int>> ios;
  // The writes follow each other without overlap: block 0, blocks 1-2, blocks 3-5 and so on, on
  // queues 1, 2, 1. The shadow therefore does not depend on the order in which they complete.
  uint64_t b = 0;
  for (int i = 0; b < g.capacity; ++i) {
    uint32_t len = std::min<uint64_t>(1 + i % 3, g.capacity - b);
    auto data = pattern(len, 1000 + i);
    int q = 1 + i % 2;
    auto io = h.submit(nvme::kIoWrite, b, len, q);
    for (uint32_t k = 0; k < len; ++k) std::memcpy(io.pages[k], &data[k * 4096], 4096);
    std::memcpy(&shadow[b * 4096], data.data(), data.size());
    ios.emplace_back(io, q);
    b += len;
  }
  // Parity is checked only after the last completion, because a stripe may be inconsistent while a
  // write to it is under way.
  for (auto& [io, q] : ios) ASSERT_EQ(h.wait(io, q), 0);
  expect_parity_consistent(h);
  h.reset_pages();
  EXPECT_TRUE(read_blocks(h, 0, static_cast<uint32_t>(g.capacity)) == shadow);
}

// Takes member 1 through failure, degraded writes, replacement by a blank drive and rebuild, with
// base following each acknowledged write. The final read with another member failed proves that
// the rebuilt contents are usable.
TEST_P(ParityGroup, DegradedWritesReadBackAndRebuildRestoresMember) {
  auto [mode, n] = GetParam();
  KernelHarness h(config(mode, n));
  h.publish(kDgsOptimal);
  h.launch();
  Geometry g = h.geometry();
  auto base = pattern(g.capacity, 99);
  ASSERT_NO_FATAL_FAILURE(write_in_chunks(h, base));
  // Member 1 fails; partial writes go on degraded.
  relaunch_failed(h, {1});
  std::mt19937 rng(5);
  for (int i = 0; i < 20; ++i) {
    h.reset_pages();
    uint32_t len = 1 + rng() % 5;
    uint64_t slba = rng() % (g.capacity - len + 1);
    auto data = pattern(len, rng());
    ASSERT_EQ(write_blocks(h, slba, data), 0);
    std::memcpy(&base[slba * 4096], data.data(), data.size());
  }
  h.reset_pages();
  EXPECT_TRUE(read_blocks(h, 0, static_cast<uint32_t>(g.capacity)) == base);

  // The member is replaced by a blank drive and rebuilt.
  ASSERT_TRUE(h.stop());
  // Blanking removes the old contents, so a block the rebuild skipped cannot pass on what it held
  // before.
  std::fill(h.drive(1).data.begin(), h.drive(1).data.end(), 0);
  std::vector<uint8_t> states(n, 1);
  states[1] = kPdsRebuild;
  // Position 0, set before the launch, makes the rebuild cover the member from its first block.
  h.ipc()->pd_rebuild_pos[1] = 0;
  h.publish(kDgsRecovery, states);
  h.launch();
  // These are read before the test runs a round, so the launch itself must have picked the group
  // and listed the member.
  EXPECT_EQ(h.ipc()->work_dg, 0);
  EXPECT_EQ(h.ipc()->rebuild_count, 1);
  EXPECT_EQ(h.ipc()->rebuild_slots[0], 1);
  // Two equal zeros would also end this wait; the check of progress_end after it tells a finished
  // walk from one that never began.
  ASSERT_TRUE(h.run_until([&] { return h.ipc()->progress_cur == h.ipc()->progress_end; }));
  // Progress counts eight units for each 4096-byte block, so 24 rows end at 192.
  EXPECT_EQ(h.ipc()->progress_end, g.rows * 8);
  expect_parity_consistent(h);
  // With member 0 gone, RAID5 needs member 1 in each row to recompute the missing block, so a
  // wrong rebuilt block would surface in the read.
  relaunch_failed(h, {0});
  h.reset_pages();
  EXPECT_TRUE(read_blocks(h, 0, static_cast<uint32_t>(g.capacity)) == base);
}

// Member 2 begins to refuse writes while the group is running as optimal. The host's writes must
// still succeed, so base is updated after each one, and the surviving members must hold enough to
// recompute what member 2 missed.
TEST_P(ParityGroup, MemberFailingMidWriteLeavesStripesReadable) {
  auto [mode, n] = GetParam();
  KernelHarness h(config(mode, n));
  h.publish(kDgsOptimal);
  h.launch();
  Geometry g = h.geometry();
  auto base = pattern(g.capacity, 3);
  ASSERT_NO_FATAL_FAILURE(write_in_chunks(h, base));
  h.drive(2).fail_writes_after = 3;
  std::mt19937 rng(8);
  for (int i = 0; i < 12; ++i) {
    h.reset_pages();
    uint32_t len = 1 + rng() % 9;
    uint64_t slba = rng() % (g.capacity - len + 1);
    auto data = pattern(len, rng());
    ASSERT_EQ(write_blocks(h, slba, data), 0) << "write " << i;
    std::memcpy(&base[slba * 4096], data.data(), data.size());
  }
  // The test never sets this state; the kernels have to record the failure and count the errors
  // themselves.
  EXPECT_EQ(h.ipc()->pd_state[2], kPdsFailed);
  EXPECT_GT(h.ipc()->pd_dma_errors[2], 0u);
  // The host sees the failure and restarts the kernels degraded; the data is intact.
  relaunch_failed(h, {2});
  h.reset_pages();
  EXPECT_TRUE(read_blocks(h, 0, static_cast<uint32_t>(g.capacity)) == base);
}

// Starts at the smallest groups with two data members, three for RAID5 and four for RAID6;
// pq_check needs at least four blocks. Up to eight members this makes 6 + 5 = 11 cases.
std::vector<std::tuple<uint8_t, unsigned>> parity_cases() {
  std::vector<std::tuple<uint8_t, unsigned>> v;
  for (unsigned n = 3; n <= 8; ++n) v.emplace_back(kRaid5, n);
  for (unsigned n = 4; n <= 8; ++n) v.emplace_back(kRaid6, n);
  return v;
}
// Test names must be unique within the suite and hold no punctuation, hence forms such as Raid5x3.
INSTANTIATE_TEST_SUITE_P(Levels, ParityGroup, ::testing::ValuesIn(parity_cases()), [](const auto& info) {
  return std::string(std::get<0>(info.param) == kRaid5 ? "Raid5x" : "Raid6x") + std::to_string(std::get<1>(info.param));
});

// ---- mirrored and striped ---------------------------------------------------------------------------------
struct Layout {
  uint8_t mode;
  unsigned n;
};

// A mode other than RAID0 and RAID1 is named Raid10x, so a new mode in the suites needs its own
// branch here.
std::string layout_name(const ::testing::TestParamInfo<Layout>& info) {
  const char* level = info.param.mode == kRaid0 ? "Raid0x" : info.param.mode == kRaid1 ? "Raid1x" : "Raid10x";
  return level + std::to_string(info.param.n);
}

class StripedGroup : public ::testing::TestWithParam<Layout> {};
class MirrorGroup : public ::testing::TestWithParam<Layout> {};

// Looks at the drives' memory directly and checks each copy of each block before reading through
// the kernels, as a write and a read wrong in the same way would cancel out. The expected places
// come from block_place, so this ties the kernels to that function and not to fixed numbers.
TEST_P(StripedGroup, BlocksLandAtLayoutPlaces) {
  const auto [mode, n] = GetParam();
  KernelHarness h(config(mode, n, 60));
  h.publish(kDgsOptimal);
  h.launch();
  Geometry g = h.geometry();
  auto data = pattern(g.capacity, mode);
  ASSERT_EQ(write_blocks(h, 0, data), 0);
  for (uint64_t b = 0; b < g.capacity; ++b) {
    for (unsigned c = 0; c < copy_count(g); ++c) {
      Place p = block_place(g, b, c);
      ASSERT_EQ(std::memcmp(h.member_block(p.member, p.member_block), &data[b * 4096], 4096), 0)
          << "block " << b << " copy " << c;
    }
  }
  EXPECT_TRUE(read_blocks(h, 0, static_cast<uint32_t>(g.capacity)) == data);
}

INSTANTIATE_TEST_SUITE_P(Levels, StripedGroup,
                         ::testing::Values(Layout{kRaid0, 3}, Layout{kRaid10, 4}, Layout{kRaid1, 3}), layout_name);

TEST_P(MirrorGroup, ReadAnswersWithOneMemberFailed) {
  const auto [mode, n] = GetParam();
  // A new harness for each member keeps an earlier failure from adding up to two failed members,
  // which a two-way mirror could not survive.
  for (unsigned failed = 0; failed < n; ++failed) {
    SCOPED_TRACE(failed);
    KernelHarness h(config(mode, n, 40));
    h.publish(kDgsOptimal);
    h.launch();
    Geometry g = h.geometry();
    auto data = pattern(g.capacity, failed);
    ASSERT_EQ(write_blocks(h, 0, data), 0);
    // Failed while running: the read fails over to the other copy and the member is given up.
    h.drive(failed).fail_io = true;
    h.reset_pages();
    uint16_t st = 0xFFFF;
    EXPECT_TRUE(read_blocks(h, 0, static_cast<uint32_t>(g.capacity), &st) == data);
    EXPECT_EQ(st, 0);
    // Failed at launch.
    relaunch_failed(h, {failed});
    h.reset_pages();
    // fail_io is still set, so the data has to come from the other copies here as well.
    EXPECT_TRUE(read_blocks(h, 0, static_cast<uint32_t>(g.capacity), &st) == data);
    EXPECT_EQ(st, 0);
  }
}

// The group is stopped before the drive is saved and no host write follows, so the rebuilt drive
// can be compared byte for byte with the saved one.
TEST_P(MirrorGroup, RebuildRestoresMember) {
  const auto [mode, n] = GetParam();
  KernelHarness h(config(mode, n, 48));
  h.publish(kDgsOptimal);
  h.launch();
  Geometry g = h.geometry();
  ASSERT_EQ(write_blocks(h, 0, pattern(g.capacity, 11)), 0);
  ASSERT_TRUE(h.stop());
  std::vector<uint8_t> saved = h.drive(1).data;
  std::fill(h.drive(1).data.begin(), h.drive(1).data.end(), 0);
  std::vector<uint8_t> states(n, 1);
  states[1] = kPdsRebuild;
  h.ipc()->pd_rebuild_pos[1] = 0;
  h.publish(kDgsRecovery, states);
  h.launch();
  ASSERT_TRUE(h.run_until([&] { return h.ipc()->progress_cur == h.ipc()->progress_end; }));
  // A rebuild walks all of a member's blocks. For RAID10 these are its own half and its mirror
  // half: 48 blocks in two copies over 4 members make 24 each, so the end is 192.
  EXPECT_EQ(h.ipc()->progress_end, g.member_blocks * 8);
  EXPECT_TRUE(h.drive(1).data == saved);
}

// Two- and three-way mirrors and a striped mirror.
INSTANTIATE_TEST_SUITE_P(Levels, MirrorGroup,
                         ::testing::Values(Layout{kRaid1, 2}, Layout{kRaid1, 3}, Layout{kRaid10, 4}), layout_name);

// ---- initialisation ------------------------------------------------------------------------------------
TEST(RaidKernel, InitialisationComputesParityFromData) {
  // Random contents on all members, parity places included, make the parity wrong at the start. On
  // zeroed drives the check would pass without any initialisation.
  for (uint8_t mode : {kRaid5, kRaid6}) {
    KernelHarness h(config(mode, 5));
    for (unsigned m = 0; m < 5; ++m) {
      auto junk = pattern(h.drive(m).data.size() / 4096, 100 + m);
      h.drive(m).data = junk;
    }
    h.publish(kDgsInit, {}, 0);
    h.launch();
    ASSERT_TRUE(h.run_until([&] { return h.ipc()->progress_cur == h.ipc()->progress_end; }));
    EXPECT_EQ(h.ipc()->work_dg, 0);
    expect_parity_consistent(h);
  }
}

TEST(RaidKernel, ZeroInitialisationClearsEveryMember) {
  KernelHarness h(config(kRaid6, 4));
  for (unsigned m = 0; m < 4; ++m) std::fill(h.drive(m).data.begin(), h.drive(m).data.end(), 0x5A);
  h.publish(kDgsInit, {}, 0);
  // Set after publish and before launch, the same order the tests use for the check policy and the
  // read-only flag, so that the group entry is complete when the kernels start.
  h.ipc()->dg_active[0].zero_init = 1;
  h.launch();
  ASSERT_TRUE(h.run_until([&] { return h.ipc()->progress_cur == h.ipc()->progress_end; }));
  Geometry g = h.geometry();
  for (unsigned m = 0; m < 4; ++m) {
    // One byte of each block is sampled. It held 0x5A before, so a zero shows that the block was
    // reached.
    for (uint64_t b = 0; b < g.member_blocks; ++b) ASSERT_EQ(h.member_block(m, b)[17], 0) << m << "/" << b;
  }
}

// ---- consistency check ---------------------------------------------------------------------------------
struct CcCase {
  uint8_t mode;
  unsigned n;
  // Picks the expected outcome: stop-on-error reports kCceFoundInconsistent and leaves the block,
  // auto-fix reports fixed_kind and restores it.
  uint8_t policy;
  unsigned bad_member;  // the copy or parity block spoiled, at member block bad_block
  uint64_t bad_block;
  uint64_t place;       // what the event reports: stripe number (RAID5/6) or group block (RAID1/10)
  uint64_t fixed_kind;  // event kind under auto-fix
};

// The host's side of the event list: takes the published events and clears list, count and flag.
std::vector<uint64_t> take_events(IPCPage* ipc) {
  // A clear flag means the list still belongs to the kernels, so it is left untouched and the
  // result is empty. The entries are zeroed before the count because the count bounds that loop,
  // and the flag goes last because clearing it hands the list back to the kernels.
  std::vector<uint64_t> ev;
  if (ipc->cc_events_pending == 0) return ev;
  for (uint32_t i = 0; i < dv::cc_event_nr; ++i) ev.push_back(dv::cc_event_list[i]);
  for (uint32_t i = 0; i < dv::cc_event_nr; ++i) dv::cc_event_list[i] = 0;
  dv::cc_event_nr = 0;
  ipc->cc_events_pending = 0;
  return ev;
}

// Each case writes good data, stops, spoils one block in the drive's memory and starts again with
// a consistency check. The spoiled block is parity or a mirror copy, so the data needed to restore
// it is intact.
TEST(RaidKernel, ConsistencyCheckReportsAndRepairsUnderItsPolicy) {
  // RAID5 x4 row 5: P on member 4-1-(5 mod 4) = 2. RAID6 x5 row 6: P on member 5-1-1 = 3, Q on member 4.
  // RAID1 block 7 on member 1. RAID10 x4 block 13 (row 3, index 1): mirror on member 2 at rows + 3.
  const CcCase cases[] = {
      {kRaid5, 4, kCcpStopOnError, 2, 5, 5, kCceRepaired}, {kRaid5, 4, kCcpAutoFix, 2, 5, 5, kCceRepaired},
      {kRaid6, 5, kCcpStopOnError, 4, 6, 6, kCceRepaired}, {kRaid6, 5, kCcpAutoFix, 4, 6, 6, kCceRepaired},
      {kRaid1, 2, kCcpStopOnError, 1, 7, 7, kCceForceResynced}, {kRaid1, 3, kCcpAutoFix, 1, 7, 7, kCceForceResynced},
      {kRaid10, 4, kCcpStopOnError, 2, 12 + 3, 13, kCceForceResynced},
      {kRaid10, 4, kCcpAutoFix, 2, 12 + 3, 13, kCceForceResynced},
  };
  for (const CcCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << int(c.mode) << " policy " << int(c.policy));
    // 48 blocks give RAID10 on four members 12 rows, which puts the mirror half at member block 12
    // and the spoiled block at 15.
    KernelHarness h(config(c.mode, c.n, c.mode == kRaid10 ? 48 : 36));
    h.publish(kDgsOptimal);
    h.launch();
    Geometry g = h.geometry();
    auto data = pattern(g.capacity, c.mode);
    ASSERT_EQ(write_blocks(h, 0, data), 0);
    ASSERT_TRUE(h.stop());
    std::vector<uint8_t> good(h.member_block(c.bad_member, c.bad_block), h.member_block(c.bad_member, c.bad_block) + 4096);
    std::memset(h.member_block(c.bad_member, c.bad_block), 0x3C, 4096);
    h.publish(kDgsOptimal, {}, 0);
    h.ipc()->dg_active[0].cc_policy = c.policy;
    h.launch();
    ASSERT_TRUE(h.run_until([&] { return h.ipc()->cc_events_pending != 0; }));
    EXPECT_EQ(h.ipc()->work_dg, 0);
    // RAID10 compares a row with its mirror in one step, so the walk covers the rows, 12 * 8 = 96,
    // and not the 24 blocks a member holds. RAID1 with 36 blocks ends at 288.
    EXPECT_EQ(h.ipc()->progress_end, (c.mode == kRaid10 ? g.rows : g.member_blocks) * 8);
    // Taking the events also frees the list. A walk that stands still after this does so because
    // of its policy and not because it waits for the host.
    auto ev = take_events(h.ipc());
    ASSERT_EQ(ev.size(), 1u);
    if (c.policy == kCcpStopOnError) {
      EXPECT_EQ(ev[0], cc_event(kCceFoundInconsistent, c.place));
      // The walk stops at the inconsistency and leaves it.
      for (int i = 0; i < 200; ++i) h.round();
      EXPECT_LT(h.ipc()->progress_cur, h.ipc()->progress_end);
      EXPECT_EQ(h.ipc()->cc_events_pending, 0);
      EXPECT_NE(std::memcmp(h.member_block(c.bad_member, c.bad_block), good.data(), 4096), 0);
    } else {
      EXPECT_EQ(ev[0], cc_event(c.fixed_kind, c.place));
      ASSERT_TRUE(h.run_until([&] { return h.ipc()->progress_cur == h.ipc()->progress_end; }));
      EXPECT_EQ(std::memcmp(h.member_block(c.bad_member, c.bad_block), good.data(), 4096), 0);
      EXPECT_EQ(h.ipc()->cc_events_pending, 0);
    }
  }
}

// Covers the handover of the event list: while the flag is set the list is the host's, so the
// kernels must hold back both their event and their progress, and still lose no event once the
// host catches up.
TEST(RaidKernel, ConsistencyCheckAppendsOnlyWhileTheHostHasNonePending) {
  KernelHarness h(config(kRaid6, 4, 60));
  h.publish(kDgsOptimal);
  h.launch();
  Geometry g = h.geometry();
  ASSERT_EQ(write_blocks(h, 0, pattern(g.capacity, 4)), 0);
  ASSERT_TRUE(h.stop());
  // Changes eight bytes of one data block in three rows. 60 blocks over two data members make 30
  // rows, so row 20 exists.
  for (uint64_t row : {2, 9, 20}) std::memset(h.member_block(position_member(g, row, 0), row) + 100, 0x77, 8);
  h.publish(kDgsOptimal, {}, 0);
  h.ipc()->dg_active[0].cc_policy = kCcpAutoFix;
  h.ipc()->cc_events_pending = 1;  // the host has not fetched an earlier batch yet
  dv::cc_event_nr = 1;
  // Place 1000 lies beyond the group's rows, so this event cannot be mistaken for one the check
  // produces.
  dv::cc_event_list[0] = cc_event(kCceRepaired, 1000);
  h.launch();
  for (int i = 0; i < 300; ++i) h.round();
  EXPECT_EQ(dv::cc_event_nr, 1u);                   // nothing appended to the host's batch
  // Row 2 is the first bad one and its event cannot be delivered, so progress may reach the start
  // of that row, 16, and no further.
  EXPECT_LE(h.ipc()->progress_cur, uint64_t{2 * 8});  // and no progress past a waiting event
  std::vector<uint64_t> all = take_events(h.ipc());
  // The list is drained on each poll, since a batch left pending would hold the walk before its
  // end.
  ASSERT_TRUE(h.run_until([&] {
    auto ev = take_events(h.ipc());
    all.insert(all.end(), ev.begin(), ev.end());
    return h.ipc()->progress_cur == h.ipc()->progress_end && h.ipc()->cc_events_pending == 0;
  }));
  // Sorting makes the result independent of how the events were split into batches and in what
  // order they came.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<uint64_t>{cc_event(kCceRepaired, 2), cc_event(kCceRepaired, 9),
                                        cc_event(kCceRepaired, 20), cc_event(kCceRepaired, 1000)}));
}

// ---- contract rules ------------------------------------------------------------------------------------
TEST(RaidKernel, RefusesPastCapacityAndWritesToReadOnlyGroups) {
  KernelHarness h(config(kRaid5, 4, 30));
  h.publish(kDgsOptimal);
  h.launch();
  Geometry g = h.geometry();
  struct Case {
    uint8_t opc;
    uint64_t slba;
    uint32_t n;
    uint16_t status;
  } cases[] = {
      {nvme::kIoRead, g.capacity - 1, 1, kStOk},
      {nvme::kIoRead, g.capacity, 1, kStOutOfRange},
      {nvme::kIoWrite, g.capacity - 1, 2, kStOutOfRange},
      {nvme::kIoRead, ~0ull, 2, kStOutOfRange},  // would wrap
      {0x7F, 0, 1, kStInvalidOpcode},
  };
  // In the wrapping case ~0 + 2 comes to 1 in 64 bits, which a check on the plain sum would
  // accept. The unknown opcode uses a valid range, so its refusal can only come from the opcode.
  for (const Case& c : cases) {
    h.reset_pages();
    auto io = h.submit(c.opc, c.slba, c.n);
    EXPECT_EQ(h.wait(io), c.status) << int(c.opc) << "@" << c.slba;
  }
  ASSERT_TRUE(h.stop());
  h.publish(kDgsOptimal);
  h.ipc()->dg_active[0].flags = kIpcDgReadOnly;
  h.launch();
  auto io = h.submit(nvme::kIoWrite, 0, 1);
  uint16_t st = h.wait(io);
  EXPECT_EQ(st, kStWriteProtected);
  // The do-not-retry bit must be set, because repeating the write cannot succeed while the group
  // is read-only.
  EXPECT_TRUE(nvme::status_dnr(st));
}

// Member 2 is failed while the group is published as optimal, so the member's own state has to
// decide. The other four get exactly one flush each, and the host sees a single completion.
TEST(RaidKernel, FlushReachesEveryWritableMember) {
  KernelHarness h(config(kRaid6, 5));
  h.publish(kDgsOptimal, {1, 1, 3, 1, 1});
  h.launch();
  auto io = h.submit(nvme::kIoFlush, 0, 0);
  EXPECT_EQ(h.wait(io), 0);
  for (unsigned m = 0; m < 5; ++m) EXPECT_EQ(h.drive(m).flushes, m == 2 ? 0u : 1u) << m;
}

// Six blocks fill two rows of three data blocks, and parity sits on member 3 in row 0 and member 2
// in row 1, so both rows have data on the failed member 1. The error must leave the do-not-retry
// bit clear so that the host may issue the read again.
TEST(RaidKernel, DirectReadNeedingReconstructionIsRetryable) {
  KernelHarness h(config(kRaid5, 4));
  h.publish(kDgsOptimal, {1, 3, 1, 1});
  h.launch();
  auto io = h.submit(nvme::kIoRead, 0, 6, 1, /*direct=*/true);
  uint16_t st = h.wait(io);
  EXPECT_NE(st, 0);
  EXPECT_FALSE(nvme::status_dnr(st));
  // A direct read whose blocks are all readable is served.
  auto ok = h.submit(nvme::kIoRead, 2, 1, 1, /*direct=*/true);
  EXPECT_EQ(h.wait(ok), 0);
}

TEST(RaidKernel, StopCompletesEveryFetchedCommandThenEnds) {
  KernelHarness h(config(kRaid5, 4));
  h.publish(kDgsOptimal);
  h.launch();
  std::vector<KernelHarness::Io> ios;
  // The starts run from 0 to 57 in steps of 3, so the writes do not overlap and stay within the 72
  // blocks.
  for (int i = 0; i < 20; ++i) ios.push_back(h.submit(nvme::kIoWrite, (i * 3) % 60, 3, 1 + i % 2));
  // Two rounds let the kernels fetch commands without time being given to finish them all, so the
  // stop meets work in progress.
  h.round();
  h.round();
  ASSERT_TRUE(h.stop());
  std::vector<std::pair<uint16_t, uint16_t>> done;
  h.reap(1, done);
  h.reap(2, done);
  // Everything fetched before the stop has a completion; nothing else was fetched.
  uint32_t fetched = dv::nvme_qps[qp_dg_index(0, 1)].k_sq_pos + dv::nvme_qps[qp_dg_index(0, 2)].k_sq_pos;
  EXPECT_EQ(done.size(), fetched);
  // Without this, a run that fetched nothing would pass as 0 == 0.
  EXPECT_GT(done.size(), 0u);
}

TEST(RaidKernel, SilentMemberIsGivenUpAfterTheTimeOutAndTheStopReturns) {
  KernelHarness h(config(kRaid5, 4));
  h.publish(kDgsOptimal);
  h.launch();
  Geometry g = h.geometry();
  auto data = pattern(g.capacity, 21);
  ASSERT_EQ(write_blocks(h, 0, data), 0);
  // Lowered only after the data is written, so the short limit applies to the read under test and
  // not to the setup.
  dv::g_member_timeout_ns = 1'000'000;  // 1 ms of the platform clock
  h.drive(1).dead = true;               // never completes anything from now on
  // What the server does for a member given up: its queues reset, nothing queued on it moves data any more.
  std::atomic_ref<uint32_t>(dv::ipc->pd_reset_slots).fetch_or(1u << 1);
  // Both words carry one bit for each member slot and are shared with the kernels, hence the
  // atomic updates. They are set before the read is submitted, so the kernels find the member
  // already reset and fenced when its time-out expires.
  std::atomic_ref<uint32_t>(dv::ipc->pd_fenced_slots).fetch_or(1u << 1);
  h.reset_pages();
  auto io = h.submit(nvme::kIoRead, 0, static_cast<uint32_t>(g.capacity));
  // The stop waits for nothing the member holds: its operations are abandoned, it is reported missing,
  // and the read is served from the others.
  uint16_t st = 0xFFFF;
  // The time-out follows the clock and not the number of rounds, so each poll sleeps 50
  // microseconds; 1 ms then takes about 20 polls at most. 0xFFFF stands for no completion yet.
  ASSERT_TRUE(h.run_until([&] {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    std::vector<std::pair<uint16_t, uint16_t>> done;
    h.reap(1, done);
    for (auto& [cid, s] : done) {
      if (cid == io.cid) st = s;
    }
    return st != 0xFFFF;
  }, 200000));
  EXPECT_EQ(st, 0);
  for (uint32_t i = 0; i < g.capacity; ++i) ASSERT_EQ(std::memcmp(io.pages[i], &data[i * 4096], 4096), 0) << i;
  // A member that stays silent ends as missing, unlike one that answers with errors, which ends as
  // failed.
  EXPECT_EQ(h.ipc()->pd_state[1], kPdsMissing);
  EXPECT_TRUE(h.stop());
}

TEST(RaidKernel, WarpsOnSeveralThreadsKeepStripesConsistent) {
  KernelHarness h(config(kRaid6, 6));
  h.publish(kDgsOptimal);
  h.launch();
  Geometry g = h.geometry();
  std::vector<uint8_t> shadow(g.capacity * 4096, 0);
  // Keyed by queue and command id together, since an id is only unique within its queue. It is
  // filled before the threads start, and the predicate changes it without a lock, so the predicate
  // must run on one thread at a time.
  std::map<std::pair<int, uint16_t>, bool> pending;
  uint64_t b = 0;
  for (int i = 0; b < g.capacity; ++i) {
    uint32_t len = std::min<uint64_t>(1 + i % 4, g.capacity - b);
    auto data = pattern(len, 500 + i);
    int q = 1 + i % 2;
    auto io = h.submit(nvme::kIoWrite, b, len, q);
    for (uint32_t k = 0; k < len; ++k) std::memcpy(io.pages[k], &data[k * 4096], 4096);
    std::memcpy(&shadow[b * 4096], data.data(), data.size());
    pending[{q, io.cid}] = true;
    b += len;
  }
  // Collects the statuses in a flag because ASSERT cannot be used inside a lambda that returns a
  // value.
  bool all_ok = true;
  ASSERT_TRUE(h.run_threaded(3, [&] {
    for (int q : {1, 2}) {
      std::vector<std::pair<uint16_t, uint16_t>> done;
      h.reap(q, done);
      for (auto& [cid, st] : done) {
        pending.erase({q, cid});
        all_ok &= st == 0;
      }
    }
    return pending.empty();
  }));
  EXPECT_TRUE(all_ok);
  expect_parity_consistent(h);
  h.reset_pages();
  EXPECT_TRUE(read_blocks(h, 0, static_cast<uint32_t>(g.capacity)) == shadow);
}

TEST(RaidKernel, CompletionsSetTheQueueBitOfTheNotifyPage) {
  KernelHarness h(config(kRaid1, 2, 8));
  h.publish(kDgsOptimal);
  h.launch();
  uint32_t notify[11] = {};
  dv::cpl_notify_page = notify;
  auto io = h.submit(nvme::kIoFlush, 0, 0, 2);
  EXPECT_EQ(h.wait(io, 2), 0);
  // The bit is the queue number less one, so queue 2 sets the word to 2.
  EXPECT_EQ(notify[0], 1u << 1);  // queue 2 is processor 1
  // The page is a local array, so the global pointer must be cleared before the test returns or
  // later kernels would write into a dead stack frame.
  dv::cpl_notify_page = nullptr;
}

TEST(RaidKernel, HeartbeatsAreKeptQuiet) {
  KernelHarness h(config(kRaid1, 2, 8));
  h.publish(kDgsOptimal);
  h.launch();
  // One round gives the kernels the chance to write a stamp; the sampled entries must still be
  // zero afterwards.
  h.round();
  EXPECT_EQ(h.ipc()->primary_stamps[0], 0u);
  EXPECT_EQ(h.ipc()->primary_stamps[5], 0u);
  EXPECT_EQ(h.ipc()->secondary_stamps[127], 0u);
}

}  // namespace
}  // namespace vorla::gpu
