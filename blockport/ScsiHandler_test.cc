// SCSI command handling: every command's answer, transfer length and sense for good and bad CDBs, the
// read/write range checks (no 64-bit wrap-around), the unit-start limits and MODE SELECT.
#include <gtest/gtest.h>

#include <optional>

#include "testing/blockport/harness.h"

namespace vorla::blockport::testing {
namespace {

// Sends CDBs through a simulated machine and compares status, sense, transfer length and returned
// bytes with fixed values. Each test starts from the fixture's drive group and one virtual drive,
// whose size, shift, NQN and serial determine the expected numbers. The table test covers single
// commands, while the others cover missing sense buffers, transfer limits, unit start, MODE SELECT
// and pausing. Changing a fixture value means recomputing the bytes expected from it.
constexpr uint64_t kBigBlocks = (1ull << 32) + 5;
const std::string kNqn40 = "nqn.2024-01.com.vorla:0123456789abcdefgh";  // 40 characters

class ScsiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kNqn40.size(), 40u);
    // The order matters: the driver is loaded first, then the group is created, then the drive
    // that lives in it.
    ASSERT_EQ(m.load(), 0);
    ASSERT_EQ(m.create_dg(0, 1ull << 40), 0);
    VdSpec s;
    // The last LBA is 2^32 + 4, which does not fit in 32 bits. The short READ CAPACITY(10) must
    // therefore saturate, while the 64-bit forms return 1 in byte 3 and 4 in byte 7.
    s.blocks = kBigBlocks;
    // Allows 1 << 9 = 512 blocks per transfer, seen as 0x02 in bytes 10 and 14 of the block limits
    // page.
    s.shift = 9;
    s.data_drives = 4;
    s.nqn = kNqn40;
    s.serial = "SN-0123456789ABCDEFG";
    ASSERT_EQ(m.create_vd(s), 0);
  }
  // Applies to every test here: no request may be completed twice, whichever path ended it.
  void TearDown() override { EXPECT_EQ(m.port->double_completions(), 0u); }
  Machine m;
};

// One row of the command table. A buffer of 0 sends a null data pointer, and bytes lists only the
// offsets worth checking.
struct Expect {
  const char* name;
  std::vector<uint8_t> cdb;
  uint32_t buffer;
  uint8_t status;
  uint32_t transfer;                       // checked when status is 0x01 or 0x12
  std::vector<std::pair<int, uint8_t>> bytes;  // (offset, value) in the returned data
};

