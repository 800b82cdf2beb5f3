// Service requests from the server: envelope checks, the drive-group and virtual-drive state machines,
// pause and resume, the open-disk check, destruction with requests outstanding, and group reset.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "blockport/blockport_internal.h"
#include "platform/test_clock.h"
#include "testing/blockport/harness.h"

namespace vorla::blockport::testing {
namespace {

// Sends service requests to a simulated port and checks the returned status, the log text and,
// where block commands run, their completion status. Most tests use a fixture that loads a fresh
// Machine on real time, while the long destruction runs on a hand-driven clock. A group has to
// exist before a drive can be created in it, and its drives have to be destroyed before the group
// can be reset or destroyed singly. Both fixtures end by checking that no request was completed
// twice, so the tests that leave requests outstanding rely on TearDown for that part.
constexpr NTSTATUS kBadParam = static_cast<NTSTATUS>(0xC000000Du);
constexpr NTSTATUS kBadRequest = static_cast<NTSTATUS>(0xC0000010u);
constexpr NTSTATUS kTooSmall = static_cast<NTSTATUS>(0xC0000023u);
constexpr NTSTATUS kBadState = static_cast<NTSTATUS>(0xC0000708u);
constexpr NTSTATUS kNotActive = static_cast<NTSTATUS>(0xC0000089u);
constexpr NTSTATUS kNotConnected = static_cast<NTSTATUS>(0xC000009Du);
constexpr NTSTATUS kInvalidState = static_cast<NTSTATUS>(0xC0000184u);
// The top two bits are 10 (warning) where the codes above have 11 (error). It is still negative as
// a signed NTSTATUS, so it does not count as success.
constexpr NTSTATUS kBusy = static_cast<NTSTATUS>(0x80000011u);

class ServiceTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs against a port that did
  // not load.
  void SetUp() override { ASSERT_EQ(m.load(), 0); }
  void TearDown() override { EXPECT_EQ(m.port->double_completions(), 0u); }
  DeviceExtension* de() { return static_cast<DeviceExtension*>(m.port->device_extension()); }
  Machine m;
};

TEST_F(ServiceTest, EnvelopeChecks) {
  DgCreateRequest dg{1 << 20, 0, {}};
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    NTSTATUS status;
    // Text that must be in the log after the request; it tells apart refusals that share a status,
    // such as the kTooSmall cases.
    const char* log;
  } cases[] = {
      {"unknown code", envelope(0x4244C, &dg, 16), kBadRequest,
       "[WARN] VORLA: vorla_ioctls: BlockportProcessServiceRequest: Unknown control: Function=e, ctrlCode=4d038, "
       "private ctr=4244c\n"},
      {"payload length below the minimum", envelope(IOCTL_DG_CREATE, &dg, 15), kTooSmall, "Buffer length too small\n"},
      {"header only", std::vector<uint8_t>(4, 0), kTooSmall, "Invalid input buffer\n"},
      {"length claims more than the buffer", [] {
         // The length field at offset 4 is patched after envelope() has filled it, so the header
         // announces 392 payload bytes while the buffer carries none.
         auto e = envelope(IOCTL_VD_CREATE, nullptr, 0);
         uint32_t len = 392;
         std::memcpy(e.data() + 4, &len, 4);
         return e;
       }(), kTooSmall, "Buffer length too small\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two cases expect the same message, so a line left by the earlier one would satisfy the later
    // one if the log were not emptied.
    m.port->clear_log();
    EXPECT_EQ(m.port->service_request(c.bytes), c.status);
    EXPECT_TRUE(m.port->log_contains(c.log));
  }
}

// Builds the IRP by hand and calls the handler directly, which lets the test set the major
// function and the outer control code, the two values checked ahead of the envelope's private
// code.
TEST_F(ServiceTest, WrongMajorFunctionOrControlCode) {
  std::vector<uint8_t> buf(16, 0);
  platform::IRP irp;
  irp.SystemBuffer = buf.data();
  irp.InputBufferLength = 16;
  irp.MajorFunction = 0x03;
  BlockportProcessServiceRequest(de(), &irp);
  EXPECT_EQ(irp.IoStatus.Status, kBadRequest);
  EXPECT_TRUE(m.port->log_contains("Function not IRP_MJ_DEVICE_CONTROL\n"));
  irp.MajorFunction = platform::IRP_MJ_DEVICE_CONTROL;
  irp.IoControlCode = 0x4D008;
  BlockportProcessServiceRequest(de(), &irp);
  EXPECT_EQ(irp.IoStatus.Status, kBadRequest);
  EXPECT_TRUE(m.port->log_contains("Unsupported IOCTL 4d008\n"));
}

TEST_F(ServiceTest, GroupStateMachine) {
  EXPECT_EQ(m.create_dg(2, 1 << 20), 0);
  // The refused second creation leaves the group in state 2, which is why the drive can still be
  // created in it below.
  EXPECT_EQ(m.create_dg(2, 1 << 20), kBadState);
  EXPECT_TRUE(m.port->log_contains("can't create DG2 , current state=2\n"));
  // Group ids run from 0 to 3, so 4 is the first one out of range.
  EXPECT_EQ(m.create_dg(4, 1 << 20), kBadParam);
  EXPECT_TRUE(m.port->log_contains("Invalid DG ID: 4\n"));
  VdSpec s;
  s.dg = 2;
  ASSERT_EQ(m.create_vd(s), 0);
  int32_t id = 2;
  EXPECT_EQ(m.service(IOCTL_DG_DESTROY, &id, 4), kBadState);
  EXPECT_TRUE(m.port->log_contains("Still has 1 VDs\n"));
  std::vector<uint8_t> buf(4096);
  EXPECT_EQ(m.scsi(2, 0, cdb::rw16(false, 0, 1), buf.data(), 4096).status(), 0x01);  // still usable
  EXPECT_EQ(m.service(IOCTL_DG_RESET, &id, 4), kBadState);  // not under live drives
  ASSERT_EQ(m.destroy_vd(2, 0), 0);
  // The server resets a group between launches: the kernels leave its rings alone meanwhile and take
  // them up again from position 0, as the miniport does.
  m.gpu->remove_group(2);
  EXPECT_EQ(m.service(IOCTL_DG_RESET, &id, 4), 0);
  m.gpu->add_group(2);
  EXPECT_EQ(m.service(IOCTL_DG_DESTROY, &id, 4), 0);
  // Once destroyed, the group is back in state 0; destroying or resetting it then gives
  // kNotConnected, not the kBadState of a group that still has drives.
  EXPECT_EQ(m.service(IOCTL_DG_DESTROY, &id, 4), kNotConnected);
  EXPECT_TRUE(m.port->log_contains("can't delete DG2, current state=0\n"));
  EXPECT_EQ(m.service(IOCTL_DG_RESET, &id, 4), kNotConnected);
  EXPECT_TRUE(m.port->log_contains("can't reset DG2, current state=0\n"));
}

TEST_F(ServiceTest, DriveStateMachine) {
  VdSpec s;
  // The default spec names DG0/VD0, and the group is looked at first: without it the drive cannot
  // be created.
  EXPECT_EQ(m.create_vd(s), kNotActive);
  EXPECT_TRUE(m.port->log_contains("DG0 already deleted\n"));
  ASSERT_EQ(m.create_dg(0, 1 << 20), 0);
  EXPECT_EQ(m.create_vd(s), 0);
  EXPECT_EQ(m.create_vd(s), kBadState);
  EXPECT_TRUE(m.port->log_contains("can't create DG0/VD0, current VD state=2\n"));
  s.vd = 8;
  EXPECT_EQ(m.create_vd(s), kBadParam);
  // A key holds the group in its upper 16 bits and the drive in the lower ones, so this is group
  // 4, drive 0: a bad group with a valid drive number.
  uint32_t bad = 0x00040000;
  EXPECT_EQ(m.service(IOCTL_VD_DESTROY, &bad, 4), kBadParam);
  EXPECT_EQ(m.service(IOCTL_VD_PAUSE, &bad, 4), kBadParam);
  // Resume takes an 8-byte word; widening leaves the key in the low 32 bits and the rest zero.
  uint64_t bad_word = bad;
  EXPECT_EQ(m.service(IOCTL_VD_RESUME, &bad_word, 8), kBadParam);
  // In range but never created, so the refusal comes from the drive's state and not from the
  // parameter check; pause and destroy report it with different codes.
  uint32_t absent = make_vd_key(0, 5);
  EXPECT_EQ(m.service(IOCTL_VD_PAUSE, &absent, 4), kInvalidState);
  EXPECT_EQ(m.service(IOCTL_VD_DESTROY, &absent, 4), kBadState);
  EXPECT_TRUE(m.port->log_contains("can't delete DG0/VD5, current VD state=0\n"));
}

TEST_F(ServiceTest, ResumeSetsDirectReadEvenWhenNotPaused) {
  ASSERT_EQ(m.create_dg(1, 1 << 20), 0);
  VdSpec s;
  s.dg = 1;
  s.vd = 3;
  s.direct_read = 0;
  ASSERT_EQ(m.create_vd(s), 0);
  // Packs key 0x10003 together with a direct-read flag that is the opposite of what the drive was
  // created with, so the change can be seen.
  uint64_t word = make_resume_word(make_vd_key(1, 3), true);
  EXPECT_EQ(m.service(IOCTL_VD_RESUME, &word, 8), 0);
  EXPECT_EQ(de()->dg[1].vd[3].direct_read.load(), 1u);
  // A resume without a matching pause must leave the field at 0, not move it past that.
  EXPECT_EQ(de()->dg[1].vd[3].paused.load(), 0);
}

TEST_F(ServiceTest, CheckReportsAnOpenDisk) {
  ASSERT_EQ(m.create_dg(1, 1 << 20), 0);
  VdSpec s;
  s.dg = 1;
  s.vd = 2;
  ASSERT_EQ(m.create_vd(s), 0);
  uint32_t key = make_vd_key(1, 2);
  EXPECT_EQ(m.service(IOCTL_VD_CHECK, &key, 4), 0);
  m.port->set_disk_open(1, 2, true);
  EXPECT_EQ(m.service(IOCTL_VD_CHECK, &key, 4), kBusy);
  // VD1 was never created, yet the check succeeds: it reports an open disk, not a missing drive,
  // and the open disk of VD2 does not affect it.
  uint32_t other = make_vd_key(1, 1);
  EXPECT_EQ(m.service(IOCTL_VD_CHECK, &other, 4), 0);
}

TEST_F(ServiceTest, LocationTextOfAUnitGivesItsKey) {
  ASSERT_EQ(m.create_dg(3, 1 << 20), 0);
  VdSpec s;
  s.dg = 3;
  s.vd = 7;
  ASSERT_EQ(m.create_vd(s), 0);
  platform::DEVICE_OBJECT* adapter = m.port->adapter_device();
  platform::DEVICE_OBJECT* first = m.port->IoGetFirstDriverDevice(adapter);
  // With a single drive created, the first device has to be that drive's unit; the adapter's own
  // device would give no drive key.
  ASSERT_NE(first, adapter);
  uint32_t key = 0;
  EXPECT_EQ(GetObjectDgVdId(first, &key), 0);
  // Group 3 shifted left by 16 is 0x30000, plus drive 7 gives 0x30007.
  EXPECT_EQ(key, 0x30007u);
}

// The service fixture on a clock driven by hand: installed before the machine is built, real time back
// before it is torn down (its removal waits on the clock).
class ManualClockServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Built here and not as a plain member, because by now the members are constructed and the
    // manual clock is installed.
    machine = std::make_unique<Machine>();
    ASSERT_EQ(machine->load(), 0);
  }
  void TearDown() override { EXPECT_EQ(machine->port->double_completions(), 0u); }
  std::shared_ptr<platform::ManualClock> manual = std::make_shared<platform::ManualClock>();
  std::unique_ptr<Machine> machine;
  // Has to stay the last member: members are destroyed in reverse order, so real time returns
  // before machine goes, and manual outlives both.
  platform::ScopedClock use{manual};
};

