// The service's drive-group operations: create, delete, edit.
#include "vorlaserver/core/service/group_ops.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <set>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "vorlaapi.pb.h"
#include "vorlaserver/common/log.h"
#include "vorlaserver/core/config_store.h"
#include "vorlaserver/core/disk_prep.h"
#include "vorlaserver/core/enum_text.h"
#include "vorlaserver/core/meta_copy.h"
#include "vorlaserver/core/task_group.h"
#include "vorlaserver/core/service/config_change.h"
#include "vorlaserver/core/service/vorla_service.h"
#include "vorlaserver/drives/cc_manager.h"
#include "vorlaserver/drives/drive_group.h"
#include "vorlaserver/drives/hotspare.h"
#include "vorlaserver/drives/miniport_payloads.h"
#include "vorlaserver/drives/physical_drive.h"
#include "vorlaserver/drives/virtual_drive.h"
#include "vorlaserver/led/led_manager.h"
#include "vorlaserver/os/disk_volume.h"
#include "wire/raid_level.h"

namespace vorla {

namespace {

using PdPtr = std::shared_ptr<VorlaPhysicalDrive>;
using R = OpResult;

constexpr size_t kMaxDriveGroups = 4;
constexpr uint64_t kEventDgCreated = 20009;  // ox.raid.dg.created
constexpr uint64_t kEventDgDeleted = 20010;  // ox.raid.dg.deleted
constexpr const char* kCreatePrefix = "CreateDG: ";
constexpr const char* kDeletePrefix = "DeleteDG: ";
constexpr const char* kEditPrefix = "DriveGroupEdit: ";

bool min_members_ok(int mode, size_t n) {
  return n <= kRaidMaxMembers && raid_level(mode).members_ok(static_cast<int>(n));
}

// Whether the members suit the RAID level and are all unconfigured-good; otherwise one message in `msg`.
bool check_dg_pds(int mode, const std::vector<PdPtr>& members, std::ostringstream& msg) {
  if (!min_members_ok(mode, members.size())) {
    msg << "Invalid number of PDs for " << raid_level_name(static_cast<vlapi::DriveGroupMode>(mode)) << ": "
        << members.size();
    return false;
  }
  for (const auto& pd : members) {
    if (pd->state == vlapi::PDS_UNCONFIGURED_GOOD) continue;
    msg << "PD" << pd->pd_id << " guid " << pd->guid << " not in valid state: "
        << pd_state_name(static_cast<vlapi::PhysicalDriveState>(pd->state));
    return false;
  }
  return true;
}

// Why a group of `mode` on these members must not be made, or empty. The loader refuses a stored group of
// 0 blocks, so such a group is never created; and a group whose capacity ends within its skipped head row
// would load but could never hold a virtual drive (each is a whole number of stripe rows), so the group
// must hold at least one stripe row past the head row.
std::string dg_create_capacity_problem(int mode, const std::vector<DgMemberValues>& members) {
  const uint64_t blocks = dg_capacity_blocks(mode, members);
  const int d = dg_data_drive_count(mode, static_cast<int>(members.size()));
  if (d > 0 && blocks >= 2 * static_cast<uint64_t>(d)) return {};
  uint64_t smallest = members.empty() ? 0 : members[0].nr_sects;
  for (const auto& m : members) smallest = std::min(smallest, m.nr_sects);
  return fmt::format("{} on PDs of {} bytes has {} blocks of 4096 bytes, too few for one stripe row of a "
                     "virtual drive: use larger PDs",
                     raid_level_name(static_cast<vlapi::DriveGroupMode>(mode)), smallest * 512, blocks);
}

// Clears the partition-table areas at both ends of every member, in parallel. 0 or a failed job's result.
[[nodiscard]] int wipe_members(const std::vector<PdPtr>& members) {
  auto wipe = [](const PdPtr& pd) -> int32_t {
    MetaCopyTarget t = pd->meta_target();
    return t.io ? wipe_member_ends(*t.io, pd->nr_sects) : -EIO;
  };
  TaskGroup tasks;
  int inline_result = 0;
  for (const auto& pd : members) {
    try {
      tasks.add([pd, wipe] { return wipe(pd); });
    } catch (const std::system_error&) {
      if (int r = wipe(pd); r != 0) inline_result = r;  // no thread to be had: wipe here
    }
  }
  int r = tasks.wait_all();
  return r != 0 ? r : inline_result;
}

// Every member takes a queue reset when the group is made and again when the kernels take it up; a drive
// that refuses it would join as missing and leave the new group offline. Tried here, before anything is
// changed, with the device's own reset (which leaves the drive's state alone). The first refusal, or empty.
std::string members_refusing_reset(const std::vector<PdPtr>& members) {
  std::vector<int> results(members.size(), 0);
  TaskGroup tasks;
  for (size_t i = 0; i < members.size(); ++i) {
    try {
      tasks.add([pd = members[i], &r = results[i]] { return r = pd->reset_device(); });
    } catch (const std::system_error&) {
      results[i] = members[i]->reset_device();  // no thread to be had: reset here
    }
  }
  (void)tasks.wait_all();
  for (size_t i = 0; i < members.size(); ++i)
    if (results[i] < 0)
      return "Failed to reset PD" + std::to_string(members[i]->pd_id) + ": " + std::to_string(results[i]) +
             "; the drive cannot join a group";
  return {};
}

// The first member that left (missing) since the group was made, or null.
PdPtr lost_member(const std::vector<PdPtr>& members) {
  for (const auto& pd : members)
    if (pd->missing()) return pd;
  return nullptr;
}

std::shared_ptr<VorlaDriveGroup> find_group(VorlaService& svc, int64_t id) REQUIRES(svc.service_mutex) {
  auto it = svc.dg_map.find(static_cast<int32_t>(id));
  return id >= INT32_MIN && id <= INT32_MAX && it != svc.dg_map.end() ? it->second : nullptr;
}

// The deleted group's dedicated spares that serve no other group stop being spares; their entries are
// recorded so the stored drive flags agree with the stored spare table.
void drop_group_spares(VorlaService& svc, int32_t dg_id) REQUIRES(svc.service_mutex) {
  if (!svc.hotspare_mgr) return;
  std::set<std::string> guids;
  if (auto it = svc.hotspare_mgr->dg_spares().find(dg_id); it != svc.hotspare_mgr->dg_spares().end())
    guids = it->second;
  svc.hotspare_mgr->remove_dg(dg_id);
  for (const auto& guid : guids)
    if (auto pd = svc.pd_map.find(guid); pd != svc.pd_map.end()) svc.config->update_pd(pd_config_values(*pd->second));
}

OpOutcome edit_rebuild_speed(VorlaService& svc, VorlaDriveGroup& g, std::string val) REQUIRES(svc.service_mutex) {
  std::transform(val.begin(), val.end(), val.begin(), [](unsigned char c) { return std::tolower(c); });
  int speed = val == "low" ? vlapi::RBS_LOW : val == "normal" ? vlapi::RBS_NORMAL : val == "high" ? vlapi::RBS_HIGH : 0;
  if (speed == 0) {
    std::string m = std::string(kEditPrefix) + "invalid speed value: " + quote_input(val);
    return fail_op(R::kInvalid, m, "", OpLog::kWarn);
  }
  if (speed == g.rebuild_speed) {
    std::string m = std::string(kEditPrefix) + "rebuild_speed is already " + val;
    return fail_op(R::kRefused, m, "", OpLog::kWarn);
  }
  ConfigChange change(svc, "DriveGroupEdit");
  const int previous = g.rebuild_speed;
  const bool kick = g.set_rebuild_speed(speed);
  change.on_undo([&g, previous] { (void)g.set_rebuild_speed(previous); });
  svc.config->update_dg(dg_config_values(g));
  if (OpOutcome saved = saved_op(change); !saved.ok()) return saved;
  logger()->info("DG{}: rebuild speed changed to {}", g.dg_id, val);
  // The GPU learns the new speed only once it is stored.
  if (kick) return kick_for_change(svc, "DG" + std::to_string(g.dg_id) + "'s rebuild speed", kEditPrefix);
  return {};
}

OpOutcome edit_locating(VorlaService& svc, VorlaDriveGroup& g, const std::string& val) REQUIRES(svc.service_mutex) {
  const bool start = val == "start";
  if (!start && val != "stop") return {R::kInvalid, "Unknown value: " + quote_input(val)};
  if (start)
    logger()->info("DG{}: Start locating", g.dg_id);
  else
    logger()->info("DG{}: Stop locating", g.dg_id);
  auto led = led_manager(svc);
  ConfigChange change(svc, "DriveGroupEdit");
  for (const auto& pd : g.members) {
    change.on_undo([pd, led, flags = pd->flags] {
      pd->flags = flags;
      if (!led) return;
      if (flags & vlapi::PDF_LOCATING)
        led->locate_pd_led(pd->get_led_target());
      else
        led->update_pd_led(pd->get_led_target());
    });
    if (start) {
      if (led) led->locate_pd_led(pd->get_led_target());
      pd->flags |= vlapi::PDF_LOCATING;
    } else {
      if (led) led->update_pd_led(pd->get_led_target());
      pd->flags &= ~static_cast<uint32_t>(vlapi::PDF_LOCATING);
    }
    svc.config->update_pd(pd_config_values(*pd));
  }
  return saved_op(change);
}

// rescue_mode "on": a flag change on a failed group, recorded, saved, kicked.
OpOutcome rescue_on(VorlaService& svc, VorlaDriveGroup& g) REQUIRES(svc.service_mutex) {
  if (!(g.flags & vlapi::DGF_INCONSISTENT))
    return {R::kRefused, "DG" + std::to_string(g.dg_id) + " is not in failed state"};
  if (g.flags & vlapi::DGF_RESCUE)
    return {R::kRefused, "DG" + std::to_string(g.dg_id) + " is already in rescue mode"};
  ConfigChange change(svc, "DriveGroupEdit");
  change.on_undo([&g, flags = g.flags] { g.flags = flags; });
  g.flags |= vlapi::DGF_RESCUE;
  svc.config->update_dg(dg_config_values(g));
  if (OpOutcome saved = saved_op(change); !saved.ok()) return saved;
  return kick_for_change(svc, "DG" + std::to_string(g.dg_id) + "'s rescue mode", kEditPrefix);
}

std::string pd_names(const std::vector<PdPtr>& pds) {
  std::string names;
  for (size_t i = 0; i < pds.size(); ++i)
    names += (i == 0 ? "PD" : i + 1 == pds.size() ? " and PD" : ", PD") + std::to_string(pds[i]->pd_id);
  return names;
}

// marker "forced_online" on a failed group: the administrator takes it back as its members stand. Besides
// clearing the failed mark, members whose whole content is current (given up as the group stopped, see
// keep_current_members, or named with the member's own forced marker) come back online, and the group
// rebuilds the others from them. A rescued group leaves rescue mode this way once every member is online:
// its virtual drives are writable again and the group is OPTIMAL. Where the group cannot choose (members
// lost together) it is refused, naming the member marker that chooses: it would stay failed.
OpOutcome force_online(VorlaService& svc, VorlaDriveGroup& g) REQUIRES(svc.service_mutex) {
  if (!(g.flags & vlapi::DGF_INCONSISTENT))
    return {R::kRefused, "DG" + std::to_string(g.dg_id) + " is not in failed state"};
  const std::vector<PdPtr> current = current_members(g);
  if (g.flags & vlapi::DGF_RESCUE) {
    for (const auto& pd : g.members) {
      if (pd->state != vlapi::PDS_ONLINE && std::find(current.begin(), current.end(), pd) == current.end())
        return {R::kRefused, "DG" + std::to_string(g.dg_id) + " has members that are not online"};
    }
  }
  if (std::string why = stays_failed(g, current); !why.empty())
    return fail_op(R::kRefused, why, kEditPrefix, OpLog::kWarn);
  ConfigChange change(svc, "DriveGroupEdit");
  return take_back_group(svc, g, current, change, kEditPrefix);
}

}  // namespace

std::shared_ptr<VorlaLedManager> led_manager(VorlaService& svc) {
  if (!svc.led_mgr) svc.led_mgr = VorlaLedManager::instance(svc.handle);
  return svc.led_mgr;
}

OpOutcome fail_op(OpResult result, const std::string& message, const char* prefix, OpLog level) {
  if (level == OpLog::kWarn) logger()->warn("{}{}", prefix, message);
  if (level == OpLog::kError) logger()->error("{}{}", prefix, message);
  return {result, message};
}

OpOutcome saved_op(ConfigChange& change, bool irreversible) {
  const grpc::Status saved = change.commit();
  if (saved.ok()) return {};
  const bool too_large = !irreversible && change.commit_rc() == -EFBIG;
  return {too_large ? OpResult::kInvalid : OpResult::kNotStored, saved.error_message()};
}

OpOutcome kick_for_change(VorlaService& svc, const std::string& what, const char* prefix) {
  const int rc = svc.kick_gpu_thread(false);
  if (rc == 0) return {};
  return fail_op(R::kUnavailable, what + " is stored, but the GPU has not taken it up (" + std::to_string(rc) + ")",
              prefix, OpLog::kError);
}

std::vector<PdPtr> current_members(const VorlaDriveGroup& g) {
  std::vector<PdPtr> current;
  for (const auto& pd : g.members)
    if (pd->state == vlapi::PDS_REBUILD && pd->rebuild_pos == kRebuildDone) current.push_back(pd);
  return current;
}

std::string stays_failed(const VorlaDriveGroup& g, const std::vector<PdPtr>& current) {
  if (g.state_if_taken_back(current) != vlapi::DGS_FAILED) return "";
  // Back but not known to be current (they may have missed writes), and stale ones not back at all.
  std::vector<PdPtr> unknown, away;
  for (const auto& pd : g.members) {
    if (pd->state == vlapi::PDS_ONLINE || std::find(current.begin(), current.end(), pd) != current.end()) continue;
    if (pd->state == vlapi::PDS_REBUILD) {
      unknown.push_back(pd);
    } else if (pd->flags & vlapi::PDF_DEGRADED) {
      away.push_back(pd);
    }
  }
  // How many of the unknown ones the administrator must choose (the fewest that let the group serve).
  size_t needed = 0;
  for (size_t k = 1; k <= unknown.size() && needed == 0; ++k) {
    std::vector<PdPtr> taken = current;
    taken.insert(taken.end(), unknown.begin(), unknown.begin() + static_cast<std::ptrdiff_t>(k));
    if (g.state_if_taken_back(taken) != vlapi::DGS_FAILED) needed = k;
  }
  std::string why = "DG" + std::to_string(g.dg_id) + " stays failed: ";
  if (needed > 0) {
    const std::string way = " back with \"vorlactl edit pd <PD_ID> marker forced_online\"";
    if (unknown.size() == 1) {
      why += "whether " + pd_names(unknown) + " holds its data cannot be told; take it" + way;
    } else {
      why += "which of " + pd_names(unknown) + " hold its data cannot be told; take " +
             (needed == 1 ? "the one" : std::to_string(needed)) + " to trust" + way;
    }
  } else if (!away.empty()) {
    for (size_t i = 0; i < away.size(); ++i)
      why += (i ? ", " : "") + pd_names({away[i]}) + " is " + away[i]->state_name();
    why += "; bring " + std::string(away.size() == 1 ? "it" : "them") + " back first";
  } else {
    why += "too few members hold its data";
  }
  return why;
}

OpOutcome take_back_group(VorlaService& svc, VorlaDriveGroup& g, const std::vector<PdPtr>& current,
                          ConfigChange& change, const char* prefix) {
  const bool rescue = g.flags & vlapi::DGF_RESCUE;
  change.on_undo([&g, flags = g.flags] { g.flags = flags; });
  for (const auto& pd : current) {
    change.on_undo([pd, flags = pd->flags, pos = pd->rebuild_pos] {
      pd->flags = flags;
      pd->rebuild_pos = pos;
      (void)pd->update_state(VorlaPhysicalDrive::kRecompute);
    });
    (void)pd->finish_rebuild();
    svc.config->update_pd(pd_config_values(*pd));
    logger()->info("DG{}/PD{}: taken back online as it stands", g.dg_id, pd->pd_id);
  }
  g.flags &= ~static_cast<uint32_t>(vlapi::DGF_INCONSISTENT | vlapi::DGF_RESCUE);
  svc.config->update_dg(dg_config_values(g));
  if (OpOutcome saved = saved_op(change); !saved.ok()) return saved;
  if (rescue) {
    logger()->info("DG{}: rescue mode ended", g.dg_id);
    for (const auto& [vd_id, vd] : g.vds) {
      const std::string path = vd->dev_path();
      if (path.empty() || path == "N/A") continue;
      if (os_disk_set_readonly(path, false) != 0)
        logger()->warn("Failed to set readonly {} of DG{}/VD{}", 0, g.dg_id, vd_id);
    }
  }
  return kick_for_change(svc, "DG" + std::to_string(g.dg_id) + " taken online", prefix);
}

std::shared_ptr<VorlaDriveGroup> ServiceGroups::find(int64_t dg_id) { return find_group(svc_, dg_id); }

std::vector<std::shared_ptr<VorlaDriveGroup>> ServiceGroups::all() {
  std::vector<std::shared_ptr<VorlaDriveGroup>> groups;
  for (const auto& [id, g] : svc_.dg_map) groups.push_back(g);
  return groups;
}

int ServiceGroups::start_check(const std::set<uint32_t>& dg_ids, int policy) {
  return svc_.cc_mgr->start_manual_task(dg_ids, static_cast<vlapi::CCPolicy>(policy), svc_.dg_map);
}

OpOutcome ServiceGroups::create(const GroupCreateSpec& spec, GroupCreated& created) {
  VorlaService& svc = svc_;
  svc.service_mutex.assert_held();  // svc_'s, which the call requires
  if (svc.dg_map.size() >= kMaxDriveGroups) return {R::kExhausted, "Only support four DGs currently"};

  std::vector<PdPtr> members;
  std::set<std::string> seen;
  for (size_t i = 0; i < spec.pd_ids.size(); ++i) {
    const uint32_t id = spec.pd_ids[i];
    std::string guid;
    if (id > INT32_MAX || svc.config->get_pd_guid(static_cast<int32_t>(id), guid) < 0)
      return fail_op(R::kNotFound, "Failed to get PD" + std::to_string(id) + " guid", kCreatePrefix, OpLog::kError);
    auto it = svc.pd_map.find(guid);
    if (it == svc.pd_map.end())
      return fail_op(R::kNotFound, "PD" + std::to_string(id) + " not in physical_drives", kCreatePrefix, OpLog::kError);
    // One drive as two members would hold two copies of what must be independent.
    if (!seen.insert(guid).second)
      return fail_op(R::kInvalid, "PD" + std::to_string(id) + " is listed more than once", kCreatePrefix,
                     OpLog::kError);
    logger()->debug("Create DG disk[{}] with guid: {}", i, guid);
    members.push_back(it->second);
  }
  if (std::ostringstream msg; !check_dg_pds(spec.mode, members, msg))
    return fail_op(R::kRefused, msg.str(), kCreatePrefix, OpLog::kError);
  std::vector<DgMemberValues> values;
  for (const auto& pd : members) {
    DgMemberValues m;
    m.pd = pd_config_values(*pd);
    m.guid = pd->guid;
    m.nr_sects = pd->nr_sects;
    m.rotational = pd->is_rotational();
    values.push_back(std::move(m));
  }
  if (std::string why = dg_create_capacity_problem(spec.mode, values); !why.empty())
    return fail_op(R::kInvalid, why, kCreatePrefix, OpLog::kError);
  if (std::string why = members_refusing_reset(members); !why.empty())
    return fail_op(R::kUnavailable, why, kCreatePrefix, OpLog::kError);
  if (wipe_members(members) != 0) return fail_op(R::kRefused, "Failed to clean PD GPT", kCreatePrefix, OpLog::kError);

  ConfigChange change(svc, "CreateDG");
  const vlapi::DriveGroupConfig dgc = *svc.config->add_dg(static_cast<vlapi::DriveGroupMode>(spec.mode),
                                                          static_cast<vlapi::DriveGroupInitType>(spec.init_type), values);
  const int32_t dg_id = dgc.dg_id();
  for (const auto& pd : members) {
    pd->join_dg(dg_id, false);
    logger()->info("Binding PD{} -> DG{}", pd->pd_id, dg_id);
  }
  DgCreateArgs args = dg_create_args(dgc);
  args.init_type = spec.init_type;
  args.members = members;
  args.ipc_page = svc.ipc;
  args.handle = svc.handle;
  args.origin = DgOrigin::kCreated;
  std::shared_ptr<VorlaDriveGroup> g = VorlaDriveGroup::create(std::move(args));

  // Dismantle: the members return to their former state; the file and the drives' copies never saw it.
  auto dismantle = [&svc, g, members, dg_id] {
    (void)g->remove();
    for (const auto& pd : members) {
      logger()->info("Restore PD{} state", pd->pd_id);
      svc.config->update_pd(pd_config_values(*pd));
    }
    svc.config->remove_dg(dg_id);
  };
  // A member lost while the group was made (its reset failed after all) would leave the group offline.
  if (PdPtr lost = lost_member(members)) {
    dismantle();
    return fail_op(R::kUnavailable,
                "Failed to create DG" + std::to_string(dg_id) + ": PD" + std::to_string(lost->pd_id) +
                    " failed while the group was made",
                kCreatePrefix, OpLog::kError);
  }
  if (g->start() != 0) {
    dismantle();
    return fail_op(R::kUnavailable, "Failed to create DG" + std::to_string(dg_id) + " in kernel module", kCreatePrefix,
                OpLog::kError);
  }
  // A group that cannot be stored is taken out of the miniport again; the kernels have not seen it yet (no
  // kick since its creation), so it goes at once rather than through the kick's queue.
  change.on_undo([g, dismantle] {
    (void)g->stop();
    dismantle();
  });
  svc.config->update_dg(dg_config_values(*g));
  if (OpOutcome saved = saved_op(change); !saved.ok()) return saved;
  svc.pending_prep_pds.insert(svc.pending_prep_pds.end(), members.begin(), members.end());
  svc.dg_map[dg_id] = g;
  const int kicked = svc.kick_gpu_thread(false);
  // The kernels take the group up only after its members were prepared (reset, queues). A member that
  // failed there, or a kick that did not happen, leaves a group that cannot serve: it is taken out again,
  // as a deletion does, and the call fails.
  PdPtr lost = lost_member(members);
  if (kicked == 0 && !lost) {
    post_event(svc, kEventDgCreated, {{"dg_id", std::to_string(dg_id)}});
    created.dg_id = dg_id;
    created.uuid = g->uuid;
    return {};
  }
  const std::string why = lost ? "PD" + std::to_string(lost->pd_id) + " failed its preparation"
                               : "the gpu thread did not take it up (" + std::to_string(kicked) + ")";
  ConfigChange undo(svc, "CreateDG");
  svc.queued_dg_destroys.push_back(dg_id);
  (void)g->remove();
  svc.dg_map.erase(dg_id);
  for (const auto& pd : members) {
    svc.pending_teardown_pds.push_back(pd);
    svc.config->update_pd(pd_config_values(*pd));
  }
  svc.config->remove_dg(dg_id);
  undo.irreversible("DG" + std::to_string(dg_id) + " was taken out again");
  (void)undo.commit();
  (void)svc.kick_gpu_thread(false);  // carries out the queued destroy
  return fail_op(R::kUnavailable, "Failed to create DG" + std::to_string(dg_id) + ": " + why, kCreatePrefix,
              OpLog::kError);
}

OpOutcome ServiceGroups::edit(int64_t dg_id, const std::string& attr, const std::string& val) {
  auto g = find_group(svc_, dg_id);
  if (!g) return fail_op(R::kNotFound, dg_not_found(dg_id), kEditPrefix, OpLog::kWarn);
  if (attr == "rebuild_speed") return edit_rebuild_speed(svc_, *g, val);
  if (attr == "locating") return edit_locating(svc_, *g, val);
  if (attr == "rescue_mode") {
    if (val != "on") return {R::kInvalid, "Invalid value: " + quote_input(val)};
    return rescue_on(svc_, *g);
  }
  if (attr == "marker") {
    if (val != "forced_online")
      return {R::kInvalid, "Invalid marker: " + quote_input(val) + " (accepted: forced_online)"};
    return force_online(svc_, *g);
  }
  return {R::kInvalid, "Unknown attribute: " + quote_input(attr)};
}

OpOutcome ServiceGroups::remove(const std::vector<uint32_t>& dg_ids, std::vector<OpRefusal>& refused) {
  VorlaService& svc = svc_;
  svc.service_mutex.assert_held();  // svc_'s, which the call requires
  std::vector<std::shared_ptr<VorlaDriveGroup>> doomed;
  std::set<uint32_t> seen;
  for (uint32_t id : dg_ids) {
    if (!seen.insert(id).second) continue;  // a repeated id: the group is deleted once
    auto g = find_group(svc, id);
    OpRefusal refusal{id, R::kNotFound, {}};
    if (!g) {
      refusal.message = dg_not_found(id);
    } else if (!g->vds.empty()) {
      refusal.message = "DG" + std::to_string(id) + " still has " + std::to_string(g->vds.size()) + "VD(s)";
      refusal.result = R::kRefused;
    } else {
      doomed.push_back(g);
      continue;
    }
    logger()->warn("{}{}", kDeletePrefix, refusal.message);
    refused.push_back(std::move(refusal));
  }
  if (doomed.empty()) return {};

  // The miniport's groups go at once and cannot be brought back cheaply: a failed save keeps the deletion
  // in memory and says so, and the next save stores it.
  ConfigChange change(svc, "DeleteDG");
  std::string gone;
  for (const auto& g : doomed) {
    gone += (gone.empty() ? "DG" : ", DG") + std::to_string(g->dg_id);
    const int32_t id = g->dg_id;
    const std::vector<PdPtr> members = g->members;
    drop_group_spares(svc, id);
    svc.queued_dg_destroys.push_back(id);
    (void)g->remove();  // cannot refuse: the group holds no virtual drive
    svc.dg_map.erase(id);
    for (const auto& pd : members) {
      svc.pending_teardown_pds.push_back(pd);
      svc.config->update_pd(pd_config_values(*pd));
    }
    svc.config->remove_dg(id);
    post_event(svc, kEventDgDeleted, {{"dg_id", std::to_string(id)}});
  }
  if (svc.hotspare_mgr) svc.hotspare_mgr->save_to_config();
  change.irreversible(gone + (doomed.size() == 1 ? " was deleted" : " were deleted"));
  OpOutcome saved = saved_op(change, true);
  (void)svc.kick_gpu_thread(false);  // logged; the queued destroys are carried out either way
  return saved;
}

}  // namespace vorla
