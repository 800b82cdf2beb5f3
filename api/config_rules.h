// The rules a stored configuration (a VorlaConfig message: conf/vorla.conf and the copies on the drives)
// keeps, so that the server can rebuild every drive, group and virtual drive exactly as stored. One check
// for everyone who reads one: the server's loader refuses a file that breaks a rule before anything is
// written back, the server's start compares the drives' copies only when they keep them, and the client's
// configuration restore offers no copy that breaks one (the server would only refuse it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "vorlaapi.pb.h"

namespace vorla {

inline constexpr int kStoredMaxDrives = 32;        // drive ids 0..31
inline constexpr int kStoredMaxGroups = 4;         // group ids 0..3
inline constexpr int kStoredMaxVdsPerGroup = 8;    // virtual drive ids 0..7
// The smallest restricted size of a drive, in 512-byte sectors: the 64 MiB metadata area and one 4 KiB
// block. 0 means no restriction.
inline constexpr uint64_t kStoredMinRestrictedSectors = ((64ull << 20) + 4096) / 512;
// An epoch this high is refused: the saves that follow would wrap it to 0, and every copy with it.
inline constexpr uint64_t kStoredMaxEpoch = 1ull << 62;

// Member count rule of the RAID levels: RAID0 n >= 1, RAID1 n >= 2, RAID10 n >= 2 and even, RAID5 n >= 3,
// RAID6 n >= 4, at most 32; any other mode never.
bool dg_member_count_ok(int mode, size_t n);

// 0 when c (layout 4) keeps every rule below; -22 and the first broken rule in reason otherwise (rules and
// entries in id order, so the same configuration always gives the same reason):
// - the epoch below kStoredMaxEpoch;
// - drives (pd_map_v3): id 0..31 and equal to its key, a guid, no guid twice, a known type, a restricted
//   size of 0 or at least kStoredMinRestrictedSectors, and a group id of -1 or of a group that lists the
//   drive;
// - groups (dg_map): id 0..3 and equal to its key, a known mode (RAID0, 1, 10, 5, 6), rebuild speed and
//   initialisation type, a non-zero capacity, member positions 0..n-1 with n allowed for the mode, each
//   member a configured drive and in no other group (nor twice in this one);
// - virtual drives of a group: ids 0..n-1 (n at most 8) each equal to its key and naming its group, back
//   to back from the group's first free block (past the head stripe when the group skips it), each of
//   at least one block and within the group's capacity, a known state, a stripe cache of -1 or a virtual
//   drive that exists, and the NVMe names within their sizes (NQN 1..222, model 1..40, serial
//   1..20, firmware revision 1..8 characters);
// - hot spares: each list under -1 (global) or a group that exists, each spare a configured drive in no
//   group, listed once per list;
// - consistency check: known schedule mode and policies, excluded and checked groups 0..3, and a task
//   marked running only with sub-tasks, its current index among them;
// - LED configuration: known patterns and indicator states.
[[nodiscard]] int validate_config(const vlapi::VorlaConfig& c, std::string& reason);

// The usable size (512-byte sectors) of every drive present, by guid.
using PresentDriveSectors = std::map<std::string, uint64_t>;

// 0 when every group of c fits the members present: its capacity is at most what the level gives on the
// smallest present member (members not present are not counted). -22 and the first group that does not
// fit otherwise. Run after validate_config.
[[nodiscard]] int validate_config_on_drives(const vlapi::VorlaConfig& c, const PresentDriveSectors& present,
                                            std::string& reason);

}  // namespace vorla
