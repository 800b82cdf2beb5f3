// WMI queries and methods, the firmware request emulation, and the member drives' write-cache switch.
#include <gtest/gtest.h>

#include "blockport/blockport_internal.h"
#include "testing/blockport/harness.h"

namespace vorla::blockport::testing {
namespace {

// Drives the management paths through the simulated port and checks the bytes and statuses that
// come back. Each test starts with a fresh machine holding one group and one 777-block unit. The
// helpers build raw WMI and firmware requests, while the cache tests send MODE SELECT and inspect
// what fake drives in the driver's table received. Statuses are compared as raw SRB codes, such as
// 0x01 for success and 0x12 for an overrun.
class ManagementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(m.load(), 0);
    ASSERT_EQ(m.create_dg(0, 1 << 20), 0);
    VdSpec s;
    s.blocks = 777;
    ASSERT_EQ(m.create_vd(s), 0);
  }
  // Every test also checks that no request was completed twice, which matters for the cache
  // switch, where completion can come from the work item or from the queuing code.
  void TearDown() override { EXPECT_EQ(m.port->double_completions(), 0u); }
  // The defaults describe an adapter request to target 0, unit 0; flags = 0 drops the adapter bit.
  sim::ScsiResult wmi(uint8_t sub, uint32_t index, uint8_t* buf, uint32_t len, uint32_t method = 0,
                      uint32_t in = 0, uint8_t target = 0, uint8_t lun = 0, uint8_t flags = 1) {
    platform::StorageRequestBlock srb;
    srb.SrbFunction = platform::SRB_FUNCTION_WMI;
    srb.HasWmi = true;
    srb.WMISubFunction = sub;
    srb.WMIFlags = flags;
    srb.DataPathIndex = index;
    srb.WMIMethodId = method;
    srb.WMIInputSize = in;
    srb.DataBuffer = buf;
    srb.DataTransferLength = len;
    srb.TargetId = target;
    srb.Lun = lun;
    auto r = m.port->raw(srb);
    // The driver overwrites the length with the size it produced or needs, so it is read back
    // after the call.
    r.transfer_length = srb.DataTransferLength;
    return r;
  }
  // A firmware request: SRB_IO_CONTROL, then the request block {version, size, function, flags, offset,
  // length}, then room for data.
  sim::ScsiResult firmware(std::vector<uint8_t>& buf, uint32_t function, uint32_t offset, uint32_t length,
                           uint32_t total) {
    // Clears only the header and request block, so data a test placed further on, such as the
    // version at byte 128, survives.
    std::memset(buf.data(), 0, 52);
    uint32_t hdr = 28, code = 0x1B0780;
    std::memcpy(buf.data(), &hdr, 4);
    std::memcpy(buf.data() + 4, "FIRMWARE", 8);
    std::memcpy(buf.data() + 16, &code, 4);
    std::memcpy(buf.data() + 28 + 8, &function, 4);
    std::memcpy(buf.data() + 28 + 16, &offset, 4);
    std::memcpy(buf.data() + 28 + 20, &length, 4);
    platform::StorageRequestBlock srb;
    srb.SrbFunction = platform::SRB_FUNCTION_IO_CONTROL;
    srb.DataBuffer = buf.data();
    // May be smaller than the real buffer, so short lengths can be tried without leaving the
    // allocation.
    srb.DataTransferLength = total;
    return m.port->raw(srb);
  }
  // Copies the bytes, so the offset need not be aligned.
  uint32_t u32(const std::vector<uint8_t>& b, size_t off) {
    uint32_t v;
    std::memcpy(&v, b.data() + off, 4);
    return v;
  }
  Machine m;
};

