// The facts of each RAID level, in one place: its mode number and name, the member counts it accepts, the
// data members of a stripe, the members it can lose, and the capacity of n members. The API, the
// configuration store, the group objects, the miniport payloads and the GPU kernels all read them from
// here; the operations of each level (state rule, layout, data path) stay with their owners.
//
// For n members of b blocks each (p parity members, s = 2 for RAID10, where each member's second half holds
// the mirror copies, else 1):
//
//   level    members          data members   copies   members it can lose   capacity
//   RAID0    1 .. 32          n              1        0                     n * b
//   RAID1    2 .. 32          1              n        n - 1                 b
//   RAID10   2 .. 32, even    n              2        1 (one of each pair)  n * (b / 2)
//   RAID5    3 .. 32          n - 1          1        1                     (n - 1) * b
//   RAID6    4 .. 32          n - 2          1        2                     (n - 2) * b
//
// data members(n) = 1 for RAID1, else n - p; capacity(n, b) = data members(n) * (b / s), 0 when there are no
// data members. A RAID6 group has at least four members: with three, each stripe would hold one data block
// and its two parities, a triple mirror the level is not meant to be, and group creation has always
// refused it.
//
// Mode numbers are the API's DriveGroupMode values, kept in the configuration file and in the on-drive
// metadata: they never change. Upper member bound: the control page's member list (kIpcMaxMembers) and the
// kernels' 32-bit member masks.
//
// Usable from the kernels: plain constexpr code, no tables in host memory (device code cannot read host
// constant data), the descriptor built by value from a switch.
#pragma once

#include <cstdint>

#if defined(__CUDACC__)
#define VL_LEVEL_HD __host__ __device__
#else
#define VL_LEVEL_HD
#endif

namespace vorla {

// Mode numbers (vlapi::DriveGroupMode without the proto).
enum : uint8_t { kRaidUnknown = 0, kRaid0 = 1, kRaid1 = 2, kRaid10 = 3, kRaid5 = 4, kRaid6 = 5 };

inline constexpr int kRaidMaxMembers = 32;

struct RaidLevel {
  uint8_t mode;          // kRaid0 .. kRaid6; kRaidUnknown for any other number
  const char* name;      // "RAID0" .. "RAID6"; "UNKNOWN"
  uint8_t min_members;   // 0 for an unknown mode: no count is accepted
  uint8_t max_members;
  bool even_members;     // RAID10: members pair up as mirrors
  uint8_t parity;        // parity members per stripe (RAID5 1, RAID6 2)
  bool mirror_all;       // RAID1: every member holds every block
  uint8_t member_split;  // 2 for RAID10 (primary half, mirror half), else 1
  uint8_t losses;        // members it can lose whatever the member count (RAID1: at least this many)

  VL_LEVEL_HD constexpr bool known() const { return mode != kRaidUnknown; }
  // Whether a group of n members can be built at this level.
  VL_LEVEL_HD constexpr bool members_ok(int n) const {
    return known() && n >= min_members && n <= max_members && (!even_members || n % 2 == 0);
  }
  // Data members per stripe (data blocks of one row) of n members, by the level's formula alone: n - 1 of a
  // RAID5 of no members is -1. -1 for an unknown mode. Callers that need a buildable group check members_ok.
  VL_LEVEL_HD constexpr int data_members(int n) const {
    if (!known()) return -1;
    return mirror_all ? 1 : n - parity;
  }
  // Members a group of n members can lose and keep every block (RAID10: any one; one of each mirror pair).
  VL_LEVEL_HD constexpr int losses_survived(int n) const { return mirror_all ? (n > 0 ? n - 1 : 0) : losses; }
  // Copies of each block: n for RAID1, 2 for RAID10, else 1 (parity is not a copy).
  VL_LEVEL_HD constexpr int copies(int n) const { return mirror_all ? n : member_split; }
  VL_LEVEL_HD constexpr bool redundant() const { return known() && mode != kRaid0; }
  // Group capacity of n members of member_blocks blocks each (any unit); 0 without data members.
  VL_LEVEL_HD constexpr uint64_t capacity(int n, uint64_t member_blocks) const {
    int d = data_members(n);
    return d > 0 ? static_cast<uint64_t>(d) * (member_blocks / member_split) : 0;
  }
  // Blocks each member uses for a group of group_blocks blocks; 0 without data members. Not rounded to
  // whole rows: (s * group_blocks) / d, the multiplication first.
  VL_LEVEL_HD constexpr uint64_t member_share(int n, uint64_t group_blocks) const {
    int d = data_members(n);
    return d > 0 ? member_split * group_blocks / static_cast<uint64_t>(d) : 0;
  }
};

// The descriptor of a mode number; the unknown descriptor (name "UNKNOWN", no count accepted) for any other.
VL_LEVEL_HD constexpr RaidLevel raid_level(int mode) {
  //               mode     name      min  max              even   par mirror split losses
  switch (mode) {
    case kRaid0: return {kRaid0, "RAID0", 1, kRaidMaxMembers, false, 0, false, 1, 0};
    case kRaid1: return {kRaid1, "RAID1", 2, kRaidMaxMembers, false, 0, true, 1, 1};
    case kRaid10: return {kRaid10, "RAID10", 2, kRaidMaxMembers, true, 0, false, 2, 1};
    case kRaid5: return {kRaid5, "RAID5", 3, kRaidMaxMembers, false, 1, false, 1, 1};
    case kRaid6: return {kRaid6, "RAID6", 4, kRaidMaxMembers, false, 2, false, 1, 2};
    default: return {kRaidUnknown, "UNKNOWN", 0, 0, false, 0, false, 1, 0};
  }
}

// The table above, checked where it is written.
static_assert(raid_level(kRaid6).min_members == 4 && !raid_level(kRaid6).members_ok(3));
static_assert(raid_level(kRaid10).members_ok(4) && !raid_level(kRaid10).members_ok(3));
static_assert(!raid_level(kRaid0).members_ok(kRaidMaxMembers + 1));
static_assert(raid_level(kRaid5).data_members(4) == 3 && raid_level(kRaid1).data_members(3) == 1);
static_assert(raid_level(kRaid10).capacity(4, 3) == 4 && raid_level(kRaid6).capacity(5, 10) == 30);
static_assert(raid_level(kRaid1).losses_survived(3) == 2 && raid_level(kRaid6).losses_survived(6) == 2);
static_assert(raid_level(kRaid10).member_share(4, 400) == 200 && raid_level(kRaid6).member_share(2, 8) == 0);
static_assert(!raid_level(0).known() && !raid_level(6).members_ok(1) && raid_level(0).data_members(4) == -1);

}  // namespace vorla
