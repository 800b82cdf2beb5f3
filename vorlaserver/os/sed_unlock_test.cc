// The unlock road against the simulated machine's self-encrypting drives.
#include "vorlaserver/os/sed_unlock.h"

#include <gtest/gtest.h>

#include <vector>

#include "blockport/blockport.h"
#include "sim/kdriver/kdriver.h"
#include "sim/machine/machine.h"
#include "testing/sim/small_machine.h"
#include "vorlaserver/os/kdriver_ioctl.h"
#include "vorlaserver/os/opal_device.h"
#include "testing/log_capture.h"
#include "wire/nvme_spec.h"

namespace vorla {
namespace {

// Runs the unlock functions, and in places CVorlaOpalDevice itself, against a simulated
// self-encrypting drive and compares result codes, log lines and the drive's own event list. The
// fixture starts a machine, opens the control device and looks up the kernel slot of nvme0. Most
// tests then call provision_and_lock(), change the simulated drive's options if they need an odd
// reply, and try to unlock. The event list shows which session steps reached the drive, so a test
// can tell a refused start from a refused set. A second fixture repeats the setup with a drive
// that has no security support.
const std::string kKey = "correct horse";

class SedUnlockTest : public ::testing::Test {
 protected:
  // Virtual so that a derived fixture can change the machine before it is created. SetUp() makes
  // the call, not the constructor, so the override is the one that runs.
  virtual sim::MachineConfig config() { return sim::small_machine_config(); }

  void SetUp() override {
    std::string err;
    m = sim::Machine::create(dir.str(), config(), err);
    ASSERT_TRUE(m) << err;
    m->set_miniport(blockport::DriverEntry);
    m->install_in_process();
    h = open_kernel_interface();
    ASSERT_TRUE(h);
    int id = m->kdriver().kernel_id_of("nvme0");
    // Checked while still signed: a result of -1 would become 0xFFFFFFFF after the cast, the very
    // slot UnknownKernelSlotFails uses as an unknown one.
    ASSERT_GE(id, 0);
    kid = static_cast<uint32_t>(id);
    // Empty for a drive without security support, so it is not asserted here; provision_and_lock()
    // asserts it instead.
    tper = m->tper("nvme0");
  }
  void TearDown() override {
    // The control handle is let go while the machine still runs. m may be null when SetUp()
    // stopped at a failed create.
    h.reset();
    if (m) m->stop();
  }

  // Gives nvme0 the password derived from key and locks it.
  void provision_and_lock(const std::string& key = kKey) {
    ASSERT_TRUE(tper);
    std::string err;
    ASSERT_TRUE(tper->provision(sim::sed_pin_from_password(key), err)) << err;
    ASSERT_TRUE(tper->lock(err)) << err;
    // Drops what provisioning and locking recorded, so that later comparisons see only the events
    // of the unlock under test.
    tper->clear_events();
  }
  void set(const std::function<void(sim::TperOptions&)>& f) {
    // Works on a copy of the current options and writes the whole set back, so knobs that f leaves
    // alone keep their values.
    auto o = tper->options();
    f(o);
    tper->set_options(o);
  }
  // One locked direction is enough, so EXPECT_FALSE(locked()) proves that both reads and writes
  // were opened.
  bool locked() { return tper->state().read_locked || tper->state().write_locked; }
  // One read of the first 4 KiB through the outside driver.
  int internal_read() {
    std::vector<uint8_t> buf(4096);
    PciInternalIoRequest r{};
    r.kernel_id = kid;
    r.op = PciInternalIoRequest::kRead;
    // The request carries the buffer as a plain integer address, so buf has to stay alive until
    // the ioctl returns.
    r.buffer = reinterpret_cast<uint64_t>(buf.data());
    r.length = buf.size();
    return ioctl_pci_internal_io(h, &r);
  }

