// The rules of a stored configuration (config_rules.h).
#include "api/config_rules.h"

#include <algorithm>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "api/stored_config.h"
#include "wire/raid_level.h"

namespace vorla {

namespace {

// The size is counted in bytes, so a multi-byte UTF-8 character uses up several of max. An empty
// string fails too.
bool size_ok(const std::string& s, size_t max) { return !s.empty() && s.size() <= max; }

// Protobuf maps iterate in no fixed order. Copying into a std::map makes the loops below run in
// ascending key order, which decides the entry that is reported first and lets the id and position
// checks compare neighbours.
template <typename Map>
auto sorted(const Map& m) {
  return std::map<typename Map::key_type, typename Map::mapped_type>(m.begin(), m.end());
}

bool known_pd_type(int t) { return t >= vlapi::PDT_UNKNOWN && t <= vlapi::PDT_NVME_FABRIC_NS; }
// Compared value by value, not as a range, so a number lying between two named speeds is refused.
bool known_speed(int s) {
  return s == vlapi::RBS_PLACE_HOLDER || s == vlapi::RBS_LOW || s == vlapi::RBS_NORMAL || s == vlapi::RBS_HIGH;
}
bool known_init_type(int t) { return t >= vlapi::DGIT_DEFAULT && t <= vlapi::DGIT_FORCE_CLEAN; }
bool known_dg_state(int s) { return s >= vlapi::DGS_UNKNOWN && s <= vlapi::DGS_RESCUE; }
bool known_cc_mode(int m) { return m >= vlapi::CCS_OFF && m <= vlapi::CCS_MONTHLY; }
bool known_cc_policy(int p) { return p >= vlapi::CCP_NONE && p <= vlapi::CCP_AUTO_FIX; }
bool known_led_state(int s) { return s >= vlapi::LS_OFF && s <= vlapi::LS_BLINK; }
bool known_led_pattern(int p) { return p >= vlapi::LP_NORMAL && p <= vlapi::LP_NONE; }
// The range includes its upper end, so a stored LT_UNKNOWN is accepted; only numbers outside the
// enum's span fail.
bool known_led_type(int t) { return t >= vlapi::LT_PWR && t <= vlapi::LT_UNKNOWN; }
// The 64-bit parameter takes signed ids and the unsigned ids of the CC exclusion list without
// changing their value.
bool group_id_ok(int64_t id) { return id >= 0 && id < kStoredMaxGroups; }

bool check_drives(const vlapi::VorlaConfig& c, std::string& reason) {
  std::map<std::string, int32_t> by_guid;
  for (const auto& [key, pd] : sorted(c.pd_map_v3())) {
    if (key < 0 || key >= kStoredMaxDrives) {
      reason = fmt::format("PD{} is outside the drive ids 0..{}", key, kStoredMaxDrives - 1);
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
    // emplace leaves an existing entry alone and returns it, so on a duplicate it->second is the
    // lower drive id, already visited, and the message can name both drives.
    auto [it, added] = by_guid.emplace(pd.guid(), key);
    if (!added) {
      reason = fmt::format("PD{} and PD{} have the same guid {}", it->second, key, quote_input(pd.guid()));
      return false;
    }
    if (!known_pd_type(pd.pd_type())) {
      reason = fmt::format("PD{} has unknown type {}", key, int(pd.pd_type()));
      return false;
    }
    // The minimum works out at 131072 + 8 = 131080 sectors: 0 and 131080 pass, 131079 does not.
    if (pd.restricted_nr_sects() != 0 && pd.restricted_nr_sects() < kStoredMinRestrictedSectors) {
      reason = fmt::format("PD{} has a restricted size of {} sectors (0 or at least {})", key,
                           pd.restricted_nr_sects(), kStoredMinRestrictedSectors);
      return false;
    }
    // A drive in no group is finished here. The continue skips the rest of the loop body, so a
    // check meant for ungrouped drives too must stand above this line.
    if (pd.dg_id() == -1) continue;
    auto dg = c.dg_map().find(pd.dg_id());
    // The group's map is keyed by member position, so the guid has to be searched for among the
    // values. A group that does not exist leaves listed false and gets the same message.
    bool listed = false;
    if (dg != c.dg_map().end()) {
      for (const auto& [pos, guid] : dg->second.physical_drives_map()) listed = listed || guid == pd.guid();
    }
    if (!listed) {
      reason = fmt::format("PD{} names DG{}, which does not list it", key, pd.dg_id());
      return false;
    }
  }
  return true;
}

// Whether the virtual drive `key` ((group << 16) | vd) exists in c.
bool vd_exists(const vlapi::VorlaConfig& c, int32_t key) {
  // Key 0x20001, for example, looks up group 2 and virtual drive 1. A negative key must be ruled
  // out by the caller.
  auto dg = c.dg_map().find(key >> 16);
  return dg != c.dg_map().end() && dg->second.virtual_drives_map().count(key & 0xFFFF) != 0;
}

// d is the group's number of data members. The whole configuration is passed along with the group
// because a stripe cache may be a virtual drive of another group.
bool check_vds(const vlapi::VorlaConfig& c, const vlapi::DriveGroupConfig& dg, int d, std::string& reason) {
  const int32_t g = dg.dg_id();
  const auto vds = sorted(dg.virtual_drives_map());
  if (vds.size() > size_t(kStoredMaxVdsPerGroup)) {
    reason = fmt::format("DG{} has {} virtual drives (at most {})", g, vds.size(), kStoredMaxVdsPerGroup);
    return false;
  }
  // The group rebuilds its drives in id order 0..n-1, each at the group's first free block.
  uint64_t next = 0;
  // The head stripe takes one block per data member: with d = 3 the first virtual drive must start
  // at block 3. The min keeps next within the group's capacity even for a tiny group, which the
  // subtraction in the size check relies on.
  if (dg.flags() & vlapi::DGF_SKIP_HEAD_STRIPE) next = std::min<uint64_t>(uint64_t(d), dg.block_num());
  int32_t expected = 0;
  for (const auto& [key, vd] : vds) {
    // Keys arrive in ascending order, so one comparison finds a gap: with keys 0, 1, 3 the third
    // is compared with 2 and refused.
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
    // Offsets are recomputed, not taken on trust: after a first drive of 100 blocks at block 0,
    // the second must be stored at block 100.
    if (vd.block_offset() != next) {
      reason = fmt::format("DG{} VD{} block offset {} != {}", g, key, vd.block_offset(), next);
      return false;
    }
    // The size is compared with the room left, because next + block_num could wrap around in 64
    // bits. The subtraction cannot go below zero, as next never exceeds the group's capacity. With
    // 1000 blocks and next at 600, at most 400 fit.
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
    if (!known_dg_state(vd.state())) {
      reason = fmt::format("DG{} VD{} has unknown state {}", g, key, int(vd.state()));
      return false;
    }
    // -1 means no cache. Other negative values are refused before vd_exists splits the key. The
    // named group may not have been checked yet, which does no harm since the lookup only asks
    // whether the keys exist.
    const int32_t cache = vd.cache_dg_vd_id();
    if (cache != -1 && (cache < 0 || !vd_exists(c, cache))) {
      reason = fmt::format("DG{} VD{} names stripe cache {:#x}, which is no virtual drive", g, key, uint32_t(cache));
      return false;
    }
    next += vd.block_num();
  }
  return true;
}

bool check_groups(const vlapi::VorlaConfig& c, std::string& reason) {
  std::map<std::string, int32_t> configured;
  // This runs before check_drives, so guids may still be empty or repeated here. Only their
  // presence matters at this point; check_drives refuses those cases afterwards.
  for (const auto& [key, pd] : c.pd_map_v3()) configured.emplace(pd.guid(), key);
  // Kept across the whole group loop, so it catches a drive shared by two groups as well as one
  // listed twice in the same group, where the message names that group twice.
  std::map<std::string, int32_t> owner;  // member guid -> group
  for (const auto& [key, dg] : sorted(c.dg_map())) {
    if (!group_id_ok(key)) {
      reason = fmt::format("DG{} is outside the group ids 0..{}", key, kStoredMaxGroups - 1);
      return false;
    }
    if (dg.dg_id() != key) {
      reason = fmt::format("DG{} is stored under key {}", dg.dg_id(), key);
      return false;
    }
    const RaidLevel level = raid_level(dg.mode());
    if (!level.known()) {
      reason = fmt::format("DG{} has unknown mode {}", key, int(dg.mode()));
      return false;
    }
    if (!known_speed(dg.rebuild_speed())) {
      reason = fmt::format("DG{} has unknown rebuild speed {}", key, int(dg.rebuild_speed()));
      return false;
    }
    if (!known_init_type(dg.init_type())) {
      reason = fmt::format("DG{} has unknown init type {}", key, int(dg.init_type()));
      return false;
    }
    if (dg.block_num() == 0) {
      reason = fmt::format("DG{} has no capacity (block_num 0)", key);
      return false;
    }
    const auto members = sorted(dg.physical_drives_map());
    const size_t n = members.size();
    // Must come before the virtual drive check, which narrows n to int and derives the data member
    // count from it.
    if (!dg_member_count_ok(dg.mode(), n)) {
      reason = fmt::format("DG{}: Invalid number of PDs for {}: {}", key, level.name, n);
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
      auto [it, added] = owner.emplace(guid, key);
      if (!added) {
        reason = fmt::format("PD {} is a member of DG{} and DG{}", quote_input(guid), it->second, key);
        return false;
      }
    }
    // Comes last because it builds on a known level, an allowed member count and a non-zero
    // capacity. A RAID6 group of 6 members, for instance, passes 4 data members.
    if (!check_vds(c, dg, level.data_members(int(n)), reason)) return false;
  }
  return true;
}

bool check_hotspares(const vlapi::VorlaConfig& c, std::string& reason) {
  // The pointers refer to entries inside c, so the loop must bind by reference; pointers to copies
  // would dangle.
  std::map<std::string, const vlapi::PhysicalDriveConfig*> configured;
  for (const auto& [key, pd] : c.pd_map_v3()) configured.emplace(pd.guid(), &pd);
  for (const auto& [key, list] : sorted(c.hotspares())) {
    const std::string owner = key == -1 ? std::string("the global spares") : fmt::format("the spares of DG{}", key);
    // An empty list left under a missing group is tolerated; only one that names drives is
    // refused. Negative keys other than -1 match no group and fall under the same rule.
    if (key != -1 && c.dg_map().count(key) == 0 && list.pd_guids_size() > 0) {
      reason = fmt::format("{} name a group that does not exist", owner);
      return false;
    }
    // A new set for each list, so a drive may stand both among the global spares and among a
    // group's spares.
    std::set<std::string> listed;
    for (const std::string& guid : list.pd_guids()) {
      auto pd = configured.find(guid);
      if (pd == configured.end()) {
        reason = fmt::format("{} list {}, which is not a configured drive", owner, quote_input(guid));
        return false;
      }
      if (pd->second->dg_id() != -1) {
        reason = fmt::format("{} list PD{}, a member of DG{}", owner, pd->second->pd_id(), pd->second->dg_id());
        return false;
      }
      if (!listed.insert(guid).second) {
        reason = fmt::format("{} list PD{} twice", owner, pd->second->pd_id());
        return false;
      }
    }
  }
  return true;
}

// If the message is unset, protobuf's getters return a default instance, so these checks then
// judge default values and need no presence test.
bool check_cc(const vlapi::VorlaConfig& c, std::string& reason) {
  const vlapi::CCConfig& cc = c.cc_conf();
  if (!known_cc_mode(cc.schedule_mode())) {
    reason = fmt::format("CC schedule mode {} is unknown", int(cc.schedule_mode()));
    return false;
  }
  if (!known_cc_policy(cc.policy())) {
    reason = fmt::format("CC policy {} is unknown", int(cc.policy()));
    return false;
  }
  // Only the id range is tested, not whether the group exists: DG3 may be excluded while only DG0
  // is configured.
  for (uint32_t id : cc.excluded_dgs()) {
    if (!group_id_ok(id)) {
      reason = fmt::format("CC excludes DG{}, outside the group ids 0..{}", id, kStoredMaxGroups - 1);
      return false;
    }
  }
  for (const auto& [id, error] : sorted(cc.dg_cc_error())) {
    if (!group_id_ok(id)) {
      reason = fmt::format("CC records errors of DG{}, outside the group ids 0..{}", id, kStoredMaxGroups - 1);
      return false;
    }
  }
  const vlapi::CCTask& t = cc.cur_task();
  if (!known_cc_policy(t.policy())) {
    reason = fmt::format("CC task policy {} is unknown", int(t.policy()));
    return false;
  }
  for (const auto& sub : t.sub_tasks()) {
    if (!group_id_ok(sub.dg_id())) {
      reason = fmt::format("CC task checks DG{}, outside the group ids 0..{}", sub.dg_id(), kStoredMaxGroups - 1);
      return false;
    }
  }
  // With 2 sub-tasks a running task may stand at index 0 or 1; index 2 is refused. The index of a
  // task that is not running is not judged.
  if (t.running() && (t.sub_tasks().empty() || t.cur_idx() >= uint32_t(t.sub_tasks_size()))) {
    reason = fmt::format("CC task is running at sub-task {} of {}", t.cur_idx(), t.sub_tasks_size());
    return false;
  }
  return true;
}

bool check_led(const vlapi::VorlaConfig& c, std::string& reason) {
  const vlapi::LedConfig& led = c.led_conf();
  // Returns false so that a caller can set the reason and fail in one statement.
  auto bad = [&](const char* what, int64_t v) {
    reason = fmt::format("LED configuration has unknown {} {}", what, v);
    return false;
  };
  // Iterates over the addresses of the two maps, which avoids copying them into the initializer
  // list. Only the keys, the indicator states, are judged, not the values stored under them.
  for (const auto* states : {&led.pwr_state(), &led.attn_state()})
    for (const auto& [state, value] : *states)
      if (!known_led_state(state)) return bad("state", state);
  for (const auto& [pattern, pair] : led.pattern()) {
    if (!known_led_pattern(pattern)) return bad("pattern", pattern);
    if (!known_led_state(pair.pwr())) return bad("state", pair.pwr());
    if (!known_led_state(pair.attn())) return bad("state", pair.attn());
  }
  for (const auto& [pattern, steps] : led.special_pattern()) {
    if (!known_led_pattern(pattern)) return bad("pattern", pattern);
    for (const auto& step : steps.pattern_steps()) {
      if (!known_led_type(step.type())) return bad("indicator", step.type());
      if (!known_led_state(step.stat())) return bad("state", step.stat());
    }
  }
  return true;
}

}  // namespace

// The upper bound is tested first, so a huge n is refused before the cast to int could change its
// value.
bool dg_member_count_ok(int mode, size_t n) {
  return n <= size_t(kRaidMaxMembers) && raid_level(mode).members_ok(static_cast<int>(n));
}

// The checks stop at the first failure, and their order decides which reason is given.
// check_hotspares looks drives up by guid and trusts their group ids, so it has to follow
// check_drives. Success clears the reason, so text from an earlier call does not linger.
int validate_config(const vlapi::VorlaConfig& c, std::string& reason) {
  if (c.config_epoch() >= kStoredMaxEpoch) {
    reason = fmt::format("config epoch {} is too close to wrapping", c.config_epoch());
    return -EINVAL;
  }
  if (!check_groups(c, reason) || !check_drives(c, reason) || !check_hotspares(c, reason) || !check_cc(c, reason) ||
      !check_led(c, reason))
    return -EINVAL;
  reason.clear();
  return 0;
}

// Relies on validate_config for a known level and an allowed member count.
int validate_config_on_drives(const vlapi::VorlaConfig& c, const PresentDriveSectors& present, std::string& reason) {
  for (const auto& [key, dg] : sorted(c.dg_map())) {
    const RaidLevel level = raid_level(dg.mode());
    // Counts the configured members, absent ones included, so a degraded group is measured at its
    // full width and not as a narrower one.
    const int n = dg.physical_drives_map_size();
    uint64_t smallest = 0;
    // Needed beside smallest because 0 is a possible size: a present drive of 0 sectors must be
    // judged, while a group with no member present is passed over.
    bool any = false;
    for (const auto& [pos, guid] : dg.physical_drives_map()) {
      auto it = present.find(guid);
      if (it == present.end()) continue;
      smallest = any ? std::min(smallest, it->second) : it->second;
      any = true;
    }
    if (!any) continue;
    // Eight 512-byte sectors make one 4 KiB block, and the division drops a partial block: 1007
    // sectors count as 125 blocks. A group of exactly fits blocks is accepted.
    const uint64_t fits = level.capacity(n, smallest / 8);
    if (dg.block_num() > fits) {
      reason = fmt::format("DG{} of {} blocks does not fit its members: {} of {} sectors hold at most {} blocks",
                           key, dg.block_num(), level.name, smallest, fits);
      return -EINVAL;
    }
  }
  reason.clear();
  return 0;
}

}  // namespace vorla