// Each row gives the request and then the expected status and size. Short buffers expect the full
// size next to the overrun, as in 16 bytes offered and 24 reported.
TEST_F(ManagementTest, WmiTable) {
  struct Case {
    const char* name;
    uint8_t sub;
    uint32_t index, len, method, in;
    uint8_t lun, flags;
    uint8_t status;
    uint32_t size;
  } cases[] = {
      {"query block 0", 1, 0, 64, 0, 0, 0, 1, 0x01, 24},
      {"query block 0 short", 1, 0, 16, 0, 0, 0, 1, 0x12, 24},
      {"query block 1", 0, 1, 4, 0, 0, 0, 1, 0x01, 4},
      {"query block 1 short", 0, 1, 3, 0, 0, 0, 1, 0x12, 4},
      {"query unknown block", 1, 2, 64, 0, 0, 0, 1, 0x04, 0},
      {"controller info", 9, 1, 4, 1, 0, 0, 1, 0x01, 4},
      {"controller info short", 9, 1, 3, 1, 0, 0, 1, 0x12, 4},
      {"namespace info", 9, 1, 16, 2, 4, 0, 1, 0x01, 16},
      {"namespace info short output", 9, 1, 8, 2, 4, 0, 1, 0x12, 16},
      {"namespace info of an inactive unit", 9, 1, 16, 2, 4, 5, 1, 0x08, 16},
      {"unknown method", 9, 1, 16, 3, 0, 0, 1, 0x06, 0},
      {"method on block 0", 9, 0, 16, 1, 0, 0, 1, 0x06, 0},
      {"sub-function above 9", 10, 0, 16, 0, 0, 0, 1, 0x04, 0},
      {"not an adapter request", 1, 0, 64, 0, 0, 0, 0, 0x04, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // At least 16 bytes are allocated even if the driver is told less. The 0xEE fill makes bytes
    // that the driver zeroes or writes stand out.
    std::vector<uint8_t> buf(std::max<uint32_t>(c.len, 16), 0xEE);
    if (c.in >= 4) std::memset(buf.data(), 0, 4);  // lunId 0
    auto r = wmi(c.sub, c.index, buf.data(), c.len, c.method, c.in, 0, c.lun, c.flags);
    EXPECT_EQ(r.status(), c.status);
    EXPECT_EQ(r.transfer_length, c.size);
    if (std::string(c.name) == "query block 0") {
      EXPECT_EQ(u32(buf, 0), 0x200000u);
      EXPECT_EQ(u32(buf, 4), 1u);
      EXPECT_EQ(u32(buf, 8), 1u);
      EXPECT_EQ(u32(buf, 16), 2u);
    }
    if (std::string(c.name) == "query block 0 short") {
      // The driver clears the buffer before it finds it too short, so the 0xEE is gone.
      EXPECT_EQ(buf[0], 0);  // zeroed
    }
    if (std::string(c.name) == "controller info") {
      EXPECT_EQ(u32(buf, 0), 0x00010001u);
    }
    if (std::string(c.name) == "namespace info") {
      EXPECT_EQ(u32(buf, 0), 777u);
      EXPECT_EQ(u32(buf, 8), 777u);
    }
  }
  // GetNameSpaceInfo for lunId 1 is refused.
  std::vector<uint8_t> buf(16, 0);
  buf[0] = 1;
  EXPECT_EQ(wmi(9, 1, buf.data(), 16, 2, 4).status(), 0x06);
}

TEST_F(ManagementTest, FirmwareTable) {
  std::vector<uint8_t> buf(256, 0);
  // One byte less than the 52 that header and request block take.
  EXPECT_EQ(firmware(buf, 1, 64, 48, 51).status(), 0x15);
  EXPECT_EQ(u32(buf, 20), 5u);
  EXPECT_EQ(firmware(buf, 1, 64, 47, 256).status(), 0x15);
  // Byte 48 is the length field: 28 for the header plus 20 inside the request block.
  EXPECT_EQ(u32(buf, 48), 48u);  // the length the caller needs
  EXPECT_EQ(firmware(buf, 1, 240, 48, 256).status(), 0x15);  // the record would pass the buffer's end
  // Adding 48 to this offset in 32 bits would wrap to 32 and seem to fit, so the check must not
  // rely on the sum.
  EXPECT_EQ(firmware(buf, 1, 0xFFFFFFF0u, 48, 256).status(), 0x15);
  ASSERT_EQ(firmware(buf, 1, 64, 48, 256).status(), 0x01);
  EXPECT_EQ(u32(buf, 64), 2u);
  EXPECT_EQ(u32(buf, 68), 24u);
  // The record starts at 64, so byte 72 is its byte 8.
  EXPECT_EQ(buf[72], 1);
  EXPECT_EQ(buf[73], 1);
  EXPECT_EQ(buf[75], 0xFF);
  EXPECT_EQ(u32(buf, 84), 4096u);
  // The revision text sits at 64 + 32 = 96, and the zero bytes after its nine digits end the
  // string.
  int before = std::stoi(std::string(reinterpret_cast<char*>(buf.data() + 96)));
  // Both accepted structure versions count as a download, which gives the before + 2 expected
  // below.
  for (uint32_t version : {1u, 2u}) {
    std::memcpy(buf.data() + 128, &version, 4);
    EXPECT_EQ(firmware(buf, 2, 128, 16, 256).status(), 0x01);
  }
  uint32_t bad = 3;
  std::memcpy(buf.data() + 128, &bad, 4);
  // The refused version must leave the revision alone, or the next query would show before + 3.
  EXPECT_EQ(firmware(buf, 2, 128, 16, 256).status(), 0x04);
  EXPECT_EQ(u32(buf, 20), 3u);
  ASSERT_EQ(firmware(buf, 1, 64, 48, 256).status(), 0x01);
  char expect[24];
  std::snprintf(expect, sizeof expect, "%09d", before + 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data() + 96)), expect);
  EXPECT_EQ(firmware(buf, 3, 64, 11, 256).status(), 0x15);
  EXPECT_EQ(u32(buf, 48), 12u);
  EXPECT_EQ(firmware(buf, 3, 64, 12, 256).status(), 0x01);
  EXPECT_EQ(firmware(buf, 7, 64, 12, 256).status(), 0x06);
  EXPECT_EQ(u32(buf, 20), 2u);
}

