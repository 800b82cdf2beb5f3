// Adapter life cycle and request dispatch: adapter discovery and port configuration, unit enumeration,
// dispatch by function and address, Plug and Play, and release of every resource at removal.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "testing/blockport/harness.h"

namespace vorla::blockport::testing {
namespace {

// Each test starts a fresh Machine, sends requests through its simulated port and checks the
// status, the log and what is left allocated. A successful load comes first in all but the test of
// a failed start, and a group has to exist before a drive is created in it. SRB statuses are
// written as plain numbers, with 0x01 for success. The removal tests also read the counters of
// pool blocks and pages, which must end at zero.
TEST(Adapter, FindsAdapterAndSetsPortConfiguration) {
  Machine m;
  ASSERT_EQ(m.load(), 0);
  auto& pc = m.port->port_config();
  EXPECT_EQ(pc.MaximumNumberOfTargets, 4);
  EXPECT_EQ(pc.MaximumNumberOfLogicalUnits, 8);
  EXPECT_EQ(pc.MaxIOsPerLun, 2047u);
  EXPECT_EQ(pc.MaxNumberOfIO, 16376u);
  EXPECT_EQ(pc.InitialLunQueueDepth, 2047u);
  EXPECT_EQ(pc.NumberOfPhysicalBreaks.load(), 32u);
  EXPECT_EQ(pc.MaximumTransferLength.load(), 0x20000u);
  EXPECT_EQ(pc.AlignmentMask, 3u);
  EXPECT_EQ(pc.SrbType, 1);
  EXPECT_TRUE(m.port->log_contains("[INFO] VORLA: virtual_miniport: BlockportFindAdapter: Adapter found\n"));
  EXPECT_TRUE(m.drv->registered());
}

TEST(Adapter, RegistrationFailureFailsTheStartAndStopsTimers) {
  Machine m;
  // Makes BlockportPassiveInitialize return false, so adapter_device stays null and the cleanup
  // goes through BlockportFreeAdapterResources without any removal request.
  m.drv->fail_register = true;
  EXPECT_NE(m.load(), 0);
  EXPECT_TRUE(m.port->log_contains("Failed to register blockport\n"));
  // The timers were deleted with the resources: no more forwarding ticks.
  uint64_t ticks = m.drv->forwards.load();
  // Long enough for a timer left behind to tick; an unchanged counter shows there was none.
  platform::clock().sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(m.drv->forwards.load(), ticks);
  EXPECT_TRUE(m.port->pool_outstanding().empty());
}

TEST(Adapter, DispatchByAddressAndFunction) {
  Machine m;
  ASSERT_EQ(m.load(), 0);
  ASSERT_EQ(m.create_dg(0, 1 << 20), 0);
  ASSERT_EQ(m.create_vd(VdSpec{}), 0);
  std::vector<uint8_t> buf(64);
  // Target 4 and unit 8 are out of range, while target 1 and unit 1 are valid numbers whose slots
  // are empty. Both kinds must end in the same status.
  struct Case {
    int target, lun;
    uint8_t status;
  } cases[] = {{0, 0, 0x01}, {4, 0, 0x21}, {1, 0, 0x21}, {0, 8, 0x20}, {0, 1, 0x20}};
  for (auto& c : cases) {
    // Operation code 0x00 is TEST UNIT READY, which moves no data, so a length of 0 is right.
    auto r = m.scsi(c.target, c.lun, {0x00, 0, 0, 0, 0, 0}, buf.data(), 0);
    EXPECT_EQ(r.status(), c.status) << c.target << "/" << c.lun;
  }
  struct FnCase {
    uint8_t function;
    uint8_t status;
  } fns[] = {{platform::SRB_FUNCTION_SHUTDOWN, 0x01}, {platform::SRB_FUNCTION_FLUSH, 0x01},
             {platform::SRB_FUNCTION_RESET_BUS, 0x06}, {platform::SRB_FUNCTION_RESET_DEVICE, 0x06},
             {platform::SRB_FUNCTION_TERMINATE_IO, 0x06}, {platform::SRB_FUNCTION_RESET_LOGICAL_UNIT, 0x06},
             {platform::SRB_FUNCTION_DUMP_POINTERS, 0x06}, {0x30, 0x06}};
  for (auto& f : fns) {
    platform::StorageRequestBlock srb;
    srb.SrbFunction = f.function;
    auto r = m.port->raw(srb);
    EXPECT_EQ(r.status(), f.status) << int(f.function);
  }
  // Only 0x30 is missing from the switch and reaches its default branch. The log shows the
  // function in hexadecimal and the address the request was left with.
  EXPECT_TRUE(m.port->log_contains("Unsupported function=30, 0/0/0\n"));
}

TEST(Adapter, IoControlChecks) {
  Machine m;
  ASSERT_EQ(m.load(), 0);
  std::vector<uint8_t> buf(64, 0);
  auto send = [&](uint32_t len) {
    platform::StorageRequestBlock srb;
    srb.SrbFunction = platform::SRB_FUNCTION_IO_CONTROL;
    srb.DataBuffer = buf.data();
    srb.DataTransferLength = len;
    return m.port->raw(srb).status();
  };
  // One byte below the 28-byte header, so the length check answers before the signature is looked
  // at.
  EXPECT_EQ(send(27), 0x15);
  // Differs from the accepted signature in the last of its 8 characters, which shows that the
  // whole field is compared.
  std::memcpy(buf.data() + 4, "FIRMWARX", 8);
  EXPECT_EQ(send(64), 0x06);
  std::memcpy(buf.data() + 4, "FIRMWARE", 8);
  // The signature now matches and the code is one above the accepted 0x1B0780, so this refusal can
  // only come from the code.
  uint32_t code = 0x1B0781;
  std::memcpy(buf.data() + 16, &code, 4);
  EXPECT_EQ(send(64), 0x06);
}

TEST(Adapter, QueryCapabilities) {
  Machine m;
  ASSERT_EQ(m.load(), 0);
  // The capability word occupies bytes 4 to 7. A length of 4 must be refused with the buffer
  // untouched, and 8 is the smallest length that is served.
  for (uint32_t len : {4u, 8u}) {
    uint8_t buf[8] = {0, 0, 0, 0, 0xFF, 0xFF, 0, 0};
    platform::StorageRequestBlock srb;
    srb.SrbFunction = platform::SRB_FUNCTION_PNP;
    srb.HasPnp = true;
    srb.PnPAction = platform::StorQueryCapabilities;
    srb.DataBuffer = buf;
    srb.DataTransferLength = len;
    auto r = m.port->raw(srb);
    uint32_t caps;
    std::memcpy(&caps, buf + 4, 4);
    if (len == 4) {
      EXPECT_EQ(r.status(), 0x06);
      EXPECT_EQ(caps, 0xFFFFu);
    } else {
      EXPECT_EQ(r.status(), 0x01);
      // Works out to 0xF910.
      EXPECT_EQ(caps, (0xFFFFu & ~0x6EFu) | 0x10u);
    }
  }
}

TEST(Adapter, RemovalCompletesLaterRequestsWithNoHbaAndFreesEverything) {
  Machine m;
  ASSERT_EQ(m.load(), 0);
  ASSERT_EQ(m.create_dg(0, 1 << 20), 0);
  ASSERT_EQ(m.create_vd(VdSpec{}), 0);
  platform::StorageRequestBlock srb;
  srb.SrbFunction = platform::SRB_FUNCTION_PNP;
  srb.HasPnp = true;
  srb.PnPAction = platform::StorRemoveDevice;
  srb.SrbPnPFlags = platform::SRB_PNP_FLAGS_ADAPTER_REQUEST;
  // The worker completes the request after its teardown, so the unregistration can be checked at
  // once without waiting.
  EXPECT_EQ(m.port->raw(srb).status(), 0x01);
  EXPECT_FALSE(m.drv->registered());
  std::vector<uint8_t> buf(36);
  EXPECT_EQ(m.scsi(0, 0, cdb::inquiry(false, 0, 36), buf.data(), 36).status(), 0x0D);
  // A flush succeeds on a live adapter even without a drive, so this status shows that the removed
  // flag is tested before the dispatch by function.
  platform::StorageRequestBlock other;
  other.SrbFunction = platform::SRB_FUNCTION_FLUSH;
  EXPECT_EQ(m.port->raw(other).status(), 0x0D);
  // Releases an adapter whose teardown the removal request has already done. The checks that
  // follow would show a block left behind or a request completed twice.
  m.port->remove_adapter();
  EXPECT_TRUE(m.port->pool_outstanding().empty());
  EXPECT_EQ(m.port->double_completions(), 0u);
  EXPECT_EQ(m.drv->pages_in_use(), 0u);
  EXPECT_TRUE(m.port->log_contains("Adapter resource freed\n"));
}

// A machine that stops gives up waiting on requests (abandoned waits), so a removal under way no longer holds
// its caller while its worker still tears the groups down. The adapter is freed only once that worker is done.
TEST(Adapter, AdapterIsFreedOnlyAfterARemovalWorkerUnderWayHasEnded) {
  Machine m;
  ASSERT_EQ(m.load(), 0);
  ASSERT_EQ(m.create_dg(0, 1 << 20), 0);
  ASSERT_EQ(m.create_vd(VdSpec{}), 0);
  std::thread remover([&] {
    platform::StorageRequestBlock srb;
    srb.SrbFunction = platform::SRB_FUNCTION_PNP;
    srb.HasPnp = true;
    srb.PnPAction = platform::StorRemoveDevice;
    srb.SrbPnPFlags = platform::SRB_PNP_FLAGS_ADAPTER_REQUEST;
    m.port->raw(srb);
  });
  // The worker is running once the adapter's device is unregistered; the virtual drive then takes it a while.
  while (m.drv->registered()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  m.port->abandon_waits();
  m.port->remove_adapter();
  // Joined only after remove_adapter, so that the release really overlaps the removal.
  remover.join();
  EXPECT_TRUE(m.port->pool_outstanding().empty());
  EXPECT_EQ(m.drv->pages_in_use(), 0u);
  EXPECT_TRUE(m.port->log_contains("Adapter resource freed\n"));
}

TEST(Adapter, UnitsAreEnumeratedWithTheirIdentity) {
  Machine m;
  ASSERT_EQ(m.load(), 0);
  ASSERT_EQ(m.create_dg(1, 1 << 20), 0);
  VdSpec s;
  // Group and drive numbers differ, so a mix-up of target and unit would show in the checks below.
  s.dg = 1;
  s.vd = 3;
  s.blocks = 5000;
  ASSERT_EQ(m.create_vd(s), 0);
  auto units = m.port->units();
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0].target, 1);
  EXPECT_EQ(units[0].lun, 3);
  // Vendor and product are the fixed INQUIRY fields of 8 and 16 characters, padded with spaces.
  EXPECT_EQ(units[0].vendor, "Vorla   ");
  EXPECT_EQ(units[0].product, "Virtual Drive   ");
  EXPECT_EQ(units[0].blocks, 5000u);
  EXPECT_EQ(units[0].block_size, 4096u);
  ASSERT_EQ(m.destroy_vd(1, 3), 0);
  EXPECT_TRUE(m.port->units().empty());
}

}  // namespace
}  // namespace vorla::blockport::testing
