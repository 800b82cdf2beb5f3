// Drive-group handlers: create, edit, list, describe, delete. Every handler holds service_mutex for its
// whole body and passes the service gate first (rpc_util.h); a refusal changes nothing.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <mutex>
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
#include "vorlaserver/core/str_util.h"
#include "vorlaserver/core/task_group.h"
#include "vorlaserver/core/service/vorla_service.h"
#include "vorlaserver/drives/cc_manager.h"
#include "vorlaserver/drives/drive_group.h"
#include "vorlaserver/drives/hotspare.h"
#include "vorlaserver/drives/miniport_payloads.h"
#include "vorlaserver/drives/physical_drive.h"
#include "vorlaserver/drives/virtual_drive.h"
#include "vorlaserver/led/led_manager.h"
#include "vorlaserver/rpc/api_service.h"
#include "vorlaserver/rpc/config_change.h"
#include "vorlaserver/rpc/group_rpc_util.h"
#include "vorlaserver/rpc/pd_ops.h"
#include "vorlaserver/rpc/rpc_util.h"
#include "wire/raid_level.h"

namespace vorla {

namespace {

using PdPtr = std::shared_ptr<VorlaPhysicalDrive>;
using grpc::StatusCode;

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

std::shared_ptr<VorlaDriveGroup> find_group(VorlaService& svc, int64_t id) {
  auto it = svc.dg_map.find(static_cast<int32_t>(id));
  return id >= INT32_MIN && id <= INT32_MAX && it != svc.dg_map.end() ? it->second : nullptr;
}

std::string dg_not_found(int64_t id) { return "DG" + std::to_string(id) + " not found"; }

// The deleted group's dedicated spares that serve no other group stop being spares; their entries are
// recorded so the stored drive flags agree with the stored spare table.
void drop_group_spares(VorlaService& svc, int32_t dg_id) {
  if (!svc.hotspare_mgr) return;
  std::set<std::string> guids;
  if (auto it = svc.hotspare_mgr->dg_spares().find(dg_id); it != svc.hotspare_mgr->dg_spares().end())
    guids = it->second;
  svc.hotspare_mgr->remove_dg(dg_id);
  for (const auto& guid : guids)
    if (auto pd = svc.pd_map.find(guid); pd != svc.pd_map.end()) svc.config->update_pd(pd_config_values(*pd->second));
}

template <typename Out>
void fill_group(const VorlaService& svc, const VorlaDriveGroup& g, Out* out) {
  out->set_dg_id(g.dg_id);
  out->set_block_num(g.block_num);
  out->set_free_block_num(g.free_block_num);
  out->set_used_block_num(g.used_block_num);
  out->set_mode(static_cast<vlapi::DriveGroupMode>(g.mode));
  out->set_state(static_cast<vlapi::DriveGroupState>(g.state));
  for (const auto& pd : g.members) out->add_pd_ids(pd->pd_id);
  out->set_vd_num(static_cast<int32_t>(g.vds.size()));
  out->set_sync_cur_pos(g.sync_pos);
  out->set_sync_end_pos(g.sync_end_pos());
  out->set_rebuilding_dg_id(group_at_work(svc));
  bool cc_running = false;
  if (svc.ipc && g.dg_id >= 0 && g.dg_id < kIpcMaxGroups)
    cc_running = std::atomic_ref<uint8_t>(svc.ipc->dg_active[g.dg_id].cc_policy).load(std::memory_order_relaxed) != 0;
  out->set_cc_running(cc_running);
  out->set_cc_error(svc.cc_mgr && g.dg_id >= 0 && svc.cc_mgr->dg_has_error(static_cast<uint32_t>(g.dg_id)));
  out->set_uuid(g.uuid);
}

std::shared_ptr<VorlaLedManager> led_manager(VorlaService& svc) {
  if (!svc.led_mgr) svc.led_mgr = VorlaLedManager::instance(svc.handle);
  return svc.led_mgr;
}

grpc::Status edit_rebuild_speed(VorlaService& svc, VorlaDriveGroup& g, std::string val) {
  std::transform(val.begin(), val.end(), val.begin(), [](unsigned char c) { return std::tolower(c); });
  int speed = val == "low" ? vlapi::RBS_LOW : val == "normal" ? vlapi::RBS_NORMAL : val == "high" ? vlapi::RBS_HIGH : 0;
  if (speed == 0) {
    std::string m = std::string(kEditPrefix) + "invalid speed value: " + quote_input(val);
    return refuse(StatusCode::INVALID_ARGUMENT, m, "", LogLevel::kWarn);
  }
  if (speed == g.rebuild_speed) {
    std::string m = std::string(kEditPrefix) + "rebuild_speed is already " + val;
    return refuse(StatusCode::FAILED_PRECONDITION, m, "", LogLevel::kWarn);
  }
  ConfigChange change(svc, "DriveGroupEdit");
  const int previous = g.rebuild_speed;
  const bool kick = g.set_rebuild_speed(speed);
  change.on_undo([&g, previous] { (void)g.set_rebuild_speed(previous); });
  svc.config->update_dg(dg_config_values(g));
  if (grpc::Status saved = change.commit(); !saved.ok()) return saved;
  logger()->info("DG{}: rebuild speed changed to {}", g.dg_id, val);
  // The GPU learns the new speed only once it is stored.
  if (kick) return kick_after_change(svc, "DG" + std::to_string(g.dg_id) + "'s rebuild speed", kEditPrefix);
  return grpc::Status::OK;
}

grpc::Status edit_locating(VorlaService& svc, VorlaDriveGroup& g, const std::string& val) {
  const bool start = val == "start";
  if (!start && val != "stop") return {StatusCode::INVALID_ARGUMENT, "Unknown value: " + quote_input(val)};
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
  return change.commit();
}

// rescue_mode "on": a flag change on a failed group, recorded, saved, kicked.
grpc::Status rescue_on(VorlaService& svc, VorlaDriveGroup& g) {
  if (!(g.flags & vlapi::DGF_INCONSISTENT))
    return {StatusCode::FAILED_PRECONDITION, "DG" + std::to_string(g.dg_id) + " is not in failed state"};
  if (g.flags & vlapi::DGF_RESCUE)
    return {StatusCode::FAILED_PRECONDITION, "DG" + std::to_string(g.dg_id) + " is already in rescue mode"};
  ConfigChange change(svc, "DriveGroupEdit");
  change.on_undo([&g, flags = g.flags] { g.flags = flags; });
  g.flags |= vlapi::DGF_RESCUE;
  svc.config->update_dg(dg_config_values(g));
  if (grpc::Status saved = change.commit(); !saved.ok()) return saved;
  return kick_after_change(svc, "DG" + std::to_string(g.dg_id) + "'s rescue mode", kEditPrefix);
}

// marker "forced_online" on a failed group: the administrator takes it back as its members stand. Besides
// clearing the failed mark, members whose whole content is current (given up as the group stopped, see
// keep_current_members, or named with the member's own forced marker) come back online, and the group
// rebuilds the others from them. A rescued group leaves rescue mode this way once every member is online:
// its virtual drives are writable again and the group is OPTIMAL. Where the group cannot choose (members
// lost together) it is refused, naming the member marker that chooses: it would stay failed.
grpc::Status force_online(VorlaService& svc, VorlaDriveGroup& g) {
  if (!(g.flags & vlapi::DGF_INCONSISTENT))
    return {StatusCode::FAILED_PRECONDITION, "DG" + std::to_string(g.dg_id) + " is not in failed state"};
  const std::vector<PdPtr> current = current_members(g);
  if (g.flags & vlapi::DGF_RESCUE) {
    for (const auto& pd : g.members) {
      if (pd->state != vlapi::PDS_ONLINE && std::find(current.begin(), current.end(), pd) == current.end())
        return {StatusCode::FAILED_PRECONDITION, "DG" + std::to_string(g.dg_id) + " has members that are not online"};
    }
  }
  if (std::string why = stays_failed(g, current); !why.empty())
    return refuse(StatusCode::FAILED_PRECONDITION, why, kEditPrefix, LogLevel::kWarn);
  ConfigChange change(svc, "DriveGroupEdit");
  return take_back_failed_group(svc, g, current, change, kEditPrefix);
}

}  // namespace

grpc::Status VorlaApiService::DriveGroupCreate(grpc::ServerContext*, const vlapi::DriveGroupCreateRequest* req,
                                               vlapi::DriveGroupCreateReply* reply) {
  std::lock_guard<std::mutex> lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  if (grpc::Status unstored = refuse_unstored_names(req->name(), req->description(), "Drive group", kCreatePrefix);
      !unstored.ok())
    return unstored;
  if (grpc::Status many = refuse_long_list(req->pd_ids_size(), kMostPds, "DG create", kCreatePrefix); !many.ok())
    return many;
  VorlaService& svc = *svc_;
  if (svc.dg_map.size() >= kMaxDriveGroups)
    return {StatusCode::RESOURCE_EXHAUSTED, "Only support four DGs currently"};

  std::vector<PdPtr> members;
  std::set<std::string> seen;
  for (int i = 0; i < req->pd_ids_size(); ++i) {
    const uint32_t id = req->pd_ids(i);
    std::string guid;
    if (id > INT32_MAX || svc.config->get_pd_guid(static_cast<int32_t>(id), guid) < 0)
      return refuse(StatusCode::NOT_FOUND, "Failed to get PD" + std::to_string(id) + " guid", kCreatePrefix,
                    LogLevel::kError);
    auto it = svc.pd_map.find(guid);
    if (it == svc.pd_map.end())
      return refuse(StatusCode::NOT_FOUND, "PD" + std::to_string(id) + " not in physical_drives", kCreatePrefix,
                    LogLevel::kError);
    // One drive as two members would hold two copies of what must be independent.
    if (!seen.insert(guid).second)
      return refuse(StatusCode::INVALID_ARGUMENT, "PD" + std::to_string(id) + " is listed more than once",
                    kCreatePrefix, LogLevel::kError);
    logger()->debug("Create DG disk[{}] with guid: {}", i, guid);
    members.push_back(it->second);
  }
  if (std::ostringstream msg; !check_dg_pds(req->mode(), members, msg))
    return refuse(StatusCode::FAILED_PRECONDITION, msg.str(), kCreatePrefix, LogLevel::kError);
  std::vector<DgMemberValues> values;
  for (const auto& pd : members) {
    DgMemberValues m;
    m.pd = pd_config_values(*pd);
    m.guid = pd->guid;
    m.nr_sects = pd->nr_sects;
    m.rotational = pd->is_rotational();
    values.push_back(std::move(m));
  }
  if (std::string why = dg_create_capacity_problem(req->mode(), values); !why.empty())
    return refuse(StatusCode::INVALID_ARGUMENT, why, kCreatePrefix, LogLevel::kError);
  if (std::string why = members_refusing_reset(members); !why.empty())
    return refuse(StatusCode::UNAVAILABLE, why, kCreatePrefix, LogLevel::kError);
  if (wipe_members(members) != 0)
    return refuse(StatusCode::FAILED_PRECONDITION, "Failed to clean PD GPT", kCreatePrefix, LogLevel::kError);

  ConfigChange change(svc, "CreateDG");
  const vlapi::DriveGroupConfig dgc = *svc.config->add_dg(req->mode(), req->init_type(), values);
  const int32_t dg_id = dgc.dg_id();
  for (const auto& pd : members) {
    pd->join_dg(dg_id, false);
    logger()->info("Binding PD{} -> DG{}", pd->pd_id, dg_id);
  }
  DgCreateArgs args = dg_create_args(dgc);
  args.init_type = req->init_type();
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
    return refuse(StatusCode::UNAVAILABLE,
                  "Failed to create DG" + std::to_string(dg_id) + ": PD" + std::to_string(lost->pd_id) +
                      " failed while the group was made",
                  kCreatePrefix, LogLevel::kError);
  }
  if (g->start() != 0) {
    dismantle();
    return refuse(StatusCode::UNAVAILABLE, "Failed to create DG" + std::to_string(dg_id) + " in kernel module",
                  kCreatePrefix, LogLevel::kError);
  }
  // A group that cannot be stored is taken out of the miniport again; the kernels have not seen it yet (no
  // kick since its creation), so it goes at once rather than through the kick's queue.
  change.on_undo([g, dismantle] {
    (void)g->stop();
    dismantle();
  });
  svc.config->update_dg(dg_config_values(*g));
  if (grpc::Status saved = change.commit(); !saved.ok()) return saved;
  svc.pending_prep_pds.insert(svc.pending_prep_pds.end(), members.begin(), members.end());
  svc.dg_map[dg_id] = g;
  const int kicked = svc.kick_gpu_thread(false);
  // The kernels take the group up only after its members were prepared (reset, queues). A member that
  // failed there, or a kick that did not happen, leaves a group that cannot serve: it is taken out again,
  // as a deletion does, and the call fails.
  PdPtr lost = lost_member(members);
  if (kicked == 0 && !lost) {
    post_event(svc, kEventDgCreated, {{"dg_id", std::to_string(dg_id)}});
    reply->set_dg_id(dg_id);
    reply->set_dg_uuid(g->uuid);
    return grpc::Status::OK;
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
  return refuse(StatusCode::UNAVAILABLE, "Failed to create DG" + std::to_string(dg_id) + ": " + why, kCreatePrefix,
                LogLevel::kError);
}

grpc::Status VorlaApiService::DriveGroupEdit(grpc::ServerContext*, const vlapi::DriveGroupEditRequest* req,
                                             vlapi::DriveGroupEditReply*) {
  std::lock_guard<std::mutex> lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  if (grpc::Status text = refuse_control_chars(req->attr(), "Attribute", kEditPrefix); !text.ok()) return text;
  if (grpc::Status text = refuse_control_chars(req->val(), "Value", kEditPrefix); !text.ok()) return text;
  auto g = find_group(*svc_, req->dg_id());
  if (!g) return refuse(StatusCode::NOT_FOUND, dg_not_found(req->dg_id()), kEditPrefix, LogLevel::kWarn);
  const std::string& attr = req->attr();
  const std::string& val = req->val();
  if (attr == "rebuild_speed") return edit_rebuild_speed(*svc_, *g, val);
  if (attr == "locating") return edit_locating(*svc_, *g, val);
  if (attr == "rescue_mode") {
    if (val != "on") return {StatusCode::INVALID_ARGUMENT, "Invalid value: " + quote_input(val)};
    return rescue_on(*svc_, *g);
  }
  if (attr == "marker") {
    if (val != "forced_online")
      return {StatusCode::INVALID_ARGUMENT, "Invalid marker: " + quote_input(val) + " (accepted: forced_online)"};
    return force_online(*svc_, *g);
  }
  return {StatusCode::INVALID_ARGUMENT, "Unknown attribute: " + quote_input(attr)};
}

grpc::Status VorlaApiService::DriveGroupList(grpc::ServerContext*, const vlapi::DriveGroupListRequest* req,
                                             vlapi::DriveGroupListReply* reply) {
  std::lock_guard<std::mutex> lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  if (grpc::Status many = refuse_long_list(req->dg_ids_size(), kMostDgs, "DG list", "ListDG: "); !many.ok())
    return many;
  std::set<int32_t> wanted(req->dg_ids().begin(), req->dg_ids().end());
  if (!req->all()) {
    for (int32_t id : req->dg_ids())
      if (!svc_->dg_map.count(id)) return refuse(StatusCode::NOT_FOUND, dg_not_found(id), "ListDG: ", LogLevel::kWarn);
  }
  for (const auto& [id, g] : svc_->dg_map) {
    if (req->all() || wanted.count(id)) fill_group(*svc_, *g, reply->add_drive_groups());
  }
  return grpc::Status::OK;
}

grpc::Status VorlaApiService::DriveGroupListID(grpc::ServerContext*, const vlapi::DriveGroupListIDRequest*,
                                               vlapi::DriveGroupListIDReply* reply) {
  std::lock_guard<std::mutex> lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  for (const auto& [id, g] : svc_->dg_map) reply->add_dg_ids(static_cast<uint32_t>(id));
  return grpc::Status::OK;
}

grpc::Status VorlaApiService::DriveGroupDescribe(grpc::ServerContext*, const vlapi::DriveGroupDescribeRequest* req,
                                                 vlapi::DriveGroupDescribeReply* reply) {
  std::lock_guard<std::mutex> lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  auto g = find_group(*svc_, req->dg_id());
  if (!g)
    return refuse(StatusCode::NOT_FOUND, dg_not_found(req->dg_id()), "DriveGroupDescribe: ", LogLevel::kWarn);
  vlapi::DriveGroupInfo* info = reply->mutable_drive_group();
  fill_group(*svc_, *g, info);
  info->set_dg_id(req->dg_id());
  (*info->mutable_attrs())["rebuild_speed"] = rebuild_speed_name(static_cast<vlapi::RebuildSpeed>(g->rebuild_speed));
  info->set_is_rescue_mode_enabled(g->flags & vlapi::DGF_RESCUE);
  info->set_is_readonly_mode_enabled(g->flags & vlapi::DGF_READONLY);
  return grpc::Status::OK;
}

grpc::Status VorlaApiService::DriveGroupDelete(grpc::ServerContext*, const vlapi::DriveGroupDeleteRequest* req,
                                               vlapi::DriveGroupDeleteReply* reply) {
  std::lock_guard<std::mutex> lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  if (grpc::Status many = refuse_long_list(req->dg_ids_size(), kMostDgs, "DG delete", kDeletePrefix); !many.ok())
    return many;
  VorlaService& svc = *svc_;
  std::vector<std::shared_ptr<VorlaDriveGroup>> doomed;
  std::set<uint32_t> seen;
  for (uint32_t id : req->dg_ids()) {
    if (!seen.insert(id).second) continue;  // a repeated id: the group is deleted once
    auto g = find_group(svc, id);
    std::string msg;
    StatusCode code = StatusCode::NOT_FOUND;
    if (!g) {
      msg = dg_not_found(id);
    } else if (!g->vds.empty()) {
      msg = "DG" + std::to_string(id) + " still has " + std::to_string(g->vds.size()) + "VD(s)";
      code = StatusCode::FAILED_PRECONDITION;
    } else {
      doomed.push_back(g);
      continue;
    }
    logger()->warn("{}{}", kDeletePrefix, msg);
    auto* f = reply->add_failed_dgs();
    f->set_id(id);
    f->set_code(static_cast<uint32_t>(code));
    f->set_error_message(msg);
  }
  if (doomed.empty()) return grpc::Status::OK;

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
  grpc::Status saved = change.commit();
  (void)svc.kick_gpu_thread(false);  // logged; the queued destroys are carried out either way
  return saved;
}

}  // namespace vorla
