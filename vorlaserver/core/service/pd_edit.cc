// Drive edits: the administrator's markers (offline, online, bad, good, and forced_online for a member of a
// failed group), the hot-spare assignment and the locate LED.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "vorlaserver/common/log.h"
#include "vorlaserver/core/config_store.h"
#include "vorlaserver/core/enum_text.h"
#include "vorlaserver/core/str_util.h"
#include "vorlaserver/core/service/config_change.h"
#include "vorlaserver/core/service/group_ops.h"
#include "vorlaserver/core/service/pd_ops.h"
#include "vorlaserver/core/service/vorla_service.h"
#include "vorlaserver/drives/drive_group.h"
#include "vorlaserver/drives/hotspare.h"
#include "vorlaserver/drives/physical_drive.h"
#include "vorlaserver/led/led_manager.h"

namespace vorla {

namespace {

using R = OpResult;
using PdPtr = std::shared_ptr<VorlaPhysicalDrive>;

void record_pd(VorlaService& svc, const VorlaPhysicalDrive& pd) {
  svc.config->update_pd(pd_config_values(pd));
}

OpOutcome not_in_valid_state(int32_t pd_id, const VorlaPhysicalDrive& pd) {
  return {R::kRefused, "PD" + std::to_string(pd_id) + " not in valid state: " + pd.state_name()};
}

// Administrator markers: offline/online/bad/good. A member that becomes usable again is reset and queued
// for the gpu thread's preparation; one that stops being usable has its doorbells torn down.
OpOutcome edit_marker(VorlaService& svc, int32_t pd_id, const PdPtr& pd, const std::string& val)
    REQUIRES(svc.service_mutex) {
  const vlapi::PhysicalDriveMarker marker = parse_pd_marker(val);
  if (marker == vlapi::PDM_UNKNOWN) return {R::kInvalid, "Unknown marker"};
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
    return saved_op(change);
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
  if (OpOutcome saved = saved_op(change); !saved.ok()) return saved;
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
  OpOutcome kicked = kick_for_change(svc, "PD" + std::to_string(pd_id) + "'s marker", "PhysicalDriveEdit: ");
  // The marker is stored, but a drive that failed its reset serves nothing: the call says so.
  if (reset != 0) {
    const std::string why = "PD" + std::to_string(pd_id) + ": the marker is stored, but the drive failed its reset (" +
                            std::to_string(reset) + ") and is " + pd->state_name();
    logger()->error("PhysicalDriveEdit: {}", why);
    return {R::kUnavailable, why};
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
OpOutcome force_member(VorlaService& svc, int32_t pd_id, const PdPtr& pd) REQUIRES(svc.service_mutex) {
  auto it = pd->dg_id < 0 ? svc.dg_map.end() : svc.dg_map.find(pd->dg_id);
  if (it == svc.dg_map.end() || !it->second) return not_in_valid_state(pd_id, *pd);
  VorlaDriveGroup& g = *it->second;
  if (!(g.flags & vlapi::DGF_INCONSISTENT))
    return {R::kRefused,
            "PD" + std::to_string(pd_id) + ": DG" + std::to_string(g.dg_id) + " is not in failed state"};
  if (pd->state != vlapi::PDS_REBUILD) return not_in_valid_state(pd_id, *pd);
  const bool rescue = g.flags & vlapi::DGF_RESCUE;
  const bool marked = pd->rebuild_pos == kRebuildDone;
  std::vector<PdPtr> current = current_members(g);
  if (!marked) current.push_back(pd);
  const std::string why = rescue ? "" : stays_failed(g, current);
  if (marked && (rescue || !why.empty()))
    return {R::kRefused,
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
    if (OpOutcome saved = saved_op(change); !saved.ok()) return saved;
    return kick_for_change(svc, "PD" + std::to_string(pd_id) + "'s marker", "PhysicalDriveEdit: ");
  }
  if (!why.empty()) {
    logger()->warn("PhysicalDriveEdit: {}", why);
    return saved_op(change);
  }
  return take_back_group(svc, g, current, change, "PhysicalDriveEdit: ");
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
OpOutcome edit_hotspare(VorlaService& svc, int32_t pd_id, const PdPtr& pd, const std::string& val)
    REQUIRES(svc.service_mutex) {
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
        return {R::kInvalid, "Invalid DG ID for hotspare: " + quote_input(piece)};
      }
      if (!svc.dg_map.count(id)) {
        logger()->warn("Invalid DG ID for hotspare: {}", id);
        return {R::kNotFound, "DG" + std::to_string(id) + " not found"};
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
  return saved_op(change);
}

OpOutcome edit_locating(VorlaService& svc, int32_t pd_id, const PdPtr& pd, const std::string& val)
    REQUIRES(svc.service_mutex) {
  ConfigChange change(svc, "PhysicalDriveEdit");
  change.on_undo([&svc, pd, flags = pd->flags] {
    svc.service_mutex.assert_held();  // the commit runs the undo steps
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
    return {R::kInvalid, "Unknown value: " + quote_input(val)};
  }
  record_pd(svc, *pd);
  return saved_op(change);
}

}  // namespace

OpOutcome pd_edit(VorlaService& svc, int32_t id, const PdPtr& pd, const std::string& attr, const std::string& val) {
  if (attr == "marker") {
    std::string marker = val;
    std::transform(marker.begin(), marker.end(), marker.begin(), [](unsigned char c) { return std::tolower(c); });
    if (marker == "forced_online") return force_member(svc, id, pd);
    return edit_marker(svc, id, pd, val);
  }
  if (attr == "hotspare") return edit_hotspare(svc, id, pd, val);
  if (attr == "locating") return edit_locating(svc, id, pd, val);
  return {R::kInvalid, "Unknown attribute: " + quote_input(attr)};
}

}  // namespace vorla
