// What the server's loader and the client's configuration restore agree on about a stored configuration
// (a VorlaConfig message: conf/vorla.conf and the copies on the drives), so that restore never writes a file
// the server would then refuse. Header-only: the client links nothing of the server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "api/input_text.h"
#include "vorlaapi.pb.h"

namespace vorla {

// The configuration layout this build writes; a file of a newer layout is refused.
inline constexpr uint32_t kConfigLayout = 4;

// A caller's text as messages and logs quote it: unchanged up to max_bytes, else its first bytes (cut at
// a UTF-8 character boundary) followed by "... (N bytes)", so a huge input never travels back whole;
// control characters escaped either way (input_text.h).
inline constexpr size_t kQuotedInputBytes = 64;
inline std::string quote_input(std::string_view text, size_t max_bytes = kQuotedInputBytes) {
  if (text.size() <= max_bytes) return escape_control_chars(text);
  size_t n = max_bytes;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;  // not inside a character
  return escape_control_chars(text.substr(0, n)) + "... (" + std::to_string(text.size()) + " bytes)";
}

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