// A MODE SELECT(6) parameter list: a 4-byte header without block descriptors, then page 0x08 with
// 10 bytes after its own 2-byte header, 16 in all. Bit 0x04 of byte 6 is WCE.
std::vector<uint8_t> caching_page(bool wce) {
  return {0, 0, 0, 0, 0x08, 0x0A, uint8_t(wce ? 0x04 : 0x00), 0, 0, 0, 0, 0, 0, 0, 0, 0};
}

// Ids 0 and 5 leave a gap, so the test also covers empty slots being skipped.
TEST_F(ManagementTest, WriteCacheSwitchSendsSetFeaturesToTheDrives) {
  auto pd0 = std::make_shared<FakePdDevice>();
  auto pd5 = std::make_shared<FakePdDevice>();
  m.drv->pds[0] = pd0;
  m.drv->pds[5] = pd5;
  Buffer b(16);
  auto off = caching_page(false);
  std::memcpy(b.data(), off.data(), 16);
  ASSERT_EQ(m.scsi(0, 0, cdb::mode_select6(true, 16), b.data(), 16).status(), 0x01);
  ASSERT_EQ(pd0->received.size(), 1u);
  const NvmeMiniPassThrough& p = pd0->received[0];
  EXPECT_EQ(p.header_length, 0x1Cu);
  EXPECT_EQ(std::string(p.signature, 8), "NvmeMini");
  EXPECT_EQ(p.timeout, 3u);
  EXPECT_EQ(p.control_code, 0xE0002018u);
  EXPECT_EQ(p.length, 0x80u);
  // The opcode is the low byte of the first command dword.
  EXPECT_EQ(p.command[0] & 0xFF, 0x09u);
  EXPECT_EQ(p.command[1], 0u);
  EXPECT_EQ(p.command[10], 6u);
  EXPECT_EQ(p.command[11], 0u);
  EXPECT_EQ(p.direction, 1u);
  EXPECT_EQ(p.queue_id, 1u);
  EXPECT_EQ(p.data_length, 4u);
  EXPECT_EQ(p.return_length, 0x9Cu);
  EXPECT_EQ(p.dg_id, 0u);
  EXPECT_EQ(pd5->received.size(), 1u);
  // Every drive object taken for the broadcast has been released.
  EXPECT_EQ(m.drv->pd_refs(), 0);
  auto dev = static_cast<DeviceExtension*>(m.port->device_extension());
  EXPECT_EQ(dev->dg[0].vd[0].write_cache.load(), 0);
  EXPECT_EQ(dev->dg[0].vd[0].read_cache.load(), 0);
  // Enabling while a drive fails rolls every drive back and reports the error.
  pd5->answer = STATUS_UNSUCCESSFUL;
  auto on = caching_page(true);
  std::memcpy(b.data(), on.data(), 16);
  EXPECT_EQ(m.scsi(0, 0, cdb::mode_select6(true, 16), b.data(), 16).status(), 0x04);
  EXPECT_TRUE(m.port->log_contains("Set VWC failed!, Roll Back VWC!\n"));
  // Three commands in total: the earlier disable, the enable that this drive accepted, and the
  // rollback caused by the other drive.
  ASSERT_EQ(pd0->received.size(), 3u);
  EXPECT_EQ(pd0->received[1].command[11], 1u);
  EXPECT_EQ(pd0->received[2].command[11], 0u);
  EXPECT_EQ(dev->dg[0].vd[0].write_cache.load(), 0);
}

