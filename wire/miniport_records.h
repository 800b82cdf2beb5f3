// Payloads of the service requests the server sends to the virtual-disk miniport (through the outside
// driver's control device): the request codes, the drive-group create request, the virtual-drive create
// record, the virtual-drive key and the resume word. Byte-exact, little-endian; the server builds them,
// blockport reads them. The miniport refuses a payload shorter than the size listed for its code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorla {

// Request codes (the low 32 bits of the envelope's first field).
inline constexpr uint32_t IOCTL_DG_CREATE = 0x42430;    // DgCreateRequest, 16 bytes
inline constexpr uint32_t IOCTL_DG_DESTROY = 0x42434;   // i32 group id, 4 bytes
inline constexpr uint32_t IOCTL_VD_CREATE = 0x42438;    // VdCreateRecord, 392 bytes
inline constexpr uint32_t IOCTL_VD_DESTROY = 0x4243C;   // u32 VdKey, 4 bytes
inline constexpr uint32_t IOCTL_VD_PAUSE = 0x42440;     // u32 VdKey, 4 bytes
inline constexpr uint32_t IOCTL_VD_RESUME = 0x42444;    // resume word, 8 bytes
inline constexpr uint32_t IOCTL_VD_CHECK = 0x42448;     // u32 VdKey, 4 bytes
inline constexpr uint32_t IOCTL_DESTROY_ALL = 0x42450;  // no payload
inline constexpr uint32_t IOCTL_DG_RESET = 0x42454;     // i32 group id, 4 bytes

// The smallest payload the miniport accepts for a request code; -1 for an unknown code.
constexpr int miniport_min_payload(uint32_t code) {
  switch (code) {
    case IOCTL_DG_CREATE: return 16;
    case IOCTL_DG_DESTROY: return 4;
    case IOCTL_VD_CREATE: return 392;
    case IOCTL_VD_DESTROY: return 4;
    case IOCTL_VD_PAUSE: return 4;
    case IOCTL_VD_RESUME: return 8;
    case IOCTL_VD_CHECK: return 4;
    case IOCTL_DESTROY_ALL: return 0;
    case IOCTL_DG_RESET: return 4;
    default: return -1;
  }
}

// Virtual-drive key: (group id << 16) | (virtual-drive id & 0xFFFF). Groups 0..3, drives 0..7.
using VdKey = uint32_t;
constexpr VdKey make_vd_key(int dg_id, int vd_id) {
  return (static_cast<uint32_t>(dg_id) << 16) | (static_cast<uint32_t>(vd_id) & 0xFFFFu);
}
constexpr int vd_key_dg(VdKey key) { return static_cast<int>(key >> 16); }
constexpr int vd_key_vd(VdKey key) { return static_cast<int>(key & 0xFFFFu); }

// Resume word: bits 31..0 the VdKey, bits 63..32 the direct-read flag (1 or 0).
constexpr uint64_t make_resume_word(VdKey key, bool direct_read) {
  return (static_cast<uint64_t>(direct_read ? 1u : 0u) << 32) | key;
}
constexpr VdKey resume_word_key(uint64_t word) { return static_cast<VdKey>(word & 0xFFFFFFFFu); }
constexpr uint32_t resume_word_direct_read(uint64_t word) { return static_cast<uint32_t>(word >> 32); }

// IOCTL_DG_CREATE payload (16 bytes).
struct DgCreateRequest {
  uint64_t capacity;    // the group's block_num, in 4 KiB blocks
  int32_t dg_id;        // 0..3
  uint8_t reserved[4];  // zero
};
static_assert(sizeof(DgCreateRequest) == 16);
static_assert(offsetof(DgCreateRequest, capacity) == 0);
static_assert(offsetof(DgCreateRequest, dg_id) == 8);
static_assert(offsetof(DgCreateRequest, reserved) == 12);

// IOCTL_VD_CREATE payload (392 bytes). Text fields are space padded without terminator, except the NQN,
// which is NUL terminated (at most 222 characters). The miniport ignores the stripe hint, the name, the
// NGUID, the EUI-64 and the bytes at 385 and 386.
struct VdCreateRecord {
  uint64_t start_block;      // block_offset of the drive in its group (4 KiB blocks)
  uint64_t block_count;      // block_num of the drive
  int32_t dg_id;
  int32_t vd_id;
  uint32_t direct_read;      // 1: reads may go to the caller's pages directly
  uint32_t stripe_hint;
  int32_t data_drives_minus_one;  // RAID5/RAID6: data drives - 1; else 0
  uint8_t name[32];          // zero
  char nqn[223];
  char model[40];
  char serial[20];
  char fw_rev[8];
  uint8_t nguid[16];
  uint8_t eui64[8];
  uint8_t transfer_shift;    // 5..9: the largest transfer is (1 << s) x 4096 bytes
  uint8_t redundant;         // 1 unless RAID0
  uint8_t reserved1;
  uint8_t no_forced_dblfwd;  // 1 when no member has doorbell forwarding forced
  uint8_t reserved2[5];
};
static_assert(sizeof(VdCreateRecord) == 392);
static_assert(offsetof(VdCreateRecord, start_block) == 0);
static_assert(offsetof(VdCreateRecord, block_count) == 8);
static_assert(offsetof(VdCreateRecord, dg_id) == 16);
static_assert(offsetof(VdCreateRecord, vd_id) == 20);
static_assert(offsetof(VdCreateRecord, direct_read) == 24);
static_assert(offsetof(VdCreateRecord, stripe_hint) == 28);
static_assert(offsetof(VdCreateRecord, data_drives_minus_one) == 32);
static_assert(offsetof(VdCreateRecord, name) == 36);
static_assert(offsetof(VdCreateRecord, nqn) == 68);
static_assert(offsetof(VdCreateRecord, model) == 291);
static_assert(offsetof(VdCreateRecord, serial) == 331);
static_assert(offsetof(VdCreateRecord, fw_rev) == 351);
static_assert(offsetof(VdCreateRecord, nguid) == 359);
static_assert(offsetof(VdCreateRecord, eui64) == 375);
static_assert(offsetof(VdCreateRecord, transfer_shift) == 383);
static_assert(offsetof(VdCreateRecord, redundant) == 384);
static_assert(offsetof(VdCreateRecord, reserved1) == 385);
static_assert(offsetof(VdCreateRecord, no_forced_dblfwd) == 386);
static_assert(offsetof(VdCreateRecord, reserved2) == 387);

}  // namespace vorla