// The destruction first waits for the drive's write-back command, up to the drives' command time-out (30 s
// of the clock), then gives it up; requests of the drive fail once each, the other drive's are untouched.
TEST_F(ManualClockServiceTest, DestroyWithOutstandingRequestsCompletesEachOnce) {
  Machine& m = *machine;
  ASSERT_EQ(m.create_dg(0, 1 << 20), 0);
  ASSERT_EQ(m.create_dg(1, 1 << 20), 0);
  VdSpec a;
  a.vd = 1;
  a.redundant = 1;
  ASSERT_EQ(m.create_vd(a), 0);
  VdSpec b;
  b.dg = 1;
  b.vd = 1;
  ASSERT_EQ(m.create_vd(b), 0);
  m.gpu->set_script([](const nvme::Sqe&, int, int) { return GpuAnswer{0, 0, true}; });
  Buffer buf(16 * 4096);
  std::vector<std::shared_ptr<sim::StorportSim::Pending>> mine, theirs;
  for (int i = 0; i < 4; ++i) mine.push_back(m.port->start(0, 1, cdb::rw16(false, i, 1), buf.data() + i * 4096, 4096, i));
  ASSERT_EQ(m.port->write(0, 1, 20, 1, buf.data()).status(), 0x01);  // cached
  auto flush = m.port->start(0, 1, cdb::sync10(), nullptr, 0, 1);     // waits for the cached write
  for (int i = 0; i < 4; ++i) {
    theirs.push_back(m.port->start(1, 1, cdb::rw16(false, i, 1), buf.data() + (8 + i) * 4096, 4096, i));
  }
  // Nine are four commands of the first drive, its one write-back command and four of the second
  // drive; the flush adds none. Destroying before they are held would make the outcome depend on
  // timing.
  ASSERT_TRUE(Eventually([&] { return m.gpu->held() == 9; }));

  const auto start = manual->now();
  std::atomic<bool> done{false};
  NTSTATUS destroyed = -1;
  // destroy_vd blocks until the clock passes the time-out, so it needs its own thread while this
  // one moves the clock. The plain variable destroyed is read only after the join.
  std::thread destroyer([&] {
    destroyed = m.destroy_vd(0, 1);
    done = true;
  });
  // The clock moves 250 ms at a time, slower than the destruction notices: until the time-out it waits.
  while (manual->now() - start < std::chrono::milliseconds(29750)) {
    // 119 steps of 250 ms reach 29.75 s, one step short of the time-out. As start was taken before
    // the thread began, the destruction cannot be due yet.
    manual->advance(std::chrono::milliseconds(250));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(done.load());
  EXPECT_FALSE(m.port->log_contains("given up"));
  const bool ended = Eventually([&] {
    manual->advance(std::chrono::milliseconds(100));
    return done.load();
  });
  // Without this the join below could block for good. The assertion on ended comes after the join,
  // since leaving the test with a joinable thread would terminate the process.
  if (!ended) m.gpu->release_held();  // (so that the destruction ends and the test can report)
  destroyer.join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(destroyed, 0);
  EXPECT_TRUE(m.port->log_contains("DG0/VD1: 1 write-back commands still in flight; given up\n"));
  for (auto& p : mine) EXPECT_EQ(m.port->wait(p).status(), 0x08);
  // The flush fails with the unit; the cached write stays on the ring, kept for the drive's return.
  EXPECT_EQ(m.port->wait(flush).status(), 0x08);
  // Cleared before the release so that later commands are answered normally instead of being held
  // again.
  m.gpu->set_script(nullptr);
  m.gpu->release_held();
  for (auto& p : theirs) EXPECT_EQ(m.port->wait(p).status(), 0x01);
  // The late answers to the destroyed drive's commands have arrived by now and must not have
  // reached memory that was already freed.
  EXPECT_EQ(m.gpu->freed_page_touches(), 0);
}

TEST_F(ServiceTest, DestroyedDriveKeepsUnwrittenWriteBackDataUntilItReturnsOrTheDataIsDiscarded) {
  ASSERT_EQ(m.create_dg(0, 1 << 20), 0);
  VdSpec s;
  ASSERT_EQ(m.create_vd(s), 0);
  // The script stays installed when the test returns and the machine outlives the test's locals,
  // so the script shares ownership of the flag instead of referring to a local.
  auto failing = std::make_shared<std::atomic<bool>>(true);
  m.gpu->set_script([failing](const nvme::Sqe& q, int, int) {
    const bool fail = q.opc == nvme::kIoWrite && failing->load();
    return GpuAnswer{fail ? nvme::make_status(2, 0x80, true) : uint16_t(0), 0, false};  // the group is out
  });
  Buffer b(2 * 4096);
  b.fill(4);
  // Succeeds although writes to the drive fail, because the data is cached; the failure first
  // shows in the flush below.
  ASSERT_EQ(m.port->write(0, 0, 30, 2, b.data()).status(), 0x01);
  EXPECT_EQ(m.port->flush(0, 0).status(), 0x04);
  ASSERT_EQ(m.destroy_vd(0, 0), 0);
  // Only the drive itself takes the data up again.
  VdSpec other = s;
  // Same group and drive number but another NQN: the slot stays reserved while it holds the first
  // drive's unwritten blocks.
  other.nqn = "nqn.2024-01.com.vorla:another";
  EXPECT_EQ(m.create_vd(other), kBadState);
  failing->store(false);
  ASSERT_EQ(m.create_vd(s), 0);
  Buffer r(2 * 4096);
  EXPECT_EQ(m.port->read(0, 0, 30, 2, r.data()).status(), 0x01);
  EXPECT_EQ(std::vector<uint8_t>(r.data(), r.data() + r.size()), std::vector<uint8_t>(b.data(), b.data() + b.size()));
  EXPECT_EQ(m.port->flush(0, 0).status(), 0x01);

  // Kept again, then given up by an explicit destruction of the drive that is gone.
  failing->store(true);
  ASSERT_EQ(m.port->write(0, 0, 40, 1, b.data()).status(), 0x01);
  EXPECT_EQ(m.port->flush(0, 0).status(), 0x04);
  ASSERT_EQ(m.destroy_vd(0, 0), 0);
  // The drive is already gone, yet this succeeds because one block is still kept, and it discards
  // that block. The next call finds nothing left and is refused.
  EXPECT_EQ(m.destroy_vd(0, 0), 0);
  EXPECT_TRUE(m.port->log_contains("DG0/VD0: write-back data discarded unwritten: 1 kept blocks"));
  EXPECT_EQ(m.destroy_vd(0, 0), kBadState);
  ASSERT_EQ(m.create_vd(other), 0);  // a fresh drive
  failing->store(false);
  // The flush succeeds and no pages stay in use, so the new drive inherited nothing from the old
  // one.
  EXPECT_EQ(m.port->flush(0, 0).status(), 0x01);
  EXPECT_EQ(m.drv->pages_in_use(), 0u);
}

TEST_F(ServiceTest, DestroyAllLeavesNothingBehind) {
  for (int d = 0; d < 4; ++d) {
    ASSERT_EQ(m.create_dg(d, 1 << 20), 0);
    VdSpec s;
    s.dg = d;
    s.vd = d;
    ASSERT_EQ(m.create_vd(s), 0);
  }
  EXPECT_EQ(m.port->units().size(), 4u);
  // Takes no payload and, unlike IOCTL_DG_DESTROY, goes through while the groups still have
  // drives.
  EXPECT_EQ(m.service(IOCTL_DESTROY_ALL, nullptr, 0), 0);
  EXPECT_EQ(de()->active_dg_count.load(), 0);
  EXPECT_EQ(de()->active_vd_count.load(), 0);
  // Taken after the destruction; a count of zero for a tag means that no allocation with it is
  // outstanding.
  auto pool = m.port->pool_outstanding();
  EXPECT_EQ(pool.count(platform::pool_tag("DGQS")), 0u);
  EXPECT_EQ(pool.count(platform::pool_tag("RLOK")), 0u);
}

}  // namespace
}  // namespace vorla::blockport::testing