// A member that refuses to turn its cache off keeps caching writes: the MODE SELECT fails, the drive keeps
// reporting its write cache (MODE SENSE WCE), and writes still take the write-back path the host flushes.
TEST_F(ManagementTest, DisablingThatAMemberRefusesFailsAndTheCacheStaysReported) {
  auto pd0 = std::make_shared<FakePdDevice>();
  auto pd5 = std::make_shared<FakePdDevice>();
  m.drv->pds[0] = pd0;
  m.drv->pds[5] = pd5;
  pd5->answer = STATUS_UNSUCCESSFUL;
  Buffer b(16);
  auto off = caching_page(false);
  std::memcpy(b.data(), off.data(), 16);
  EXPECT_EQ(m.scsi(0, 0, cdb::mode_select6(true, 16), b.data(), 16).status(), 0x04);
  EXPECT_TRUE(m.port->log_contains("Disable VWC failed! The write cache stays enabled.\n"));
  // Only one command: a failed disable is not rolled back, unlike a failed enable.
  ASSERT_EQ(pd0->received.size(), 1u);
  EXPECT_EQ(pd0->received[0].command[11], 0u);
  auto dev = static_cast<DeviceExtension*>(m.port->device_extension());
  EXPECT_EQ(dev->dg[0].vd[0].write_cache.load(), 1);
  EXPECT_EQ(dev->dg[0].vd[0].read_cache.load(), 1);
  Buffer sense(64);
  ASSERT_EQ(m.scsi(0, 0, cdb::mode_sense6(0x08, 64), sense.data(), 64).status(), 0x01);
  // The mask removes the two top flag bits and leaves the page code.
  EXPECT_EQ(sense.data()[4] & 0x3F, 0x08);
  EXPECT_EQ(sense.data()[6] & 0x04, 0x04);  // WCE
  // Once every member agrees, the switch goes through.
  pd5->answer = STATUS_SUCCESS;
  EXPECT_EQ(m.scsi(0, 0, cdb::mode_select6(true, 16), b.data(), 16).status(), 0x01);
  EXPECT_EQ(dev->dg[0].vd[0].write_cache.load(), 0);
}

// The unit being switched is left out of the search for an enabled cache, so it is VD 0 that makes
// the command unnecessary.
TEST_F(ManagementTest, EnablingWhenAnotherDriveOfTheGroupHasTheCacheSendsNothing) {
  auto pd0 = std::make_shared<FakePdDevice>();
  m.drv->pds[0] = pd0;
  VdSpec s;
  s.vd = 2;
  // Clear of VD 0, which occupies blocks 0 to 776.
  s.start = 1000;
  ASSERT_EQ(m.create_vd(s), 0);  // VD 0 has its cache on (the default for a new drive)
  Buffer b(16);
  auto on = caching_page(true);
  std::memcpy(b.data(), on.data(), 16);
  EXPECT_EQ(m.scsi(0, 2, cdb::mode_select6(true, 16), b.data(), 16).status(), 0x01);
  EXPECT_TRUE(pd0->received.empty());
}

// An empty drive table leaves the broadcast with nothing to fail, so the disable succeeds.
TEST_F(ManagementTest, NoDriveObjectsSucceeds) {
  Buffer b(16);
  auto off = caching_page(false);
  std::memcpy(b.data(), off.data(), 16);
  EXPECT_EQ(m.scsi(0, 0, cdb::mode_select6(true, 16), b.data(), 16).status(), 0x01);
}

// The failing enable takes two waits of 3 seconds, one for the command and one for the rollback
// sent to the same silent drive.
TEST_F(ManagementTest, PassThroughThatNeverAnswersFailsAfterTheWait) {
  auto pd0 = std::make_shared<FakePdDevice>();
  pd0->hang = true;
  m.drv->pds[0] = pd0;
  Buffer b(16);
  // This page has WCE set; it is the enable request sent second.
  auto off = caching_page(true);
  // Turn the cache off first so enabling needs the drives (the default is on).
  auto first = caching_page(false);
  std::memcpy(b.data(), first.data(), 16);
  // The drive has to answer the disable first; it goes silent only for the enable.
  pd0->hang = false;
  ASSERT_EQ(m.scsi(0, 0, cdb::mode_select6(true, 16), b.data(), 16).status(), 0x01);
  pd0->hang = true;
  std::memcpy(b.data(), off.data(), 16);
  EXPECT_EQ(m.scsi(0, 0, cdb::mode_select6(true, 16), b.data(), 16).status(), 0x04);
  EXPECT_TRUE(m.port->log_contains("Set VWC failed at PD[0].\n"));
  pd0->release_hung();  // late answers after the wait are harmless
}

}  // namespace
}  // namespace vorla::blockport::testing