  // Declared before m and therefore destroyed after it: the fixture gives up its machine before
  // the directory holding the machine's files goes.
  sim::TempDir dir{"sed"};
  std::shared_ptr<sim::Machine> m;
  std::shared_ptr<VorlaHandle> h;
  std::shared_ptr<sim::OpalTper> tper;
  uint32_t kid = 0;
};

using Events = std::vector<std::string>;

TEST_F(SedUnlockTest, RightKeyUnlocksAndTheDriveReadsAgain) {
  provision_and_lock();
  // Shows that the lock really blocks reads, so the 0 at the end can only come from the unlock.
  EXPECT_EQ(internal_read(), -5);
  LogCapture logs;
  EXPECT_EQ(sed_unlock_drive(h, kid, kKey), 0);
  EXPECT_FALSE(locked());
  EXPECT_EQ(tper->events(), (Events{"start", "set", "end"}));
  EXPECT_FALSE(tper->state().session_open);
  EXPECT_TRUE(logs.has("debug: instance " + std::to_string(kid) + " is locked"));
  EXPECT_TRUE(logs.has("debug: Unlock (" + std::to_string(kid) + ")-() successfully"));
  // The capture runs at debug level, so this search for the key covers the debug lines too.
  for (const auto& l : logs.lines()) EXPECT_EQ(l.find(kKey), std::string::npos) << l;
  EXPECT_EQ(internal_read(), 0);
}

TEST_F(SedUnlockTest, LockedDriveRefusesReadsAndWritesWithAnAccessError) {
  provision_and_lock();
  auto ctrl = m->nvme("nvme0");
  std::vector<uint8_t> buf(512);
  for (uint8_t opc : {nvme::kIoRead, nvme::kIoWrite}) {
    nvme::Sqe c{};
    c.opc = opc;
    c.nsid = 1;
    uint32_t dw0 = 0;
    // Goes straight to the simulated controller without the control device, which shows that the
    // drive itself refuses the command and not a driver above it.
    uint16_t st = ctrl->execute_direct(false, c, buf.data(), static_cast<uint32_t>(buf.size()), dw0);
    EXPECT_EQ(nvme::status_sct(st), nvme::kSctMediaError);
    EXPECT_EQ(nvme::status_sc(st), nvme::kScAccessDenied);
  }
}

TEST_F(SedUnlockTest, WrongKeyIsRefusedAndTheDriveStaysLocked) {
  provision_and_lock();
  LogCapture logs;
  EXPECT_EQ(sed_unlock_drive(h, kid, "wrong horse"), -13);
  // The two numbers are the result of UnlockGlobalRange and the drive's status; the direct calls
  // at the end of the test check the same pair.
  EXPECT_TRUE(logs.has("error: UnlockGlobalRange failed(1380) (1)"));
  EXPECT_TRUE(locked());
  EXPECT_EQ(tper->events(), (Events{"start refused"}));  // no end of session after a refused start
  EXPECT_EQ(internal_read(), -5);

  CVorlaOpalDevice dev(h, kid);
  // Discovery comes before the unlock because it supplies the base ComID that the session is
  // addressed to.
  ASSERT_EQ(dev.Discovery0(), 0u);
  EXPECT_EQ(dev.UnlockGlobalRange("wrong horse"), kOpalErrLogonFailure);
  EXPECT_EQ(dev.last_status(), 1);
}

TEST_F(SedUnlockTest, EmptyKeyMakesNoTraffic) {
  provision_and_lock();
  size_t before = m->journal().entries().size();
  EXPECT_EQ(sed_unlock_drive(h, kid, ""), 0);
  // An unchanged journal shows that not even a discovery was sent. The result 0 therefore does not
  // mean unlocked: the drive is still locked afterwards.
  EXPECT_EQ(m->journal().entries().size(), before);
  EXPECT_TRUE(locked());
}

TEST_F(SedUnlockTest, DriveWithoutPasswordIsNotLocked) {
  // Starts as true so that the false below proves the call wrote it.
  bool is_locked = true;
  EXPECT_EQ(sed_is_locked(h, kid, &is_locked), 0);
  EXPECT_FALSE(is_locked);
  EXPECT_EQ(sed_unlock_drive(h, kid, kKey), 0);
  EXPECT_TRUE(tper->events().empty());
}

TEST_F(SedUnlockTest, RefusedSetStillEndsTheSession) {
  provision_and_lock();
  set([](sim::TperOptions& o) { o.refuse_set = true; });
  CVorlaOpalDevice dev(h, kid);
  ASSERT_EQ(dev.Discovery0(), 0u);
  EXPECT_EQ(dev.UnlockGlobalRange(kKey), kOpalErrNotAuthorized);
  // The end must follow even a refused set, or the session would stay open on the drive.
  EXPECT_EQ(tper->events(), (Events{"start", "set refused", "end"}));
  EXPECT_TRUE(locked());
  LogCapture logs;
  // The refusing option is still on and the drive still locked, so the wrapper meets the same
  // refusal and turns it into -13, logging the device's result as 1359.
  EXPECT_EQ(sed_unlock_global_range(h, kid, kKey), -13);
  EXPECT_TRUE(logs.has("error: UnlockGlobalRange failed(1359) (1)"));
}

TEST_F(SedUnlockTest, FailedSendOfTheSetIsTheResultAndTheSessionIsEnded) {
  provision_and_lock();
  sim::FaultRule rule;
  std::string err;
  // The first send starts the session and the second carries the set, so nth=2 hits the set alone.
  // The event list confirms it: a start and an end with no set between them.
  ASSERT_TRUE(sim::parse_fault_rule("ioctl=IOCTL_OPAL_SEND nth=2 error=31", rule, err)) << err;
  m->faults().add(rule);
  CVorlaOpalDevice dev(h, kid);
  ASSERT_EQ(dev.Discovery0(), 0u);
  // The transport's error 31 comes back unchanged; ending the session afterwards must not
  // overwrite it.
  EXPECT_EQ(dev.UnlockGlobalRange(kKey), 31u);
  EXPECT_EQ(tper->events(), (Events{"start", "end"}));
  EXPECT_TRUE(locked());
}

TEST_F(SedUnlockTest, ReplyThatIsNeverReadyCountsAsRefused) {
  provision_and_lock();
  set([](sim::TperOptions& o) { o.no_reply = true; });
  // A missing reply ends in the same -13 as a refusal, so the caller needs no separate case for
  // it.
  EXPECT_EQ(sed_unlock_drive(h, kid, kKey), -13);
  EXPECT_TRUE(locked());
}

// Session replies a strict reader of "the last number that is not ours" would get wrong.
TEST_F(SedUnlockTest, SessionNumberComesFromItsPlaceInTheReply) {
  const std::function<void(sim::TperOptions&)> variants[] = {
      [](sim::TperOptions& o) { o.extra_sync_params = true; },
      [](sim::TperOptions& o) { o.tsn = CVorlaOpalDevice::kHostSession; },
      [](sim::TperOptions& o) { o.tsn = 7; },
  };
  for (const auto& v : variants) {
    // Locks the drive again, since the previous variant unlocked it, and empties the event list so
    // that three events are expected in each round.
    provision_and_lock();
    set(v);
    EXPECT_EQ(sed_unlock_drive(h, kid, kKey), 0);
    EXPECT_FALSE(locked());
    EXPECT_EQ(tper->events(), (Events{"start", "set", "end"}));
  }
}

TEST_F(SedUnlockTest, DiscoveryVariants) {
  struct Case {
    const char* what;
    std::function<void(sim::TperOptions&)> knobs;
    uint16_t ssc;
    uint16_t comid;
    bool locked;
  };
  // In the two rows that expect 0, 0 and false the drive is in fact still locked; discovery just
  // finds no usable descriptor. With both Opal versions present, 2.0 wins.
  const Case cases[] = {
      {"Opal 2.0", [](sim::TperOptions&) {}, 0x0203, 0x07FE, true},
      {"Opal 1.0 and 2.0", [](sim::TperOptions& o) { o.both_opal = true; }, 0x0203, 0x07FE, true},
      {"Opal 1.0", [](sim::TperOptions& o) { o.ssc = 0x0200; }, 0x0200, 0x07FE, true},
      {"Enterprise", [](sim::TperOptions& o) { o.ssc = 0x0100; }, 0x0100, 0x07FE, true},
      {"no SSC", [](sim::TperOptions& o) { o.ssc = 0; }, 0, 0, false},
      {"first descriptor empty", [](sim::TperOptions& o) { o.zero_first_descriptor = true; }, 0, 0, false},
      {"descriptor past the end", [](sim::TperOptions& o) { o.oversize_descriptor = true; }, 0x0203, 0x07FE, true},
  };
  provision_and_lock();
  for (const auto& c : cases) {
    // Starts from default options in each round, unlike set(), so one case's knob cannot leak into
    // the next.
    sim::TperOptions o;
    c.knobs(o);
    tper->set_options(o);
    // A new device object per case keeps the results of an earlier discovery out of the checks.
    CVorlaOpalDevice dev(h, kid);
    ASSERT_EQ(dev.Discovery0(), 0u) << c.what;
    EXPECT_EQ(dev.ssc_code(), c.ssc) << c.what;
    EXPECT_EQ(dev.GetBaseComID(), c.comid) << c.what;
    EXPECT_EQ(dev.IsLocked(), c.locked) << c.what;
  }
  // With both Opal descriptors the session goes to the 2.0 base ComID, the only one the drive answers on.
  sim::TperOptions o;
  o.both_opal = true;
  tper->set_options(o);
  EXPECT_EQ(sed_unlock_drive(h, kid, kKey), 0);
  EXPECT_FALSE(locked());
}

TEST_F(SedUnlockTest, LockedButLockingNotEnabledCountsAsUnlocked) {
  provision_and_lock();
  set([](sim::TperOptions& o) { o.hide_locking_enabled = true; });
  CVorlaOpalDevice dev(h, kid);
  ASSERT_EQ(dev.Discovery0(), 0u);
  // The drive is locked, but IsLocked() also needs locking to be reported as enabled. The unlock
  // step then returns 0 without opening a session.
  EXPECT_FALSE(dev.IsLocked());
  EXPECT_EQ(sed_unlock_drive(h, kid, kKey), 0);
  EXPECT_TRUE(tper->events().empty());
}

TEST_F(SedUnlockTest, UnknownKernelSlotFails) {
  LogCapture logs;
  bool is_locked = false;
  // Win32 error 87 (invalid parameter) is not the "not supported" case, so it becomes -13 and also
  // stops sed_unlock_drive.
  EXPECT_EQ(sed_is_locked(h, 0xFFFFFFFFu, &is_locked), -13);
  EXPECT_EQ(sed_unlock_drive(h, 0xFFFFFFFFu, kKey), -13);
  EXPECT_TRUE(logs.has("error: Try SED Discovery0 failed(87)"));
}

TEST_F(SedUnlockTest, NoControlDeviceAnswers1167) {
  LogCapture logs;
  // A null handle must give an ordinary failure, reported as 1167 (device not connected), and not
  // a crash.
  EXPECT_EQ(sed_unlock_drive(nullptr, kid, kKey), -13);
  EXPECT_TRUE(logs.has("error: Try SED Discovery0 failed(1167)"));
}

class SedUnsupportedTest : public SedUnlockTest {
 protected:
  sim::MachineConfig config() override {
    auto cfg = sim::small_machine_config();
    // Without this flag the machine offers no tper for nvme0, so helpers that use it, such as
    // set() and locked(), must not be called in this fixture.
    cfg.nvme[0].sed = false;
    return cfg;
  }
};

TEST_F(SedUnsupportedTest, DriveWithoutSecurityProtocolsIsBroughtUpWithAKey) {
  EXPECT_FALSE(tper);
  LogCapture logs;
  bool is_locked = true;
  EXPECT_EQ(sed_is_locked(h, kid, &is_locked), -130);
  EXPECT_TRUE(is_locked);  // not written
  EXPECT_TRUE(logs.has("error: Try SED Discovery0 failed(50)"));
  // sed_is_locked() reports -130 for the same drive, but the whole step turns that into 0, so a
  // configured key does not keep a plain drive out of use.
  EXPECT_EQ(sed_unlock_drive(h, kid, kKey), 0);
  EXPECT_EQ(internal_read(), 0);
}

}  // namespace
}  // namespace vorla
