// On-disk layout of the drive groups. This is a storage format: data written by one version of the
// kernels is read by every later one, so nothing below may change.
//
// Units: a group block and a member block are 4 KiB. A group of n members (a count its level accepts,
// raid_level.h) has d data blocks per stripe (RAID0: n, RAID1: 1, RAID10: n, RAID5: n-1, RAID6: n-2) and
// rows = floor(block_num / d) full stripes; group blocks [rows * d, block_num) have no place on the members
// and are refused.
//
// Row rule: row r holds group blocks [r*d, r*d + d) at member block r; block b is data index k = b % d of
// row r = b / d.
//   RAID0   data index k on member k.
//   RAID1   every member holds every block: block b at member block b of each member.
//   RAID10  data index k on member k at member block r (the primary copy), and its mirror on member
//           n-1-k at member block rows + r (the second half of each member holds the mirror copies).
//   RAID5   left-symmetric rotation: P of row r on member p = n-1 - (r mod n); data index k on member
//           (p + 1 + k) mod n.
//   RAID6   P on member p = n-1 - (r mod n), Q on member (p + 1) mod n; data index k on member
//           (p + 2 + k) mod n. P = XOR of the data, Q = sum of g^k * D_k over GF(2^8)/0x11D (gf256.h).
//
// A member's LBA of member block m is m << (12 - lba_shift); each member uses rows member blocks
// (RAID10: 2 * rows), which never exceeds the group's per-member sector count.
//
// Stripe positions, used by the parity code: position i < d is data index i, position d is P, d + 1 is Q.
#pragma once

#include <cstdint>

#include "vorlaserver/gpu/device_portable.h"
#include "wire/raid_level.h"

namespace vorla::gpu {

struct Geometry {
  uint8_t mode;
  uint8_t members;
  uint8_t data;           // data blocks per stripe
  uint8_t parity;         // parity blocks per stripe (RAID5: 1, RAID6: 2)
  uint64_t rows;          // full stripes
  uint64_t capacity;      // addressable group blocks: rows * data
  uint64_t member_blocks;  // member blocks each member uses
};

// Data blocks per stripe for a mode and member count; 0 when the level does not accept that many members.
VL_HD constexpr uint8_t layout_data_count(uint8_t mode, uint8_t n) {
  const RaidLevel level = raid_level(mode);
  return level.members_ok(n) ? static_cast<uint8_t>(level.data_members(n)) : 0;
}

// The geometry of a group; data == 0 when the mode and member count have no layout.
VL_HD constexpr Geometry make_geometry(uint8_t mode, uint8_t n, uint64_t block_num) {
  Geometry g{};
  g.mode = mode;
  g.members = n;
  g.data = layout_data_count(mode, n);
  if (g.data == 0) return g;
  const RaidLevel level = raid_level(mode);
  g.parity = level.parity;
  g.rows = block_num / g.data;
  g.capacity = g.rows * g.data;
  g.member_blocks = level.member_split * g.rows;
  return g;
}

VL_HD constexpr bool is_parity_level(const Geometry& g) { return g.parity != 0; }

// Parity levels: member holding P of row r, and the member holding stripe position pos (data index or
// P/Q) of row r.
VL_HD constexpr uint8_t parity_member(const Geometry& g, uint64_t row) {
  return static_cast<uint8_t>(g.members - 1 - row % g.members);
}
VL_HD constexpr uint8_t position_member(const Geometry& g, uint64_t row, unsigned pos) {
  unsigned p = parity_member(g, row);
  if (pos < g.data) return static_cast<uint8_t>((p + g.parity + pos) % g.members);
  return static_cast<uint8_t>((p + (pos - g.data)) % g.members);
}
// Inverse of position_member.
VL_HD constexpr unsigned member_position(const Geometry& g, uint64_t row, unsigned member) {
  unsigned p = parity_member(g, row);
  unsigned rel = (member + g.members - p) % g.members;  // 0 = P, 1 = Q (RAID6), then data
  if (rel < g.parity) return g.data + rel;
  return rel - g.parity;
}

// Where one copy of group block b lives.
struct Place {
  uint8_t member;
  uint64_t member_block;
};

// Copies of block b: RAID1 n, RAID10 2, others 1.
VL_HD constexpr unsigned copy_count(const Geometry& g) {
  return static_cast<unsigned>(raid_level(g.mode).copies(g.members));
}

// Copy c (0 = primary) of group block b.
VL_HD constexpr Place block_place(const Geometry& g, uint64_t b, unsigned c = 0) {
  uint64_t row = b / g.data;
  unsigned k = static_cast<unsigned>(b % g.data);
  switch (g.mode) {
    case kRaid1: return Place{static_cast<uint8_t>(c), b};
    case kRaid10:
      if (c == 0) return Place{static_cast<uint8_t>(k), row};
      return Place{static_cast<uint8_t>(g.members - 1 - k), g.rows + row};
    case kRaid5:
    case kRaid6: return Place{position_member(g, row, k), row};
    default: return Place{static_cast<uint8_t>(k), row};
  }
}

// RAID10: the other copy of member block m of member i (the same data on the mirror member).
VL_HD constexpr Place raid10_partner(const Geometry& g, uint8_t member, uint64_t m) {
  uint8_t other = static_cast<uint8_t>(g.members - 1 - member);
  return m < g.rows ? Place{other, g.rows + m} : Place{other, m - g.rows};
}

}  // namespace vorla::gpu
