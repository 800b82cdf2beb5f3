// The loader's checks of what a stored configuration says about itself, shared by the server's loader
// (config_file.cc) and the client's configuration restore, so that restore never writes a file the server
// would then refuse. Header-only: the client links nothing of the server.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <fmt/format.h>

#include "vorlaapi.pb.h"
#include "vorlaserver/core/str_util.h"

namespace vorla {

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
