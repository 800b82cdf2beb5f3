// The bytes of the drive-group and virtual-drive service-request payloads, the per-level transfer
// geometry, the identity numbers and the serial rule.
#include "vorlaserver/drives/miniport_payloads.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "vorlaapi.pb.h"

namespace vorla {
namespace {

// Pins the wire form of the create payloads by copying a built struct out as raw bytes and
// checking fixed offsets, so a change in field order, width or padding fails here. Record tests
// start from one shared set of values, alter what they are about, and go through the same builder.
// The remaining tests cover the functions behind single fields: geometry per level, identity
// numbers, the serial hash, direct read, and the packed key and resume word.
std::vector<uint8_t> bytes_of(const void* p, size_t n) {
  auto b = static_cast<const uint8_t*>(p);
  return std::vector<uint8_t>(b, b + n);
}

// Starts at the highest byte and shifts left, so the byte at off ends up lowest. The result is
// little-endian whatever the host's own order is.
uint64_t u64_at(const std::vector<uint8_t>& b, size_t off) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[off + i];
  return v;
}
// The bytes are widened before the shift: promoted to a plain int, a top byte of 0x80 or more
// would be shifted into the sign bit.
uint32_t u32_at(const std::vector<uint8_t>& b, size_t off) {
  return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 | uint32_t(b[off + 3]) << 24;
}

TEST(DgCreateRequestBytes, CapacityIdAndZeroReserved) {
  // The eight capacity bytes all differ, so a swapped or cut byte shows in the comparison: the
  // lowest byte, 8, has to come first.
  DgCreateRequest r = make_dg_create_request(0x0102030405060708ull, 3);
  auto b = bytes_of(&r, sizeof r);
  ASSERT_EQ(b.size(), 16u);
  EXPECT_EQ(b, (std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1, 3, 0, 0, 0, 0, 0, 0, 0}));
}

// The inputs come first, then the four expected outputs. The mode is a plain int so that the table
// can also hold 0, which is no RAID level.
struct GeometryCase {
  int mode;
  int members;
  uint32_t hint;
  uint8_t shift;
  int32_t ddm1;
  uint8_t redundant;
};

class TransferGeometry : public ::testing::TestWithParam<GeometryCase> {};

// "Raid5x4": the level and the member count.
std::string geometry_name(const ::testing::TestParamInfo<GeometryCase>& info) {
  static const char* const kLevels[] = {"Unknown", "Raid0", "Raid1", "Raid10", "Raid5", "Raid6"};
  const int mode = info.param.mode;
  // The range check comes before the table lookup. gtest wants names that are unique and made of
  // letters, digits or underscores, so a level and member count may appear once in the table.
  return std::string(mode >= 0 && mode <= 5 ? kLevels[mode] : "Mode") + "x" + std::to_string(info.param.members);
}

TEST_P(TransferGeometry, PerLevel) {
  const auto& c = GetParam();
  VdTransferGeometry g = vd_transfer_geometry(c.mode, c.members);
  EXPECT_EQ(g.stripe_hint, c.hint);
  EXPECT_EQ(g.transfer_shift, c.shift);
  EXPECT_EQ(g.data_drives_minus_one, c.ddm1);
  EXPECT_EQ(g.redundant, c.redundant);
}

// For nonzero hints the shift is the whole part of log2(hint) less 2: 372 lies between 256 and
// 512, so 8 - 2 = 6, while 248 stays below 256 and gives 5. RAID0 takes 128 per member up to 2048,
// so 16 and 32 members give the same row. The data-drive count is nonzero only for the parity
// levels.
INSTANTIATE_TEST_SUITE_P(
    Levels, TransferGeometry,
    ::testing::Values(GeometryCase{kRaid5, 4, 372, 6, 2, 1},     // d = 3: 12 x 31
                      GeometryCase{kRaid6, 16, 1736, 8, 13, 1},  // d = 14: 56 x 31
                      GeometryCase{kRaid5, 3, 248, 5, 1, 1},     // d = 2: 8 x 31, below 256
                      GeometryCase{kRaid6, 4, 248, 5, 1, 1},
                      GeometryCase{kRaid5, 33, 2048, 9, 31, 1},  // d = 32: 128 x 16
                      GeometryCase{kRaid1, 2, 128, 5, 0, 1},
                      GeometryCase{kRaid1, 3, 128, 5, 0, 1},
                      GeometryCase{kRaid10, 4, 512, 7, 0, 1},
                      GeometryCase{kRaid10, 2, 256, 6, 0, 1},
                      GeometryCase{kRaid0, 1, 128, 5, 0, 0},
                      GeometryCase{kRaid0, 3, 384, 6, 0, 0},
                      GeometryCase{kRaid0, 8, 1024, 8, 0, 0},
                      GeometryCase{kRaid0, 16, 2048, 9, 0, 0},
                      GeometryCase{kRaid0, 32, 2048, 9, 0, 0},
                      GeometryCase{0, 4, 0, 5, 0, 0}),
    geometry_name);