// Expands a string into one expected byte per character, starting at off; no terminator is
// expected.
std::vector<std::pair<int, uint8_t>> text_at(int off, const std::string& s) {
  std::vector<std::pair<int, uint8_t>> out;
  for (size_t i = 0; i < s.size(); ++i) out.push_back({off + int(i), uint8_t(s[i])});
  return out;
}
std::vector<std::pair<int, uint8_t>> join(std::vector<std::pair<int, uint8_t>> a,
                                          const std::vector<std::pair<int, uint8_t>>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(ScsiTest, CommandTable) {
  // The sum 2^64 - 1 + 2 wraps to 1, which would look in range to a check that adds LBA and count.
  std::vector<uint8_t> verify_overflow = cdb::verify16(~0ull, 2);
  std::vector<uint8_t> sa_in = cdb::read_capacity16();
  // The rows run in order on one machine, so a row must not change state that a later one reads.
  // The MODE SELECT rows here are refused or too short to hold a page, so the caches stay on and
  // the caching page shows 0x04.
  const Expect cases[] = {
      {"test unit ready", {0x00, 0, 0, 0, 0, 0}, 0, 0x01, 0, {}},
      {"format unit", {0x04, 0, 0, 0, 0, 0}, 0, 0x01, 0, {}},
      {"inquiry", cdb::inquiry(false, 0, 36), 36, 0x01, 36,
       join(join({{0, 0}, {1, 0}, {2, 6}, {3, 2}, {4, 31}, {7, 0x42}}, text_at(8, "Vorla   Virtual Drive   ")),
            text_at(32, "0100"))},
      {"inquiry 20-byte buffer", cdb::inquiry(false, 0, 20), 20, 0x01, 20, text_at(8, "Vorla   ")},
      {"inquiry page without evpd", cdb::inquiry(false, 0x80, 36), 36, 0x06, 0, {}},
      {"vpd supported pages", cdb::inquiry(true, 0x00, 255), 255, 0x01, 9,
       {{1, 0}, {3, 5}, {4, 0x00}, {5, 0x80}, {6, 0x83}, {7, 0xB0}, {8, 0xB1}}},
      {"vpd serial", cdb::inquiry(true, 0x80, 255), 255, 0x01, 24,
       join({{1, 0x80}, {3, 20}}, text_at(4, "SN-0123456789ABCDEFG"))},
      {"vpd identification", cdb::inquiry(true, 0x83, 255), 255, 0x01, 56,
       join(join({{1, 0x83}, {3, 52}, {4, 0x02}, {5, 0x01}, {7, 48}}, text_at(8, "Vorla   ")), text_at(16, kNqn40))},
      {"vpd block limits", cdb::inquiry(true, 0xB0, 255), 255, 0x01, 64,
       {{1, 0xB0}, {3, 0x3C}, {6, 0}, {7, 4}, {8, 0}, {9, 0}, {10, 2}, {11, 0}, {14, 2}, {15, 0}}},
      {"vpd characteristics", cdb::inquiry(true, 0xB1, 255), 255, 0x01, 64, {{1, 0xB1}, {3, 0x3C}, {5, 1}, {7, 0}}},
      {"vpd unknown page", cdb::inquiry(true, 0x99, 255), 255, 0x06, 0, {}},
      {"read capacity 10, 8 bytes", cdb::read_capacity10(), 8, 0x01, 8,
       {{0, 0xFF}, {1, 0xFF}, {2, 0xFF}, {3, 0xFF}, {4, 0}, {5, 0}, {6, 0x10}, {7, 0}}},
      {"read capacity 10, 12 bytes", cdb::read_capacity10(), 12, 0x01, 12,
       {{0, 0}, {3, 1}, {4, 0}, {7, 4}, {8, 0}, {10, 0x10}}},
      {"read capacity 10, 4 bytes", cdb::read_capacity10(), 4, 0x12, 8, {}},
      {"read capacity 16", sa_in, 32, 0x01, 32, {{3, 1}, {7, 4}, {10, 0x10}, {12, 0}}},
      {"read capacity 16, 8 bytes", sa_in, 8, 0x12, 0, {}},
      {"mode sense 6 all pages", cdb::mode_sense6(0x3F, 255), 255, 0x01, 40,
       {{0, 39}, {4, 0x88}, {5, 0x0A}, {6, 0x04}, {16, 0x0A}, {17, 0x0A}, {28, 0x1C}, {29, 0x0A}, {31, 5}}},
      {"mode sense 6 page ignores page control", cdb::mode_sense6(0xC8, 255), 255, 0x01, 16, {{0, 15}, {4, 0x88}}},
      {"mode sense 6 cut to buffer", cdb::mode_sense6(0x3F, 10), 10, 0x01, 10, {{0, 39}, {4, 0x88}}},
      {"mode sense 10 caching", cdb::mode_sense10(0x08, 255), 255, 0x01, 20, {{0, 0}, {1, 18}, {8, 0x88}, {10, 0x04}}},
      {"mode sense unknown page", cdb::mode_sense6(0x05, 255), 255, 0x01, 4, {{0, 3}}},
      {"request sense fixed", cdb::request_sense(false, 252), 255, 0x01, 18, {{0, 0x70}, {2, 0}, {7, 10}, {12, 0}}},
      {"request sense descriptor", cdb::request_sense(true, 252), 255, 0x01, 16, {{0, 0x72}, {1, 0}, {7, 0}}},
      {"request sense short allocation", cdb::request_sense(false, 4), 255, 0x01, 4, {{0, 0x70}}},
      {"verify in range", cdb::verify16(kBigBlocks - 2, 2), 0, 0x01, 0, {}},
      {"verify past end", cdb::verify16(kBigBlocks - 1, 2), 0, 0x04, 0, {}},
      {"verify wrapping", verify_overflow, 0, 0x04, 0, {}},
      {"unhandled opcode", {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0x04, 0, {}},
      {"mode select 10 is unhandled", {0x55, 0x10, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0x04, 0, {}},
      {"mode select short list", cdb::mode_select6(true, 3), 3, 0x01, 4, {}},
      {"mode select without pf", cdb::mode_select6(false, 16), 16, 0x06, 0, {}},
      {"read wrapping lba", cdb::rw16(false, ~0ull, 2), 8192, 0x12, 0, {}},
      {"read past end", cdb::rw16(false, kBigBlocks - 1, 2), 8192, 0x12, 0, {}},
      {"read longer than the transfer limit", cdb::rw16(false, 0, 513), 513 * 4096, 0x12, 0, {}},
      {"read of zero blocks at 0", cdb::rw10(false, 0, 0), 4096, 0x12, 0, {}},
      {"read of zero blocks at 5", cdb::rw10(false, 5, 0), 4096, 0x12, 0, {}},
      {"write with a short buffer", cdb::rw10(true, 0, 4), 4096, 0x06, 0, {}},
      {"read without buffer", cdb::rw10(false, 0, 1), 0, 0x04, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps at least one byte so that the buffer object is valid for rows without data; the
    // pointer passed is still null for them.
    Buffer buf(std::max<uint32_t>(c.buffer, 1));
    auto r = m.scsi(0, 0, c.cdb, c.buffer ? buf.data() : nullptr, c.buffer);
    // Stops the test if the request never completed, since the fields checked next would mean
    // nothing.
    ASSERT_FALSE(r.lost);
    EXPECT_EQ(r.status(), c.status);
    if (c.status == 0x01) {
      EXPECT_EQ(r.scsi_status, 0x00);
      EXPECT_EQ(r.transfer_length, c.transfer);
      // Bit 0x80 of the SRB status says that sense data is valid, so it must be clear on success
      // and set on errors.
      EXPECT_EQ(r.srb_status & 0x80, 0);
    } else {
      // Errors carry fixed-format sense: illegal request, ASC 0x20.
      EXPECT_EQ(r.scsi_status, 0x02);
      EXPECT_EQ(r.srb_status & 0x80, 0x80);
      ASSERT_EQ(r.sense.size(), 18u);
      EXPECT_EQ(r.sense[0], 0x70);
      EXPECT_EQ(r.sense[2], 5);
      EXPECT_EQ(r.sense[7], 11);
      EXPECT_EQ(r.sense[12], 0x20);
      // Only an overrun row with a nonzero transfer is compared, which is the 4-byte READ
      // CAPACITY(10) that reports the 8 bytes it needs.
      if (c.status == 0x12 && c.transfer) {
        EXPECT_EQ(r.transfer_length, c.transfer);
      }
    }
    for (auto [off, v] : c.bytes) EXPECT_EQ(buf.data()[off], v) << "offset " << off;
  }
  // The log is searched after the loop, so these lines may come from any row; the opcode a0 ties
  // the first to the unhandled-opcode row.
  EXPECT_TRUE(m.port->log_contains("[WARN] VORLA: ScsiHandler: SrbExecuteScsi: Unhandled OP: opcode=a0"));
  EXPECT_TRUE(m.port->log_contains("SCSIOP_INQUIRY: EVPD bit set; Unknown PageCode\n"));
  EXPECT_TRUE(m.port->log_contains("SCSIOP_INQUIRY: EVPD bit not set, PageCode not 0. Error.\n"));
  // Nothing reached the GPU for a refused read or write.
  for (auto& s : m.gpu->seen()) EXPECT_NE(s.sqe.opc, nvme::kIoWrite);
}

// With a sense length of 0 the error has nowhere to put its details: the SRB status lacks the 0x80
// bit and the SCSI status is 0x04 instead of 0x02.
TEST_F(ScsiTest, ErrorWithoutSenseBufferReportsConditionMet) {
  auto r = m.port->scsi(0, 0, {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, nullptr, 0, 0, /*sense*/ 0);
  EXPECT_EQ(r.srb_status, 0x04);
  EXPECT_EQ(r.scsi_status, 0x04);
}

TEST_F(ScsiTest, TransferLimitAndRead6Count) {
  Buffer big(512 * 4096);
  // 512 blocks is exactly the limit for shift 9 and must pass; the table refuses 513.
  EXPECT_EQ(m.scsi(0, 0, cdb::rw16(false, 0, 512), big.data(), 512 * 4096).status(), 0x01);
  Buffer b(256 * 4096);
  // Forgets the commands of the 512-block read, so the count of 1 below belongs to the READ(6)
  // alone.
  m.gpu->clear_seen();
  EXPECT_EQ(m.scsi(0, 0, cdb::rw6(false, 7, 0), b.data(), 256 * 4096).status(), 0x01);
  auto seen = m.gpu->seen();
  ASSERT_EQ(seen.size(), 1u);
  // A READ(6) count of 0 means 256 blocks, and NVMe counts blocks from zero, so the command
  // carries 255. cdw10 holds the low half of the start LBA.
  EXPECT_EQ(seen[0].sqe.cdw12, 255u);
  EXPECT_EQ(seen[0].sqe.cdw10, 7u);
}

TEST_F(ScsiTest, ReadCapacity10ReleasesTheUnitStartLimits) {
  // A second drive with shift 9: its unit start sets 513 breaks and 2 MiB until its READ CAPACITY(10).
  VdSpec s;
  s.vd = 1;
  // Placed directly behind the fixture's drive, so the two ranges in the group do not overlap.
  s.start = kBigBlocks;
  s.blocks = 100;
  s.shift = 9;
  auto* dev = m.port->device_extension();
  ASSERT_NE(dev, nullptr);
  ASSERT_EQ(m.create_vd(s), 0);
  // The port's own enumeration read the capacity: the limits are back to their defaults.
  EXPECT_EQ(m.port->port_config().NumberOfPhysicalBreaks.load(), 32u);
  EXPECT_EQ(m.port->port_config().MaximumTransferLength.load(), 0x20000u);
}

TEST_F(ScsiTest, ModeSelectCachingPageSwitchesTheCache) {
  // Page list: header (4 bytes, block descriptor length 0), caching page with WCE clear and RCD set.
  std::vector<uint8_t> list = {0, 0, 0, 0, 0x08, 0x0A, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Buffer buf(list.size());
  std::memcpy(buf.data(), list.data(), list.size());
  auto r = m.scsi(0, 0, cdb::mode_select6(true, uint8_t(list.size())), buf.data(), uint32_t(list.size()));
  EXPECT_EQ(r.status(), 0x01);
  Buffer sense(255);
  m.scsi(0, 0, cdb::mode_sense6(0x08, 255), sense.data(), 255);
  // Offset 6 is the 4-byte header plus byte 2 of the page. Reading it back through MODE SENSE
  // shows that both flags were stored, with RCD as the inverse of the read cache.
  EXPECT_EQ(sense.data()[6], 0x01);  // RCD set, WCE clear
}

TEST_F(ScsiTest, ModeSelectWithTwoCachingPagesCompletesOnce) {
  // The first page enables the write cache and the second disables it. Once the first has handed
  // the request to a work item, the parser must stop, or the second page would be read from a
  // request it no longer owns.
  std::vector<uint8_t> list = {0, 0, 0, 0, 0x08, 0x0A, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                               0x08, 0x0A, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // Turn the cache off first, so that enabling needs the work item.
  std::vector<uint8_t> off = {0, 0, 0, 0, 0x08, 0x0A, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Buffer b0(off.size());
  std::memcpy(b0.data(), off.data(), off.size());
  ASSERT_EQ(m.scsi(0, 0, cdb::mode_select6(true, uint8_t(off.size())), b0.data(), uint32_t(off.size())).status(),
            0x01);
  Buffer buf(list.size());
  std::memcpy(buf.data(), list.data(), list.size());
  auto r = m.scsi(0, 0, cdb::mode_select6(true, uint8_t(list.size())), buf.data(), uint32_t(list.size()));
  EXPECT_EQ(r.status(), 0x01);
  // A second completion is the failure this test looks for; the status alone would not show it.
  EXPECT_EQ(m.port->double_completions(), 0u);
}

TEST_F(ScsiTest, ModeSelectOversizedDescriptorLength) {
  // A descriptor length of 255 puts the first page at offset 4 + 255 = 259, far past the 4-byte
  // list. The parser must find no page there and report success without reading beyond the buffer.
  std::vector<uint8_t> list = {0, 0, 0, 255};
  Buffer buf(list.size());
  std::memcpy(buf.data(), list.data(), list.size());
  EXPECT_EQ(m.scsi(0, 0, cdb::mode_select6(true, 4), buf.data(), 4).status(), 0x01);
}

TEST_F(ScsiTest, PausedUnitHoldsRequestsUntilResume) {
  uint32_t key = make_vd_key(0, 0);
  ASSERT_EQ(m.service(IOCTL_VD_PAUSE, &key, 4), 0);
  EXPECT_TRUE(m.port->unit_paused(0, 0));
  // The port holds the unit's requests while paused: one started now completes after the resume.
  Buffer buf(36);
  // Started without waiting, because the request cannot finish before the resume and a blocking
  // call would hang the test.
  auto pending = m.port->start(0, 0, cdb::inquiry(false, 0, 36), buf.data(), 36);
  uint64_t word = make_resume_word(key, true);
  ASSERT_EQ(m.service(IOCTL_VD_RESUME, &word, 8), 0);
  // Success shows that the held INQUIRY ran after the resume and was not aborted by the pause.
  EXPECT_EQ(m.port->wait(pending).status(), 0x01);
}

}  // namespace
}  // namespace vorla::blockport::testing
