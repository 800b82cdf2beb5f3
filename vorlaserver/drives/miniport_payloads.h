// The values the server puts into its miniport service requests: the drive-group create request, the
// virtual-drive create record with its per-level transfer geometry, the virtual drive's identity numbers
// (EUI-64 and NGUID from its serial) and the serial rule itself. Pure functions over plain values; the
// group and virtual-drive objects gather the values and send the records (drive_group.h, virtual_drive.h).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "wire/miniport_records.h"
#include "wire/raid_level.h"

namespace vorla {

// Data drives per stripe of a group of `members` drives (raid_level.h: n for RAID0 and RAID10, 1 for RAID1,
// n - 1 for RAID5, n - 2 for RAID6); -1 for any other mode.
int dg_data_drive_count(int mode, int members);

// Transfer geometry of a virtual drive of a group (offsets 28, 32, 383 and 384 of VdCreateRecord).
struct VdTransferGeometry {
  uint32_t stripe_hint = 0;          // informational; the miniport does not keep it
  int32_t data_drives_minus_one = 0; // RAID5 and RAID6: data drives - 1; else 0
  uint8_t transfer_shift = 5;        // 5..9: the largest transfer is (1 << s) x 4096 bytes
  uint8_t redundant = 0;             // 1 unless RAID0
};
// RAID1: hint 128, shift 5. RAID0 and RAID10: hint min(128 n, 2048), shift 5 + min(4, floor(log2 n)).
// RAID5 and RAID6 (d data drives): hint 4 d x min(31, floor(512 / d)); shift 5 below 256, else
// min(9, floor(log2 hint) - 2). Unknown modes: hint 0, shift 5, not redundant.
VdTransferGeometry vd_transfer_geometry(int mode, int members);

// The IOCTL_DG_CREATE payload: capacity in 4 KiB blocks, group id, reserved bytes zero.
DgCreateRequest make_dg_create_request(uint64_t block_num, int32_t dg_id);

// Direct-read flags: the create record reads directly in OPTIMAL, INIT and RESYNC; the resume word only in
// OPTIMAL and INIT (a drive started during a resync reads directly until the next kick resumes it).
bool vd_create_direct_read(int dg_state);  // vlapi::DriveGroupState
bool vd_resume_direct_read(int dg_state);

// Identity numbers derived from a virtual drive's serial value.
// EUI-64: 65 A1 D3, then bits 39..0 of the value, most significant first.
std::array<uint8_t, 8> vd_eui64(uint64_t serial_value);
// NGUID: 00 AB CD EF 00, bits 63..40 of the value, then the EUI-64.
std::array<uint8_t, 16> vd_nguid(uint64_t serial_value);
// The serial text read as a hexadecimal number; 0 when it is empty, longer than 16 digits or not
// hexadecimal (serials made by vd_serial_text are always 16 hexadecimal digits).
uint64_t vd_serial_value(const std::string& serial);
// The serial rule: FNV-1a 64 over the mode in decimal, every member guid in member order, the drive id and
// the size in blocks in decimal; the hash as 16 upper-case hexadecimal digits.
std::string vd_serial_text(int mode, const std::vector<std::string>& member_guids, int32_t vd_id, uint64_t blocks);
// FNV-1a 64 of the bytes of text (offset basis 0xcbf29ce484222325, prime 0x100000001b3).
uint64_t fnv1a64(const std::string& text);

// Everything a VdCreateRecord is built from.
struct VdCreateValues {
  uint64_t block_offset = 0;
  uint64_t block_num = 0;
  int32_t dg_id = 0;
  int32_t vd_id = 0;
  int dg_state = 0;  // vlapi::DriveGroupState, for the direct-read flag
  int mode = 0;      // vlapi::DriveGroupMode
  int members = 0;   // member count of the group
  bool any_forced_dblfwd = false;
  std::string nqn, model, serial, fw_rev;
};
// The 392-byte record, from zero: ids and blocks, direct read, geometry, the NQN with its NUL (at most
// 222 characters are copied), model, serial and firmware revision space-padded without terminator (cut at
// their field widths), NGUID and EUI-64 from the serial, byte 386 set when no member has forced doorbell
// forwarding. The name and every reserved byte stay zero.
VdCreateRecord make_vd_create_record(const VdCreateValues& v);

}  // namespace vorla
