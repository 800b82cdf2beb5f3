// Physical-drive handlers that change drives: create, delete, replace and edit (marker, hot-spare
// assignment, locate LED). The work itself is in pd_create.cc, pd_delete.cc and pd_replace.cc.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "vorlaserver/common/log.h"
#include "vorlaserver/core/config_store.h"
#include "vorlaserver/core/enum_text.h"
#include "vorlaserver/core/str_util.h"
#include "vorlaserver/core/service/vorla_service.h"
#include "vorlaserver/drives/drive_group.h"
#include "vorlaserver/drives/drive_service.h"
#include "vorlaserver/drives/hotspare.h"
#include "vorlaserver/drives/physical_drive.h"
#include "vorlaserver/led/led_manager.h"
#include "vorlaserver/os/inventory.h"
#include "vorlaserver/rpc/api_service.h"
#include "vorlaserver/core/service/config_change.h"
#include "vorlaserver/rpc/group_rpc_util.h"
#include "vorlaserver/rpc/pd_ops.h"
#include "vorlaserver/rpc/rpc_util.h"

namespace vorla {

namespace {

using Status = grpc::Status;
using Code = grpc::StatusCode;
using PdPtr = std::shared_ptr<VorlaPhysicalDrive>;

void record_pd(VorlaService& svc, const VorlaPhysicalDrive& pd) {
  svc.config->update_pd(pd_config_values(pd));
}

Status not_in_valid_state(int32_t pd_id, const VorlaPhysicalDrive& pd) {
  return {Code::FAILED_PRECONDITION, "PD" + std::to_string(pd_id) + " not in valid state: " + pd.state_name()};
}

// Administrator markers: offline/online/bad/good. A member that becomes usable again is reset and queued
// for the gpu thread's preparation; one that stops being usable has its doorbells torn down.
Status edit_marker(VorlaService& svc, int32_t pd_id, const PdPtr& pd, const std::string& val) {
  const vlapi::PhysicalDriveMarker marker = parse_pd_marker(val);
  if (marker == vlapi::PDM_UNKNOWN) return {Code::INVALID_ARGUMENT, "Unknown marker"};
  ConfigChange change(svc, "PhysicalDriveEdit");
  const uint32_t flags = pd->flags;
  const uint64_t rebuild_pos = pd->rebuild_pos;
  const int change_kind = pd->set_marker(marker);
  if (change_kind < 0) return not_in_valid_state(pd_id, *pd);
  // The drive's state follows its flags, so putting them back puts the state back.
  change.on_undo([pd, flags, rebuild_pos] {
    pd->flags = flags;
    pd->rebuild_pos = rebuild_pos;
    (void)pd->update_state(VorlaPhysicalDrive::kRecompute);
  });
  if (change_kind == 0 || pd->dg_id < 0) {
    record_pd(svc, *pd);
    return change.commit();
  }
  std::shared_ptr<VorlaDriveGroup> dg;
  if (change_kind == 2) {
    auto it = svc.dg_map.find(pd->dg_id);
    if (it == svc.dg_map.end()) {
      // A member of a group that is not running has nothing to be prepared for.
      logger()->warn("PD{}: DG{} not found; the drive is not prepared for I/O", pd_id, pd->dg_id);
    } else {
      dg = it->second;
      if (dg->state == vlapi::DGS_RESYNC) {
        change.on_undo([dg, pos = dg->sync_pos, restart = dg->resync_restart] {
          dg->sync_pos = pos;
          dg->resync_restart = restart;
        });
        dg->sync_pos = 0;
        dg->resync_restart = true;
      }
      svc.config->update_dg(dg_config_values(*dg));
    }
  }
  record_pd(svc, *pd);
  if (Status saved = change.commit(); !saved.ok()) return saved;
  // The drive is reset and handed to the gpu thread only once its new state is stored.
  int reset = 0;
  if (dg) {
    if ((reset = pd->reset()) == 0) {
      svc.pending_prep_pds.push_back(pd);
    } else {
      record_pd(svc, *pd);  // the failed reset took the drive out; the save logs its own failure
      (void)svc.save_config_and_notify();
    }
  }
  if (change_kind == 3) svc.pending_teardown_pds.push_back(pd);
  Status kicked = kick_after_change(svc, "PD" + std::to_string(pd_id) + "'s marker", "PhysicalDriveEdit: ");
  // The marker is stored, but a drive that failed its reset serves nothing: the call says so.
  if (reset != 0) {
    const std::string why = "PD" + std::to_string(pd_id) + ": the marker is stored, but the drive failed its reset (" +
                            std::to_string(reset) + ") and is " + pd->state_name();
    logger()->error("PhysicalDriveEdit: {}", why);
    return {Code::UNAVAILABLE, why};
  }
  return kicked;
}

// marker "forced_online" on a member of a failed group: the administrator names the member to trust, as
// md's forced assembly does, where the group cannot tell (members lost together may each have missed
// writes). The member counts as current from now on (its rebuild position done; it stays REBUILD until the
// group is taken back), and once the members counted so let the group serve, the group is taken back as
// the group's own forced marker does: those members online as they stand, the others rebuilt from them. A
// group that needs more members named keeps this one's mark (the call answers OK, and the log says what is
// missing); one in rescue mode reads the member as it stands from the kick on.
Status force_member(VorlaService& svc, int32_t pd_id, const PdPtr& pd) {
  auto it = pd->dg_id < 0 ? svc.dg_map.end() : svc.dg_map.find(pd->dg_id);
  if (it == svc.dg_map.end() || !it->second) return not_in_valid_state(pd_id, *pd);
  VorlaDriveGroup& g = *it->second;
  if (!(g.flags & vlapi::DGF_INCONSISTENT))
    return {Code::FAILED_PRECONDITION,
            "PD" + std::to_string(pd_id) + ": DG" + std::to_string(g.dg_id) + " is not in failed state"};
  if (pd->state != vlapi::PDS_REBUILD) return not_in_valid_state(pd_id, *pd);
  const bool rescue = g.flags & vlapi::DGF_RESCUE;
  const bool marked = pd->rebuild_pos == kRebuildDone;
  std::vector<PdPtr> current = current_members(g);
  if (!marked) current.push_back(pd);
  const std::string why = rescue ? "" : stays_failed(g, current);
  if (marked && (rescue || !why.empty()))
    return {Code::FAILED_PRECONDITION,
            why.empty() ? "PD" + std::to_string(pd_id) + " already counts as current" : why};
  ConfigChange change(svc, "PhysicalDriveEdit");
  if (!marked) {
    change.on_undo([pd, pos = pd->rebuild_pos] {
      pd->rebuild_pos = pos;
      (void)pd->update_state(VorlaPhysicalDrive::kRecompute);
    });
    pd->rebuild_pos = kRebuildDone;
    (void)pd->update_state(VorlaPhysicalDrive::kRecompute);
    record_pd(svc, *pd);
    logger()->warn("DG{}/PD{}: taken as holding the group's data by the administrator", g.dg_id, pd_id);
  }
  if (rescue) {
    if (Status saved = change.commit(); !saved.ok()) return saved;
    return kick_after_change(svc, "PD" + std::to_string(pd_id) + "'s marker", "PhysicalDriveEdit: ");
  }
  if (!why.empty()) {
    logger()->warn("PhysicalDriveEdit: {}", why);
    return change.commit();
  }
  return take_back_failed_group(svc, g, current, change, "PhysicalDriveEdit: ");
}

// Reads one group id of a hot-spare list: the whole piece must be a number (decimal, "0x" hexadecimal or
// leading-0 octal) from 0 to INT32_MAX.
bool parse_spare_dg_id(const std::string& piece, int32_t& id) {
  if (piece.empty() || piece[0] == '-' || piece[0] == '+') return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(piece.c_str(), &end, 0);
  if (errno != 0 || end == piece.c_str() || *end != '\0' || v < 0 || v > INT32_MAX) return false;
  id = static_cast<int32_t>(v);
  return true;
}

// Hot-spare assignment: "none", "global", or group ids separated by commas and blanks. Every id must name a
// group of the service: a value that is not an id answers 3, an id without a group 5, and the drive's
// assignment stays as it was.
Status edit_hotspare(VorlaService& svc, int32_t pd_id, const PdPtr& pd, const std::string& val) {
  if (pd->state != vlapi::PDS_UNCONFIGURED_GOOD && pd->state != vlapi::PDS_HOTSPARE)
    return not_in_valid_state(pd_id, *pd);
  std::set<int32_t> dgs;
  if (val != "global" && val != "none") {
    std::vector<std::string> pieces;
    split_string(val, ", ", pieces);
    for (const auto& piece : pieces) {
      int32_t id = -1;
      if (!parse_spare_dg_id(piece, id)) {
        logger()->warn("Invalid DG ID for hotspare: {}", quote_input(piece));
        return {Code::INVALID_ARGUMENT, "Invalid DG ID for hotspare: " + quote_input(piece)};
      }
      if (!svc.dg_map.count(id)) {
        logger()->warn("Invalid DG ID for hotspare: {}", id);
        return {Code::NOT_FOUND, "DG" + std::to_string(id) + " not found"};
      }
      dgs.insert(id);
    }
  }
  HotspareManager& spares = hotspares(svc);
  ConfigChange change(svc, "PhysicalDriveEdit");
  std::set<int32_t> served;
  if (spares.dgs_of(pd->guid, served) == 0) {
    change.on_undo([&spares, pd, served] {
      spares.remove_spare(pd->guid);
      spares.add_spare(pd, served);
    });
  } else {
    change.on_undo([&spares, pd] { spares.remove_spare(pd->guid); });
  }
  spares.remove_spare(pd->guid);
  if (val == "global")
    spares.add_spare(pd, {kGlobalSpare});
  else if (val != "none")
    spares.add_spare(pd, dgs);
  spares.save_to_config();
  return change.commit();
}

Status edit_locating(VorlaService& svc, int32_t pd_id, const PdPtr& pd, const std::string& val) {
  ConfigChange change(svc, "PhysicalDriveEdit");
  change.on_undo([&svc, pd, flags = pd->flags] {
    pd->flags = flags;
    if (!svc.led_mgr) return;
    if (flags & vlapi::PDF_LOCATING)
      svc.led_mgr->locate_pd_led(pd->get_led_target());
    else
      svc.led_mgr->update_pd_led(pd->get_led_target());
  });
  if (val == "start") {
    logger()->info("PD{}: Start locating", pd_id);
    if (svc.led_mgr) svc.led_mgr->locate_pd_led(pd->get_led_target());
    pd->flags |= vlapi::PDF_LOCATING;
  } else if (val == "stop") {
    logger()->info("PD{}: Stop locating", pd_id);
    if (svc.led_mgr) svc.led_mgr->update_pd_led(pd->get_led_target());
    pd->flags &= ~uint32_t(vlapi::PDF_LOCATING);
  } else {
    return {Code::INVALID_ARGUMENT, "Unknown value: " + quote_input(val)};
  }
  record_pd(svc, *pd);
  return change.commit();
}

}  // namespace

grpc::Status VorlaApiService::PhysicalDriveCreate(grpc::ServerContext*, const vlapi::PhysicalDriveCreateRequest* req,
                                                  vlapi::PhysicalDriveCreateReply* reply) {
  // A client's request is always handled under the lock and with every check, whatever `replace` says.
  std::lock_guard<std::mutex> lock(svc_->service_mutex);
  const std::set<std::string> boot = get_boot_disk_ids();
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  if (grpc::Status text = check_pd_create_names(*req); !text.ok()) return text;
  if (grpc::Status ids = check_pd_create_ids(*svc_, *req); !ids.ok()) return ids;
  if (grpc::Status size = check_pd_restricted_size(*req); !size.ok()) return size;
  pd_create(*svc_, *req, false, boot, *reply);
  return grpc::Status::OK;
}

grpc::Status VorlaApiService::PhysicalDriveDelete(grpc::ServerContext*, const vlapi::PhysicalDriveDeleteRequest* req,
                                                  vlapi::PhysicalDriveDeleteReply* reply) {
  std::lock_guard<std::mutex> lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  if (grpc::Status many = refuse_long_list(req->pd_ids_size(), kMostPds, "PD delete", "DeletePD: "); !many.ok())
    return many;
  return pd_delete(*svc_, *req, *reply);
}

grpc::Status VorlaApiService::PhysicalDriveReplace(grpc::ServerContext*, const vlapi::PhysicalDriveReplaceRequest* req,
                                                   vlapi::PhysicalDriveReplaceReply*) {
  // The gate is read before the lock (its flags are atomic).
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  if (grpc::Status text = refuse_control_chars(rtrim(req->new_dev_id()), "New device", "PDReplace: "); !text.ok())
    return text;
  std::lock_guard<std::mutex> lock(svc_->service_mutex);
  return pd_replace(*svc_, *req);
}

grpc::Status VorlaApiService::PhysicalDriveEdit(grpc::ServerContext*, const vlapi::PhysicalDriveEditRequest* req,
                                                vlapi::PhysicalDriveEditReply*) {
  std::lock_guard<std::mutex> lock(svc_->service_mutex);
  logger()->debug("PhysicalDriveEdit: pd_id {} attr {} val {}", req->pd_id(), quote_input(req->attr()),
                  quote_input(req->val()));
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  if (grpc::Status text = refuse_control_chars(req->attr(), "Attribute", "PhysicalDriveEdit: "); !text.ok()) return text;
  if (grpc::Status text = refuse_control_chars(req->val(), "Value", "PhysicalDriveEdit: "); !text.ok()) return text;
  const PdPtr pd = drives_->find(req->pd_id());
  if (!pd) return {Code::NOT_FOUND, pd_not_found(req->pd_id())};
  if (req->attr() == "marker") {
    std::string marker = req->val();
    std::transform(marker.begin(), marker.end(), marker.begin(), [](unsigned char c) { return std::tolower(c); });
    if (marker == "forced_online") return force_member(*svc_, req->pd_id(), pd);
    return edit_marker(*svc_, req->pd_id(), pd, req->val());
  }
  if (req->attr() == "hotspare") return edit_hotspare(*svc_, req->pd_id(), pd, req->val());
  if (req->attr() == "locating") return edit_locating(*svc_, req->pd_id(), pd, req->val());
  return {Code::INVALID_ARGUMENT, "Unknown attribute: " + quote_input(req->attr())};
}

}  // namespace vorla
