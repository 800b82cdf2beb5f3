// The rules a stored configuration keeps so that the activation can rebuild every drive, group and virtual
// drive exactly as stored. The loader refuses a file that breaks one (before anything is written back);
// a call that would change the configuration can check the result the same way before it answers OK.
#pragma once

#include <cstddef>
#include <string>

#include "api/stored_config.h"  // config_contradicts_itself, the part of these rules the client applies too

namespace vorla {

// Member count rule of the RAID levels: RAID0 n >= 1, RAID1 n >= 2, RAID10 n >= 2 and even, RAID5 n >= 3,
// RAID6 n >= 4; any other mode never.
bool dg_member_count_ok(int mode, size_t n);

// 0 when c (layout 4) keeps every rule below; -22 and the first broken rule in reason otherwise (rules and
// entries in id order, so the same configuration always gives the same reason):
// - drives (pd_map_v3): id 0..31 and equal to its key, a guid, no guid twice, and a group id of -1 or of a
//   group that lists the drive;
// - groups (dg_map): id 0..3 and equal to its key, a known mode (RAID0, 1, 10, 5, 6), a non-zero
//   capacity, member positions 0..n-1 with n allowed for the mode, each member a configured drive and in
//   no other group (nor twice in this one);
// - virtual drives of a group: ids 0..n-1 (n at most 8) each equal to its key and naming its group, back
//   to back from the group's first free block (past the head stripe when the group skips it), each of
//   at least one block and within the group's capacity, and the NVMe names within their sizes (NQN 1..222,
//   model 1..40, serial 1..20, firmware revision 1..8 characters).
[[nodiscard]] int validate_config(const vlapi::VorlaConfig& c, std::string& reason);

}  // namespace vorla
