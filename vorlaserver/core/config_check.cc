// The consistency rules of a stored configuration (config_check.h).
#include "vorlaserver/core/config_check.h"

#include <algorithm>
#include <cerrno>
#include <map>

#include <fmt/format.h>

#include "vorlaapi.pb.h"
#include "vorlaserver/common/ipc_page.h"
#include "vorlaserver/common/raid_level.h"
#include "vorlaserver/core/config_store.h"
#include "vorlaserver/core/enum_text.h"
#include "vorlaserver/core/str_util.h"

namespace vorla {

namespace {

// Judges whether a stored configuration agrees with itself and words the first rule it breaks.
// validate_config runs the group checks, then the drive checks; a group's virtual drives come
// after its mode and members, because their layout is computed from both. Groups, drives, members
// and virtual drives are walked through std::map copies: protobuf leaves its map order undefined,
// while the rules on consecutive ids, and a repeatable choice of the first fault, need ascending
// keys. The configuration itself is not changed.
constexpr int kMaxVdsPerGroup = 8;

// Data drives of one stripe row (the allocation unit in blocks); -1 for an unknown mode.
int data_drives(int mode, int n) { return raid_level(mode).data_members(n); }

bool known_mode(int mode) { return raid_level(mode).known(); }

bool size_ok(const std::string& s, size_t max) { return !s.empty() && s.size() <= max; }

// Checks the drives' ids and guids and the group each one names. `reason` is written only on
// failure.
bool check_drives(const vlapi::VorlaConfig& c, std::string& reason) {
  const std::map<int32_t, vlapi::PhysicalDriveConfig> pds(c.pd_map_v3().begin(), c.pd_map_v3().end());
  std::map<std::string, int32_t> by_guid;
  for (const auto& [key, pd] : pds) {
    if (key < 0 || key >= kMaxPdNum) {
      reason = fmt::format("PD{} is outside the drive ids 0..{}", key, kMaxPdNum - 1);
      return false;
    }
    if (pd.pd_id() != key) {
      reason = fmt::format("PD{} is stored under key {}", pd.pd_id(), key);
      return false;
    }
    if (pd.guid().empty()) {
      reason = fmt::format("PD{} has no guid", key);
      return false;
    }
    // emplace keeps the earlier entry, so on a duplicate `it` still gives the lower drive id for
    // the message.
    auto [it, added] = by_guid.emplace(pd.guid(), key);
    if (!added) {
      reason = fmt::format("PD{} and PD{} have the same guid {}", it->second, key, quote_input(pd.guid()));
      return false;
    }
    // -1 stands for a drive in no group, which has no group entry to compare with.
    if (pd.dg_id() == -1) continue;
    auto dg = c.dg_map().find(pd.dg_id());
    bool listed = false;
    if (dg != c.dg_map().end()) {
      // If the group does not exist at all, `listed` stays false and the same refusal covers it.
      for (const auto& [pos, guid] : dg->second.physical_drives_map()) listed = listed || guid == pd.guid();
    }
    if (!listed) {
      reason = fmt::format("PD{} names DG{}, which does not list it", key, pd.dg_id());
      return false;
    }
  }
  return true;
}

// `d` is the number of data drives, so the caller must have accepted the group's mode first.
bool check_vds(const vlapi::DriveGroupConfig& dg, int d, std::string& reason) {
  const int32_t g = dg.dg_id();
  const std::map<int32_t, vlapi::VirtualDriveConfig> vds(dg.virtual_drives_map().begin(),
                                                         dg.virtual_drives_map().end());
  if (vds.size() > size_t(kMaxVdsPerGroup)) {
    reason = fmt::format("DG{} has {} virtual drives (at most {})", g, vds.size(), kMaxVdsPerGroup);
    return false;
  }
  // The group rebuilds its drives in id order 0..n-1, each at the group's first free block.
  uint64_t next = 0;
  // With the flag set and 4 data drives, the first virtual drive must start at block 4, not 0; the
  // min keeps `next` within the group.
  if (dg.flags() & vlapi::DGF_SKIP_HEAD_STRIPE) next = std::min<uint64_t>(uint64_t(d), dg.block_num());
  int32_t expected = 0;
  for (const auto& [key, vd] : vds) {
    if (key != expected) {
      reason = fmt::format("DG{} VD{} follows VD{} (ids must be 0..{})", g, key, expected - 1, vds.size() - 1);
      return false;
    }
    ++expected;
    if (vd.vd_id() != key) {
      reason = fmt::format("DG{} VD{} is stored under key {}", g, vd.vd_id(), key);
      return false;
    }
    if (vd.dg_id() != g) {
      reason = fmt::format("DG{} VD{} names DG{}", g, key, vd.dg_id());
      return false;
    }
    // Offsets must leave neither gap nor overlap: drives of 10 and 20 blocks starting at 0 need
    // offsets 0 and 10.
    if (vd.block_offset() != next) {
      reason = fmt::format("DG{} VD{} block offset {} != {}", g, key, vd.block_offset(), next);
      return false;
    }
    // `next` never exceeds the group's size, so the subtraction cannot wrap, whereas adding a huge
    // block_num to `next` could. With 100 blocks and next = 60, a drive of 41 is refused and one
    // of 40 fits.
    if (vd.block_num() == 0 || vd.block_num() > dg.block_num() - next) {
      reason = fmt::format("DG{} VD{} of {} blocks at block {} does not fit the group's {} blocks", g, key,
                           vd.block_num(), next, dg.block_num());
      return false;
    }
    if (!size_ok(vd.nqn(), 222) || !size_ok(vd.model(), 40) || !size_ok(vd.serial(), 20) ||
        !size_ok(vd.fw_rev(), 8)) {
      reason = fmt::format("DG{} VD{} has an NVMe name of invalid size", g, key);
      return false;
    }
    next += vd.block_num();
  }
  return true;
}

bool check_groups(const vlapi::VorlaConfig& c, std::string& reason) {
  std::map<std::string, int32_t> configured;
  // A guid stored twice keeps one entry here without complaint; check_drives reports it
  // afterwards.
  for (const auto& [key, pd] : c.pd_map_v3()) configured.emplace(pd.guid(), key);
  std::map<std::string, int32_t> owner;  // member guid -> group
  const std::map<int32_t, vlapi::DriveGroupConfig> groups(c.dg_map().begin(), c.dg_map().end());
  for (const auto& [key, dg] : groups) {
    if (key < 0 || key >= kIpcMaxGroups) {
      reason = fmt::format("DG{} is outside the group ids 0..{}", key, kIpcMaxGroups - 1);
      return false;
    }
    if (dg.dg_id() != key) {
      reason = fmt::format("DG{} is stored under key {}", dg.dg_id(), key);
      return false;
    }
    if (!known_mode(dg.mode())) {
      reason = fmt::format("DG{} has unknown mode {}", key, int(dg.mode()));
      return false;
    }
    if (dg.block_num() == 0) {
      reason = fmt::format("DG{} has no capacity (block_num 0)", key);
      return false;
    }
    const std::map<int32_t, std::string> members(dg.physical_drives_map().begin(), dg.physical_drives_map().end());
    const size_t n = members.size();
    if (!dg_member_count_ok(dg.mode(), n)) {
      reason = fmt::format("DG{}: Invalid number of PDs for {}: {}", key, raid_level_name(dg.mode()), n);
      return false;
    }
    int32_t pos_expected = 0;
    for (const auto& [pos, guid] : members) {
      if (pos != pos_expected++) {
        reason = fmt::format("DG{} member positions are not 0..{}", key, n - 1);
        return false;
      }
      if (configured.find(guid) == configured.end()) {
        reason = fmt::format("DG{} member {} ({}) is not a configured drive", key, pos, quote_input(guid));
        return false;
      }
      // `owner` spans all groups, so a guid is refused whether it recurs in another group or at a
      // second position of the same one.
      auto [it, added] = owner.emplace(guid, key);
      if (!added) {
        reason = fmt::format("PD {} is a member of DG{} and DG{}", quote_input(guid), it->second, key);
        return false;
      }
    }
    // Mode and member count have passed by now, so data_drives does not return its -1 for an
    // unknown mode.
    if (!check_vds(dg, data_drives(dg.mode(), int(n)), reason)) return false;
  }
  return true;
}

}  // namespace

// The upper bound is tested on the size_t first, so a huge count cannot change its value in the
// cast to int.
bool dg_member_count_ok(int mode, size_t n) {
  return n <= kRaidMaxMembers && raid_level(mode).members_ok(static_cast<int>(n));
}

int validate_config(const vlapi::VorlaConfig& c, std::string& reason) {
  // Short-circuiting keeps the first fault's text: the drive checks do not run once a group has
  // failed.
  if (!check_groups(c, reason) || !check_drives(c, reason)) return -EINVAL;
  reason.clear();
  return 0;
}

}  // namespace vorla
