// One faulty member on the simulated machine, with the kernels running and groups under I/O: a drive that
// answers late within its own time-out, a drive that errors once or for good, a stall of the whole host,
// and a consistency check on a group that loses a member while the check walks. A single faulty drive
// costs its own member at most; a stall of the host costs none.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <thread>

#include "sim/common/fault_table.h"
#include "testing/gpu/machine_rig.h"
#include "vorlaserver/gpu/kernel_state.h"

namespace vorla::gpu {
namespace {

using namespace testing;  // the rig: MachineRig, RigGroup, RigOptions, random_blocks, rig_load, rig_store

RigGroup raid5_of_four() {
  RigGroup g;
  g.mode = kRaid5;
  g.drives = {0, 1, 2, 3};
  g.block_num = 3 * 48;
  return g;
}

RigGroup raid6_of_four() {
  RigGroup g = raid5_of_four();
  g.mode = kRaid6;
  g.block_num = 2 * 48;
  return g;
}

// The host's removal notice for a drive pulled: the drive declared gone, its queues reset and fenced.
void declare_gone(MachineRig& rig, int slot) {
  rig_store(rig.ipc()->pd_state[slot], kPdsMissing);
  std::atomic_ref<uint32_t>(rig.ipc()->pd_reset_slots).fetch_or(1u << slot);
  std::atomic_ref<uint32_t>(rig.ipc()->pd_fenced_slots).fetch_or(1u << slot);
}

// Publishes g as group 0, launches the kernels and fills the group with random blocks: those blocks, or none
// when a step failed.
std::vector<uint8_t> start_filled(MachineRig& rig, const RigGroup& g, uint32_t seed) {
  rig.publish(0, g);
  if (!rig.kick()) return {};
  auto data = random_blocks(g.block_num, seed);
  if (rig.write(0, 0, data) != 0) return {};
  return data;
}

sim::FaultRule io_rule(const std::string& drive, uint8_t opc, sim::FaultAction action) {
  sim::FaultRule r;
  r.target = sim::FaultTarget::kNvmeIo;
  r.code = opc;
  r.drive = drive;
  r.action = action;
  return r;
}

// Member states the kernels report for the group's drives.
std::vector<int> member_states(MachineRig& rig, const RigGroup& g) {
  std::vector<int> st;
  for (int d : g.drives) st.push_back(rig_load(rig.ipc()->pd_state[rig.slot(d)]));
  return st;
}

// ---- time-outs: the drive's own, per member ---------------------------------------------------------------

struct TimeOutCase {
  const char* name;
  uint32_t timeout_ms;  // drive 1's own command time-out
  uint32_t delay_ms;    // its first read after the fill answers this late
  int state_after;      // drive 1's state once the read completed
};

const TimeOutCase kTimeOuts[] = {
    // A read answered after 6 s by a drive whose own time-out is 30 s: the member stays.
    {"LateReadWithinTheDrivesTimeOut", 30000, 6000, kPdsOnline},
    // A drive whose own time-out is 1 s answers after 3 s: only that member is given up.
    {"LateReadPastTheDrivesTimeOut", 1000, 3000, kPdsMissing},
};

class MachineMemberTimeOut : public ::testing::TestWithParam<TimeOutCase> {};

TEST_P(MachineMemberTimeOut, OnlyTheLateDriveIsGivenUpAndOnlyPastItsOwnTimeOut) {
  const TimeOutCase& c = GetParam();
  RigOptions o;
  o.timeouts_ms = {30000, c.timeout_ms, 30000, 30000};
  MachineRig rig(o);
  ASSERT_TRUE(rig.ok()) << rig.error();
  RigGroup g = raid5_of_four();
  auto data = start_filled(rig, g, 3);
  ASSERT_FALSE(data.empty()) << "the group did not start or fill";

  sim::FaultRule late = io_rule("nvme1", nvme::kIoRead, sim::FaultAction::kDelay);
  late.nth = 1;
  late.delay_ms = c.delay_ms;
  rig.machine().faults().add(late);
  std::vector<uint8_t> got;
  ASSERT_EQ(rig.read(0, 0, static_cast<uint32_t>(g.block_num), &got, 2), 0);
  EXPECT_TRUE(got == data);
  std::vector<int> want(4, kPdsOnline);
  want[1] = c.state_after;
  EXPECT_EQ(member_states(rig, g), want);
}

INSTANTIATE_TEST_SUITE_P(Cases, MachineMemberTimeOut, ::testing::ValuesIn(kTimeOuts),
                         [](const auto& info) { return std::string(info.param.name); });

// A drive whose own time-out is 1 s answers a read after 3 s: the kernels give the member up and serve
// the read from the others, but the drive is still attached and moves the late read's data when it gets to
// it. The read completes only once that transfer can no longer come: pages handed back to their owner
// (who fills them with other data at once) are left alone.
TEST(MachineMemberFaults, AReadGivenUpOnALateDriveLeavesItsPagesAlone) {
  RigOptions o;
  o.timeouts_ms = {30000, 1000, 30000, 30000};
  MachineRig rig(o);
  ASSERT_TRUE(rig.ok()) << rig.error();
  RigGroup g = raid5_of_four();
  auto data = start_filled(rig, g, 3);
  ASSERT_FALSE(data.empty()) << "the group did not start or fill";
  sim::FaultRule late = io_rule("nvme1", nvme::kIoRead, sim::FaultAction::kDelay);
  late.nth = 1;
  late.delay_ms = 3000;
  rig.machine().faults().add(late);
  constexpr uint32_t kBlocks = 16;
  MachineRig::Cmd r = rig.submit(0, nvme::kIoRead, 0, kBlocks, 1, /*direct=*/true);
  // Direct pages: the blocks of the member given up are not reconstructed into them; the miniport sends
  // the read again, bounced, into other pages (a retryable status), or it completes whole.
  const uint16_t st = rig.wait(r);
  ASSERT_TRUE(st == kStOk || st == kStRetry) << st;
  EXPECT_EQ(member_states(rig, g), (std::vector<int>{kPdsOnline, kPdsMissing, kPdsOnline, kPdsOnline}));
  if (st == kStOk) {
    int wrong = 0;
    for (uint32_t i = 0; i < kBlocks; ++i) wrong += std::memcmp(r.pages[i], &data[size_t{i} * 4096], 4096) != 0;
    EXPECT_EQ(wrong, 0) << "blocks read wrong";
  }
  for (auto* p : r.pages) std::memset(p, 0xAB, 4096);  // the pages hold another request's data now
  std::this_thread::sleep_for(std::chrono::milliseconds(4000));
  int touched = 0;
  for (auto* p : r.pages) touched += !std::all_of(p, p + 4096, [](uint8_t c) { return c == 0xAB; });
  EXPECT_EQ(touched, 0) << "pages written by the drive after the read completed";
}

// Two drives pulled a moment apart: the host notices both removals (declares them gone, their queues reset
// and fenced) while the kick for the first is under way, and the run it launches still has the second online
// in its record. That run must not wait for the second drive: reads complete from the others and the next
// kick gets through.
TEST(MachineMemberFaults, ADriveDeclaredGoneWhileARunIsPreparedIsNotWaitedFor) {
  MachineRig rig(RigOptions{});
  ASSERT_TRUE(rig.ok()) << rig.error();
  RigGroup g = raid6_of_four();
  auto data = start_filled(rig, g, 5);
  ASSERT_FALSE(data.empty()) << "the group did not start or fill";
  const int gone = rig.slot(1);
  std::string err;
  ASSERT_EQ(rig.machine().unplug(rig.drive_name(1), err), 0) << err;
  const uint32_t bit = 1u << gone;
  declare_gone(rig, gone);
  ASSERT_TRUE(rig.kick());  // the record still lists drive 1 online
  EXPECT_EQ(rig_load(rig.ipc()->pd_fenced_slots) & bit, bit) << "the relaunch forgot the drive is gone";
  std::vector<uint8_t> out;
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(rig.read(0, 0, g.block_num, &out), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_TRUE(out == data) << "blocks read wrong";
  EXPECT_TRUE(rig.kick()) << "the run did not end for the next kick";
}

// Reads go around a member that has just been slow while the parity covers it. Two other members of a
// RAID6 fail under such a read: the slow member is then the group's only way to its blocks, and is read.
TEST(MachineMemberFaults, AMemberReadAroundForSlownessIsReadOnceTwoOthersFail) {
  MachineRig rig(RigOptions{});
  ASSERT_TRUE(rig.ok()) << rig.error();
  RigGroup g = raid6_of_four();
  auto data = start_filled(rig, g, 6);
  ASSERT_FALSE(data.empty()) << "the group did not start or fill";
  sim::FaultRule late = io_rule("nvme0", nvme::kIoRead, sim::FaultAction::kDelay);
  late.nth = 1;
  late.delay_ms = 1500;  // past the bound that marks a member slow, well inside its time-out
  rig.machine().faults().add(late);
  std::vector<uint8_t> out;
  ASSERT_EQ(rig.read(0, 0, g.block_num, &out), 0);
  // Drives 1 and 2 pulled together; the host tells the kernels of drive 1 at once, of drive 2 only after
  // the read has started.
  const int slot1 = rig.slot(1), slot2 = rig.slot(2);
  std::string err;
  ASSERT_EQ(rig.machine().unplug(rig.drive_name(1), err), 0) << err;
  ASSERT_EQ(rig.machine().unplug(rig.drive_name(2), err), 0) << err;
  declare_gone(rig, slot1);
  // A block drive 0 holds: the read goes straight to the reconstruction, which reads drives 1 to 3.
  uint64_t lba = g.block_num;
  for (uint64_t row = 0; row < 4 && lba == g.block_num; ++row) {
    const std::vector<uint8_t> held = rig.image_block(0, row);
    for (uint64_t i = 0; i < 2; ++i) {
      if (std::memcmp(held.data(), &data[(row * 2 + i) * 4096], 4096) == 0) lba = row * 2 + i;
    }
  }
  ASSERT_LT(lba, g.block_num);
  MachineRig::Cmd r = rig.submit(0, nvme::kIoRead, lba, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  declare_gone(rig, slot2);
  ASSERT_EQ(rig.wait(r), kStOk);
  EXPECT_EQ(std::memcmp(r.pages[0], &data[lba * 4096], 4096), 0) << "block read wrong";
  rig.release(r);
}

// A stalled drive whose queue is full holds up a stripe job that must read it and a healthy member: the
// job queues both once the stalled drive has room again. The wait for room is not the healthy drive's
// time: only the stalled drive (whose own time-out is short) is given up, and the write completes.
TEST(MachineMemberFaults, WaitingForRoomOnAFullQueueIsNotCountedAgainstTheOtherMembers) {
  RigOptions o;
  o.pd_qnr = 1;  // every group queue feeds the one queue of each drive
  o.timeouts_ms = {3000, 1000, 3000, 3000};  // all shorter than the stall
  MachineRig rig(o);
  ASSERT_TRUE(rig.ok()) << rig.error();
  RigGroup g = raid5_of_four();
  auto shadow = start_filled(rig, g, 31);
  ASSERT_FALSE(shadow.empty()) << "the group did not start or fill";

  // Drive 1 stalls for 7 s on its next read while reads pile up behind it (over 511 of its blocks).
  sim::FaultRule stall = io_rule("nvme1", nvme::kIoRead, sim::FaultAction::kDelay);
  stall.nth = 1;
  stall.delay_ms = 7000;
  rig.machine().faults().add(stall);
  std::vector<MachineRig::Cmd> reads;
  for (int i = 0; i < 240; ++i) {
    reads.push_back(rig.submit(0, nvme::kIoRead, (i * 5) % (g.block_num - 16), 16, 1 + i % 2, /*direct=*/true));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Block 1 is data on member 1 (row 0: P on member 3): a read-modify-write reads member 1, then member 3.
  auto block = random_blocks(1, 32);
  std::memcpy(&shadow[4096], block.data(), 4096);
  MachineRig::Cmd w = rig.submit(0, nvme::kIoWrite, 1, 1, 3, false, block.data());
  EXPECT_EQ(rig.wait(w), 0);
  for (const auto& r : reads) {
    uint16_t st = rig.wait(r);
    EXPECT_TRUE(st == 0 || !nvme::status_dnr(st)) << st;
  }
  EXPECT_EQ(member_states(rig, g), (std::vector<int>{kPdsOnline, kPdsMissing, kPdsOnline, kPdsOnline}));
  std::vector<uint8_t> got;
  ASSERT_EQ(rig.read(0, 0, static_cast<uint32_t>(g.block_num), &got), 0);
  std::string wrong;
  for (size_t b = 0; b < g.block_num; ++b) {
    if (std::memcmp(&got[b * 4096], &shadow[b * 4096], 4096) != 0) wrong += " " + std::to_string(b);
  }
  EXPECT_EQ(wrong, "") << "blocks that read back wrong";
}

// ---- a stall of the host --------------------------------------------------------------------------------------

// Stops this whole process (the kernels' threads, the emulated drives, the submitters) for `ms`, as a host
// that stalls does: a helper process sends SIGSTOP, waits, and sends SIGCONT.
void stall_process(int ms) {
  const pid_t self = ::getpid();
  const pid_t helper = ::fork();
  if (helper == 0) {
    ::kill(self, SIGSTOP);
    timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1'000'000};
    while (::nanosleep(&ts, &ts) != 0) {
    }
    ::kill(self, SIGCONT);
    ::_exit(0);
  }
  ASSERT_GT(helper, 0);
  int status = 0;
  while (::waitpid(helper, &status, 0) < 0 && errno == EINTR) {
  }
}

// A host that stalls for longer than the drives' own time-outs (and than the old fixed 5 s limit) while a
// RAID5 group is under I/O: the drives had their time to answer while nobody could look, so no member is
// given up, every command succeeds and everything reads back.
TEST(MachineMemberFaults, AStallOfTheHostGivesUpNoMember) {
  RigOptions o;
  o.timeouts_ms = {1000, 1000, 1000, 1000};
  MachineRig rig(o);
  ASSERT_TRUE(rig.ok()) << rig.error();
  RigGroup g = raid5_of_four();
  auto shadow = start_filled(rig, g, 51);
  ASSERT_FALSE(shadow.empty()) << "the group did not start or fill";

  std::atomic<bool> stalling{true};
  std::thread staller([&] {
    for (int ms : {5500, 1500, 1500}) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      stall_process(ms);
    }
    stalling = false;
  });
  std::mt19937 rng(52);
  const uint64_t quarter = g.block_num / 4;
  auto load = [&] {
    for (int round = 0; stalling || round < 4; ++round) {
      // Writes on four queues to disjoint ranges, then reads of the whole group on four queues.
      std::vector<MachineRig::Cmd> writes, reads;
      for (int q = 1; q <= 4; ++q) {
        uint32_t len = 1 + rng() % 8;
        uint64_t slba = (q - 1) * quarter + rng() % (quarter - len + 1);
        auto part = random_blocks(len, 2000 + static_cast<uint32_t>(round * 4 + q));
        std::memcpy(&shadow[slba * 4096], part.data(), part.size());
        writes.push_back(rig.submit(0, nvme::kIoWrite, slba, len, q, false, part.data()));
      }
      for (const auto& w : writes) ASSERT_EQ(rig.wait(w), 0) << "round " << round;
      for (int q = 1; q <= 4; ++q) {
        reads.push_back(rig.submit(0, nvme::kIoRead, 0, static_cast<uint32_t>(g.block_num), q));
      }
      for (const auto& r : reads) {
        ASSERT_EQ(rig.wait(r, std::chrono::seconds(60)), 0) << "round " << round;
      }
      for (const auto& r : reads) {
        for (size_t i = 0; i < r.pages.size(); ++i) {
          ASSERT_EQ(std::memcmp(r.pages[i], &shadow[i * 4096], 4096), 0) << "round " << round << " block " << i;
        }
      }
    }
  };
  load();
  staller.join();
  EXPECT_EQ(member_states(rig, g), (std::vector<int>{kPdsOnline, kPdsOnline, kPdsOnline, kPdsOnline}));
  std::vector<uint8_t> got;
  ASSERT_EQ(rig.read(0, 0, static_cast<uint32_t>(g.block_num), &got), 0);
  EXPECT_TRUE(got == shadow);
}

// ---- a drive that fails its writes ---------------------------------------------------------------------------

// Write errors on one member of a RAID5 of four while writers on every queue keep going: that member is
// failed, no other member is touched, every write completes and everything reads back, before and after
// the host republishes the group degraded.
TEST(MachineMemberFaults, WriteErrorsOnOneMemberCostThatMemberOnly) {
  MachineRig rig(RigOptions{});
  ASSERT_TRUE(rig.ok()) << rig.error();
  RigGroup g = raid5_of_four();
  auto shadow = start_filled(rig, g, 11);
  ASSERT_FALSE(shadow.empty()) << "the group did not start or fill";

  sim::FaultRule bad = io_rule("nvme1", nvme::kIoWrite, sim::FaultAction::kError);
  bad.error = uint32_t{nvme::kSctMediaError} << 8 | nvme::kScWriteFault;
  bad.dnr = true;
  rig.machine().faults().add(bad);

  std::mt19937 rng(12);
  // Each round writes one range per queue, the ranges disjoint, so the shadow stays the truth whatever
  // order the kernels serve the queues in.
  auto rounds = [&](int n, uint32_t seed) {
    for (int round = 0; round < n; ++round) {
      std::vector<MachineRig::Cmd> cmds;
      for (int q = 1; q <= 4; ++q) {
        const uint64_t quarter = g.block_num / 4;
        uint32_t len = 1 + rng() % 6;
        uint64_t slba = (q - 1) * quarter + rng() % (quarter - len + 1);
        auto part = random_blocks(len, seed + static_cast<uint32_t>(round * 4 + q));
        std::memcpy(&shadow[slba * 4096], part.data(), part.size());
        cmds.push_back(rig.submit(0, nvme::kIoWrite, slba, len, q, false, part.data()));
      }
      for (const auto& cmd : cmds) EXPECT_EQ(rig.wait(cmd), 0);
    }
  };
  rounds(24, 100);
  EXPECT_EQ(member_states(rig, g), (std::vector<int>{kPdsOnline, kPdsFailed, kPdsOnline, kPdsOnline}));
  std::vector<uint8_t> got;
  ASSERT_EQ(rig.read(0, 0, static_cast<uint32_t>(g.block_num), &got), 0);
  EXPECT_TRUE(got == shadow);

  // The host's answer: the group republished degraded without that member; I/O goes on.
  g.states = {kPdsOnline, kPdsFailed, kPdsOnline, kPdsOnline};
  g.state = kDgsDegraded;
  rig.publish(0, g);
  ASSERT_TRUE(rig.kick());
  rounds(12, 500);
  EXPECT_EQ(member_states(rig, g), (std::vector<int>{kPdsOnline, kPdsFailed, kPdsOnline, kPdsOnline}));
  ASSERT_EQ(rig.read(0, 0, static_cast<uint32_t>(g.block_num), &got, 3), 0);
  EXPECT_TRUE(got == shadow);
}

// ---- a drive that answers one command with an error -----------------------------------------------------------

// Every row of the group's member images agrees: a RAID5 row's blocks XOR to zero, a RAID1's copies match.
void expect_members_agree(MachineRig& rig, const RigGroup& g) {
  const uint64_t rows = g.mode == kRaid5 ? g.block_num / (g.drives.size() - 1) : g.block_num;
  for (uint64_t r = 0; r < rows; ++r) {
    std::vector<uint8_t> acc = rig.image_block(g.drives[0], r);
    for (size_t m = 1; m < g.drives.size(); ++m) {
      std::vector<uint8_t> b = rig.image_block(g.drives[m], r);
      if (g.mode != kRaid5) {
        ASSERT_TRUE(b == acc) << "row " << r << " member " << m;
        continue;
      }
      for (size_t i = 0; i < acc.size(); ++i) acc[i] ^= b[i];
    }
    if (g.mode == kRaid5) {
      ASSERT_TRUE(std::all_of(acc.begin(), acc.end(), [](uint8_t x) { return x == 0; })) << "row " << r;
    }
  }
}

struct MemberErrorCase {
  const char* name;
  uint8_t mode;
  uint8_t opc;          // the operation drive 1 answers with an error
  uint32_t nth;         // only its nth such command (0: every one)
  int state_after;      // drive 1's state once the I/O is done
};

const MemberErrorCase kMemberErrors[] = {
    // One failed read or write of a member is retried: the member stays, the data and parity stay right.
    {"Raid5OneReadError", kRaid5, nvme::kIoRead, 4, kPdsOnline},
    {"Raid5OneWriteError", kRaid5, nvme::kIoWrite, 4, kPdsOnline},
    {"Raid1OneWriteError", kRaid1, nvme::kIoWrite, 4, kPdsOnline},
    {"Raid1OneReadError", kRaid1, nvme::kIoRead, 4, kPdsOnline},
    // A drive that keeps failing is still given up, and the I/O goes on without it.
    {"Raid5EveryRead", kRaid5, nvme::kIoRead, 0, kPdsFailed},
    {"Raid5EveryWrite", kRaid5, nvme::kIoWrite, 0, kPdsFailed},
    {"Raid1EveryWrite", kRaid1, nvme::kIoWrite, 0, kPdsFailed},
};

class MachineMemberError : public ::testing::TestWithParam<MemberErrorCase> {};

// Writers and readers on four queues; drive 1 answers one command (or every command) of a kind with a
// media error. Every command succeeds and everything reads back; only a drive that keeps failing is given
// up, and no other member is touched.
TEST_P(MachineMemberError, OnlyADriveThatKeepsFailingIsGivenUp) {
  const MemberErrorCase& c = GetParam();
  MachineRig rig(RigOptions{});
  ASSERT_TRUE(rig.ok()) << rig.error();
  RigGroup g = raid5_of_four();
  if (c.mode == kRaid1) {
    g.mode = kRaid1;
    g.drives = {0, 1};
    g.block_num = 64;
  }
  auto shadow = start_filled(rig, g, 41);
  ASSERT_FALSE(shadow.empty()) << "the group did not start or fill";

  sim::FaultRule bad = io_rule("nvme1", c.opc, sim::FaultAction::kError);
  bad.error = uint32_t{nvme::kSctMediaError} << 8 |
              (c.opc == nvme::kIoRead ? nvme::kScUnrecoveredReadError : nvme::kScWriteFault);
  bad.dnr = true;
  bad.nth = c.nth;
  const uint64_t rule = rig.machine().faults().add(bad);

  std::mt19937 rng(42);
  const uint64_t quarter = g.block_num / 4;
  for (int round = 0; round < 12; ++round) {
    // One write per queue on disjoint ranges, and a read of the whole group behind them.
    std::vector<MachineRig::Cmd> cmds;
    for (int q = 1; q <= 4; ++q) {
      uint32_t len = 1 + rng() % 6;
      uint64_t slba = (q - 1) * quarter + rng() % (quarter - len + 1);
      auto part = random_blocks(len, 1000 + static_cast<uint32_t>(round * 4 + q));
      std::memcpy(&shadow[slba * 4096], part.data(), part.size());
      cmds.push_back(rig.submit(0, nvme::kIoWrite, slba, len, q, false, part.data()));
    }
    for (const auto& cmd : cmds) EXPECT_EQ(rig.wait(cmd), 0) << "round " << round;
    std::vector<uint8_t> got;
    ASSERT_EQ(rig.read(0, 0, static_cast<uint32_t>(g.block_num), &got, 1 + round % 4), 0) << "round " << round;
    ASSERT_TRUE(got == shadow) << "round " << round;
  }
  uint64_t fired = 0;
  for (const auto& r : rig.machine().faults().rules()) {
    if (r.id == rule) fired = r.fired;
  }
  if (c.nth != 0) {
    EXPECT_EQ(fired, 1u);
  } else {
    EXPECT_GE(fired, 1u);
  }
  std::vector<int> want(g.drives.size(), kPdsOnline);
  want[1] = c.state_after;
  EXPECT_EQ(member_states(rig, g), want);
  EXPECT_GT(rig_load(rig.ipc()->pd_dma_errors[rig.slot(1)]), 0u);
  rig.machine().faults().clear();
  std::vector<uint8_t> got;
  ASSERT_EQ(rig.read(0, 0, static_cast<uint32_t>(g.block_num), &got, 2), 0);
  EXPECT_TRUE(got == shadow);
  if (c.state_after == kPdsOnline) expect_members_agree(rig, g);
}

INSTANTIATE_TEST_SUITE_P(Cases, MachineMemberError, ::testing::ValuesIn(kMemberErrors),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a consistency check that loses a member while it walks ------------------------------------------------

struct CheckLossCase {
  const char* name;
  uint8_t mode;
  std::vector<int> drives;
  uint64_t block_num;
  std::string failing;  // the drive whose reads fail from a few rows into the walk on, every time
};

const CheckLossCase kCheckLosses[] = {
    {"Raid5", kRaid5, {0, 1, 2, 3}, 3 * 48, "nvme2"},
    {"Raid1", kRaid1, {0, 1}, 48, "nvme1"},
};

class MachineCheckLosesAMember : public ::testing::TestWithParam<CheckLossCase> {};

// The rows the group can no longer compare are skipped: the walk completes, nothing is reported or
// written, the member is failed and the data still reads back.
TEST_P(MachineCheckLosesAMember, RowsLeftWithoutRedundancyAreSkipped) {
  const CheckLossCase& c = GetParam();
  MachineRig rig(RigOptions{});
  ASSERT_TRUE(rig.ok()) << rig.error();
  RigGroup g;
  g.mode = c.mode;
  g.drives = c.drives;
  g.block_num = c.block_num;
  auto data = start_filled(rig, g, 21);
  ASSERT_FALSE(data.empty()) << "the group did not start or fill";

  sim::FaultRule bad = io_rule(c.failing, nvme::kIoRead, sim::FaultAction::kError);
  bad.error = uint32_t{nvme::kSctMediaError} << 8 | nvme::kScUnrecoveredReadError;
  bad.dnr = true;
  const int failing = std::stoi(c.failing.substr(4));
  bad.lba_first = uint64_t{6} << (12 - rig.lba_shift(failing));  // member row 6 on: a few rows into the walk
  rig.machine().faults().add(bad);
  g.cc_policy = kCcpAutoFix;
  g.sync_pos = 0;
  g.speed = 1;
  rig.publish(0, g);
  ASSERT_TRUE(rig.kick());
  IPCPage* ipc = rig.ipc();
  ASSERT_TRUE(rig.wait_progress_done()) << rig_load(ipc->progress_cur) << " of " << rig_load(ipc->progress_end)
                                        << ", group " << rig_load(ipc->work_dg);
  EXPECT_EQ(rig_load(ipc->work_dg), 0);
  EXPECT_EQ(rig_load(ipc->cc_events_pending), 0);
  EXPECT_EQ(rig_load(ipc->pd_state[rig.slot(failing)]), kPdsFailed);
  rig.machine().faults().clear();
  std::vector<uint8_t> got;
  ASSERT_EQ(rig.read(0, 0, static_cast<uint32_t>(g.block_num), &got), 0);
  EXPECT_TRUE(got == data);
}

INSTANTIATE_TEST_SUITE_P(Levels, MachineCheckLosesAMember, ::testing::ValuesIn(kCheckLosses),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorla::gpu