TEST(VdIdentity, Eui64AndNguidFromTheSerialValue) {
  uint64_t v = vd_serial_value("0123456789ABCDEF");
  EXPECT_EQ(v, 0x0123456789ABCDEFull);
  // The low 40 bits of the value become the last five bytes; its top 24 bits, 01 23 45, do not
  // appear here.
  auto eui = vd_eui64(v);
  EXPECT_EQ(std::vector<uint8_t>(eui.begin(), eui.end()),
            (std::vector<uint8_t>{0x65, 0xA1, 0xD3, 0x67, 0x89, 0xAB, 0xCD, 0xEF}));
  // The second half repeats the EUI-64. The first half holds the low 24 bits in bytes 1 to 3 and
  // the top 24 bits in bytes 5 to 7, so the whole value can be found in the NGUID.
  auto g = vd_nguid(v);
  EXPECT_EQ(std::vector<uint8_t>(g.begin(), g.end()),
            (std::vector<uint8_t>{0x00, 0xAB, 0xCD, 0xEF, 0x00, 0x01, 0x23, 0x45, 0x65, 0xA1, 0xD3, 0x67, 0x89, 0xAB,
                                  0xCD, 0xEF}));
}

TEST(VdIdentity, SerialValueOfTextThatIsNotHex) {
  EXPECT_EQ(vd_serial_value("abcdef"), 0xABCDEFull);
  EXPECT_EQ(vd_serial_value(""), 0u);
  // One bad digit rejects the whole text: the result is 0, not the 0x12 that was read before the
  // G.
  EXPECT_EQ(vd_serial_value("12G4"), 0u);
  EXPECT_EQ(vd_serial_value("0123456789ABCDEF0"), 0u);  // 17 digits do not fit
}

TEST(VdSerial, HashesModeMembersIdAndSize) {
  // A RAID5 group with member guids "a" and "b", drive 0 of 1 block: the text "4ab01".
  EXPECT_EQ(vd_serial_text(kRaid5, {"a", "b"}, 0, 1), fmt::format("{:016X}", fnv1a64("4ab01")));
  // The check above compares two functions of the same code and would pass with a wrong hash.
  // These fixed values pin the hash itself; for no input it is the FNV start value.
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);  // the published FNV-1a 64 test vector
  std::string s = vd_serial_text(kRaid5, {"a", "b"}, 0, 1);
  // Zero padding keeps the width at 16 digits, which fits the 20-byte serial field and is the most
  // vd_serial_value accepts.
  EXPECT_EQ(s.size(), 16u);
  EXPECT_EQ(s.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  // Member order, id and size each change the serial.
  EXPECT_NE(s, vd_serial_text(kRaid5, {"b", "a"}, 0, 1));
  EXPECT_NE(s, vd_serial_text(kRaid5, {"a", "b"}, 1, 1));
  EXPECT_NE(s, vd_serial_text(kRaid6, {"a", "b"}, 0, 1));
}

// The texts are shorter than their fields, so the padding can be checked, and any_forced_dblfwd
// keeps its default.
VdCreateValues raid5_values() {
  VdCreateValues v;
  v.block_offset = 3;
  v.block_num = 0x10000;
  v.dg_id = 2;
  v.vd_id = 5;
  v.dg_state = vlapi::DGS_OPTIMAL;
  v.mode = kRaid5;
  v.members = 4;
  v.nqn = "nqn.2026-01.com.ostrana:vd";
  v.model = "Vorla VD";
  v.serial = "0123456789ABCDEF";
  v.fw_rev = "1.0";
  return v;
}

