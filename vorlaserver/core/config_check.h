// The rules a stored configuration keeps so that the activation can rebuild every drive, group and virtual
// drive exactly as stored. The loader refuses a file that breaks one (before anything is written back);
// a call that would change the configuration can check the result the same way before it answers OK.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include <fmt/format.h>

#include "vorlaapi.pb.h"
#include "vorlaserver/core/str_util.h"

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

// The part of these rules the client's configuration restore applies too, so that restore never writes a
// file the server would then refuse. Inline: the client links nothing of the server.
// A stored configuration that contradicts itself: a group under a key other than its id, a group without
// capacity, or a drive that belongs to two groups (or twice to one). Starting from such a file would
// act on it (a group of 0 blocks is "rebuilt" at once and declared optimal) and write it to every drive,
// so it is refused like a damaged file. True and the reason when something is wrong.
inline bool config_contradicts_itself(const vlapi::VorlaConfig& c, std::string& reason) {
  std::map<std::string, int32_t> owner;  // member guid -> group
  // In id and position order, so the same file always gives the same reason.
  const std::map<int32_t, vlapi::DriveGroupConfig> groups(c.dg_map().begin(), c.dg_map().end());
  for (const auto& [key, dg] : groups) {
    if (dg.dg_id() != key) {
      reason = fmt::format("DG{} is stored under key {}", dg.dg_id(), key);
      return true;
    }
    if (dg.block_num() == 0) {
      reason = fmt::format("DG{} has no capacity (block_num 0)", key);
      return true;
    }
    const std::map<int32_t, std::string> members(dg.physical_drives_map().begin(), dg.physical_drives_map().end());
    for (const auto& [pos, guid] : members) {
      if (guid.empty()) continue;
      auto [it, added] = owner.emplace(guid, key);
      if (!added) {
        reason = fmt::format("PD {} is a member of DG{} and DG{}", quote_input(guid), it->second, key);
        return true;
      }
    }
  }
  return false;
}

}  // namespace vorla
