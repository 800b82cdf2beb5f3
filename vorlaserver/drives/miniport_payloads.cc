// Miniport service-request payloads: geometry per RAID level, identity numbers, the serial rule.
#include "vorlaserver/drives/miniport_payloads.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "vorlaapi.pb.h"

namespace vorla {

namespace {

// The bit width minus one: 496 needs 9 bits and gives 8, while 1 gives 0.
int floor_log2(uint32_t v) { return v == 0 ? -1 : std::bit_width(v) - 1; }

// Copies text into a fixed field padded with spaces, cut at the field width.
void copy_padded(char* field, size_t width, const std::string& text) {
  // Filling first means short text keeps trailing spaces: "AB" in a field of four becomes "AB" and
  // two spaces. No NUL is written.
  std::memset(field, ' ', width);
  std::memcpy(field, text.data(), std::min(width, text.size()));
}

}  // namespace

int dg_data_drive_count(int mode, int members) { return raid_level(mode).data_members(members); }

VdTransferGeometry vd_transfer_geometry(int mode, int members) {
  VdTransferGeometry g;
  g.redundant = raid_level(mode).redundant() ? 1 : 0;
  switch (mode) {
    case kRaid1:
      g.stripe_hint = 128;
      g.transfer_shift = 5;
      break;
    case kRaid0:
    case kRaid10: {
      // Clamping to 1 keeps floor_log2 from returning -1, which would pull the shift below 5.
      // Three members give hint 384 and shift 6; from 16 members on, both values stay at their
      // caps, 2048 and 9.
      uint32_t n = static_cast<uint32_t>(std::max(members, 1));
      g.stripe_hint = std::min<uint32_t>(128 * n, 2048);
      g.transfer_shift = static_cast<uint8_t>(5 + std::min(4, floor_log2(n)));
      break;
    }
    case kRaid5:
    case kRaid6: {
      int d = dg_data_drive_count(mode, members);
      // Leaving here also avoids dividing by zero below, as for RAID6 with two members (d = 0).
      // The defaults stay in place, except that redundant was already set before the switch.
      if (d < 1) break;  // too few members; validated configurations never get here
      uint32_t ud = static_cast<uint32_t>(d);
      // Five RAID5 members give d = 4: 512 / 4 = 128 is capped at 31, so the hint is 4 * 4 * 31 =
      // 496 and the shift 8 - 2 = 6. From d = 17 on the quotient falls below 31 and takes over: d
      // = 20 gives 4 * 20 * 25 = 2000 and shift 8.
      g.stripe_hint = 4 * ud * std::min<uint32_t>(31, 512 / ud);
      g.transfer_shift =
          g.stripe_hint < 256 ? 5 : static_cast<uint8_t>(std::min(9, floor_log2(g.stripe_hint) - 2));
      g.data_drives_minus_one = d - 1;
      break;
    }
    default: break;
  }
  return g;
}

DgCreateRequest make_dg_create_request(uint64_t block_num, int32_t dg_id) {
  DgCreateRequest r{};
  r.capacity = block_num;
  r.dg_id = dg_id;
  return r;
}

bool vd_create_direct_read(int dg_state) {
  return dg_state == vlapi::DGS_OPTIMAL || dg_state == vlapi::DGS_INIT || dg_state == vlapi::DGS_RESYNC;
}

bool vd_resume_direct_read(int dg_state) { return dg_state == vlapi::DGS_OPTIMAL || dg_state == vlapi::DGS_INIT; }

std::array<uint8_t, 8> vd_eui64(uint64_t v) {
  return {0x65,
          0xA1,
          0xD3,
          static_cast<uint8_t>(v >> 32),
          static_cast<uint8_t>(v >> 24),
          static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

std::array<uint8_t, 16> vd_nguid(uint64_t v) {
  // These bytes carry the top 24 bits of the value, which the EUI-64 drops. With the EUI-64 in the
  // second half, the NGUID holds all 64 bits.
  std::array<uint8_t, 16> g{0x00, 0xAB, 0xCD, 0xEF, 0x00, static_cast<uint8_t>(v >> 56),
                            static_cast<uint8_t>(v >> 48), static_cast<uint8_t>(v >> 40)};
  auto eui = vd_eui64(v);
  std::copy(eui.begin(), eui.end(), g.begin() + 8);
  return g;
}

uint64_t vd_serial_value(const std::string& serial) {
  // Sixteen digits of four bits fill the 64-bit value exactly, so the shift below never loses a
  // digit. A result of 0 can also come from a valid serial made up of zeros.
  if (serial.empty() || serial.size() > 16) return 0;
  uint64_t v = 0;
  for (char c : serial) {
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return 0;
    v = (v << 4) | static_cast<uint64_t>(digit);
  }
  return v;
}

uint64_t fnv1a64(const std::string& text) {
  uint64_t h = 0xcbf29ce484222325ull;
  // Reading bytes as unsigned keeps values from 0x80 up from being sign-extended into the upper
  // bits of the hash. The multiplication is meant to wrap modulo 2^64.
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

std::string vd_serial_text(int mode, const std::vector<std::string>& member_guids, int32_t vd_id, uint64_t blocks) {
  // The parts are joined without separators, so reordering members or changing the format yields a
  // different serial, and with it different identity numbers.
  std::string text = std::to_string(mode);
  for (const auto& g : member_guids) text += g;
  text += std::to_string(vd_id);
  text += std::to_string(blocks);
  return fmt::format("{:016X}", fnv1a64(text));
}

VdCreateRecord make_vd_create_record(const VdCreateValues& v) {
  VdCreateRecord r;
  // Clearing the whole record first supplies the NUL after the NQN and the zero reserved bytes, so
  // it must precede every assignment.
  std::memset(&r, 0, sizeof r);
  r.start_block = v.block_offset;
  r.block_count = v.block_num;
  r.dg_id = v.dg_id;
  r.vd_id = v.vd_id;
  r.direct_read = vd_create_direct_read(v.dg_state) ? 1 : 0;
  VdTransferGeometry g = vd_transfer_geometry(v.mode, v.members);
  r.stripe_hint = g.stripe_hint;
  r.data_drives_minus_one = g.data_drives_minus_one;
  // At most 222 characters, so the NUL always fits in the 223-byte field.
  std::memcpy(r.nqn, v.nqn.data(), std::min<size_t>(v.nqn.size(), sizeof(r.nqn) - 1));
  copy_padded(r.model, sizeof r.model, v.model);
  copy_padded(r.serial, sizeof r.serial, v.serial);
  copy_padded(r.fw_rev, sizeof r.fw_rev, v.fw_rev);
  // Parses the original text, not the padded field: a padding space is no hexadecimal digit and
  // would turn the value into 0.
  uint64_t sv = vd_serial_value(v.serial);
  auto nguid = vd_nguid(sv);
  auto eui = vd_eui64(sv);
  std::memcpy(r.nguid, nguid.data(), nguid.size());
  std::memcpy(r.eui64, eui.data(), eui.size());
  r.transfer_shift = g.transfer_shift;
  r.redundant = g.redundant;
  // The flag is inverted: a single member with forced forwarding makes it 0.
  r.no_forced_dblfwd = v.any_forced_dblfwd ? 0 : 1;
  return r;
}

}  // namespace vorla