TEST(VdCreateRecordBytes, FourMemberRaid5) {
  VdCreateRecord r = make_vd_create_record(raid5_values());
  auto b = bytes_of(&r, sizeof r);
  // An assertion, not an expectation, because the checks below index up to byte 391.
  ASSERT_EQ(b.size(), 392u);
  EXPECT_EQ(u64_at(b, 0), 3u);
  EXPECT_EQ(u64_at(b, 8), 0x10000u);
  EXPECT_EQ(u32_at(b, 16), 2u);
  EXPECT_EQ(u32_at(b, 20), 5u);
  EXPECT_EQ(u32_at(b, 24), 1u);    // direct read in OPTIMAL
  EXPECT_EQ(u32_at(b, 28), 372u);  // stripe hint
  EXPECT_EQ(u32_at(b, 32), 2u);    // data drives minus one
  for (int i = 36; i < 68; ++i) EXPECT_EQ(b[i], 0) << "name byte " << i;
  std::string nqn = "nqn.2026-01.com.ostrana:vd";
  // This conversion stops at the first NUL, so the loop after it checks the rest of the 223-byte
  // field, 68 to 290.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[68])), nqn);
  for (size_t i = 68 + nqn.size(); i < 291; ++i) EXPECT_EQ(b[i], 0) << "nqn byte " << i;
  // These three fields are padded with blanks and have no NUL, so the lengths are given
  // explicitly. They follow each other without a gap: 291 + 40 = 331, + 20 = 351, + 8 = 359.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[291]), 40), "Vorla VD" + std::string(32, ' '));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[331]), 20), "0123456789ABCDEF    ");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[351]), 8), "1.0     ");
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 359, b.begin() + 375),
            (std::vector<uint8_t>{0x00, 0xAB, 0xCD, 0xEF, 0x00, 0x01, 0x23, 0x45, 0x65, 0xA1, 0xD3, 0x67, 0x89, 0xAB,
                                  0xCD, 0xEF}));
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 375, b.begin() + 383),
            (std::vector<uint8_t>{0x65, 0xA1, 0xD3, 0x67, 0x89, 0xAB, 0xCD, 0xEF}));
  EXPECT_EQ(b[383], 6);  // transfer shift
  EXPECT_EQ(b[384], 1);  // redundant
  EXPECT_EQ(b[385], 0);
  EXPECT_EQ(b[386], 1);  // no member with forced forwarding
  for (int i = 387; i < 392; ++i) EXPECT_EQ(b[i], 0) << "reserved byte " << i;
}

TEST(VdCreateRecordBytes, LongestNamesFillTheirFields) {
  VdCreateValues v = raid5_values();
  v.nqn = std::string(222, 'q');
  v.model = std::string(40, 'm');
  v.serial = std::string(20, 's');
  v.fw_rev = std::string(8, 'f');
  // Byte 386 holds the inverse of this flag: 1 in the record above, 0 here.
  v.any_forced_dblfwd = true;
  VdCreateRecord r = make_vd_create_record(v);
  auto b = bytes_of(&r, sizeof r);
  for (int i = 68; i < 290; ++i) ASSERT_EQ(b[i], 'q') << i;
  EXPECT_EQ(b[290], 0);  // the NUL after 222 characters
  for (int i = 291; i < 331; ++i) ASSERT_EQ(b[i], 'm') << i;  // no padding, no terminator
  for (int i = 331; i < 351; ++i) ASSERT_EQ(b[i], 's') << i;
  for (int i = 351; i < 359; ++i) ASSERT_EQ(b[i], 'f') << i;
  EXPECT_EQ(b[386], 0);  // a member has forced forwarding
}

TEST(VdCreateRecordBytes, OverlongNqnIsCutBeforeItsNul) {
  VdCreateValues v = raid5_values();
  // 78 characters too many: 222 are kept, and the last byte of the field stays NUL.
  v.nqn = std::string(300, 'q');
  VdCreateRecord r = make_vd_create_record(v);
  auto b = bytes_of(&r, sizeof r);
  EXPECT_EQ(b[290], 0);
  EXPECT_EQ(b[291], 'V');  // the model starts where it should
}

TEST(DirectRead, CreateRecordAndResumeWordDifferInResync) {
  struct Case {
    int state;
    bool create;
    bool resume;
  };
  for (const auto& c : std::vector<Case>{{vlapi::DGS_OPTIMAL, true, true},
                                         {vlapi::DGS_INIT, true, true},
                                         {vlapi::DGS_RESYNC, true, false},
                                         {vlapi::DGS_DEGRADED, false, false},
                                         {vlapi::DGS_PARTIALLY_DEGRADED, false, false},
                                         {vlapi::DGS_RECOVERY, false, false},
                                         {vlapi::DGS_RESCUE, false, false}}) {
    EXPECT_EQ(vd_create_direct_read(c.state), c.create) << c.state;
    EXPECT_EQ(vd_resume_direct_read(c.state), c.resume) << c.state;
  }
  // Ties the record field to the function tested above, through the group state in the values.
  VdCreateValues v = raid5_values();
  v.dg_state = vlapi::DGS_DEGRADED;
  EXPECT_EQ(make_vd_create_record(v).direct_read, 0u);
}

TEST(VdKeyAndResumeWord, Layout) {
  // The first argument goes into the upper 16 bits: 3 << 16 | 7.
  EXPECT_EQ(make_vd_key(3, 7), 0x30007u);
  // The flag is bit 32, just above the 32-bit key, so the key can be read back from the low half.
  EXPECT_EQ(make_resume_word(make_vd_key(1, 2), true), 0x0000000100010002ull);
  EXPECT_EQ(make_resume_word(make_vd_key(1, 2), false), 0x0000000000010002ull);
}

}  // namespace
}  // namespace vorla
