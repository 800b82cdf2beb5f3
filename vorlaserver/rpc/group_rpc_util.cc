// Helpers shared by the drive-group and virtual-drive handlers.
#include "vorlaserver/rpc/group_rpc_util.h"

#include <algorithm>
#include <atomic>

#include "vorlaapi.pb.h"
#include "vorlaserver/common/ipc_page.h"
#include "vorlaserver/common/log.h"
#include "vorlaserver/core/config_store.h"
#include "vorlaserver/core/service/vorla_service.h"
#include "vorlaserver/drives/drive_group.h"
#include "vorlaserver/drives/physical_drive.h"
#include "vorlaserver/drives/virtual_drive.h"
#include "vorlaserver/os/disk_volume.h"
#include "vorlaserver/rpc/config_change.h"

namespace vorla {

grpc::Status refuse(grpc::StatusCode code, const std::string& message, const char* prefix, LogLevel level) {
  if (level == LogLevel::kWarn) logger()->warn("{}{}", prefix, message);
  if (level == LogLevel::kError) logger()->error("{}{}", prefix, message);
  return {code, message};
}

grpc::Status refuse_unstored_names(const std::string& name, const std::string& description, const char* what,
                                   const char* prefix) {
  if (name.empty() && description.empty()) return grpc::Status::OK;
  return refuse(grpc::StatusCode::INVALID_ARGUMENT,
                std::string(what) + " names and descriptions are not stored; leave name and description empty",
                prefix, LogLevel::kWarn);
}

grpc::Status kick_after_change(VorlaService& svc, const std::string& what, const char* prefix) {
  const int rc = svc.kick_gpu_thread(false);
  if (rc == 0) return grpc::Status::OK;
  return refuse(grpc::StatusCode::UNAVAILABLE,
                what + " is stored, but the GPU has not taken it up (" + std::to_string(rc) + ")", prefix,
                LogLevel::kError);
}

namespace {

using PdPtr = std::shared_ptr<VorlaPhysicalDrive>;

std::string pd_names(const std::vector<PdPtr>& pds) {
  std::string names;
  for (size_t i = 0; i < pds.size(); ++i)
    names += (i == 0 ? "PD" : i + 1 == pds.size() ? " and PD" : ", PD") + std::to_string(pds[i]->pd_id);
  return names;
}

}  // namespace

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

grpc::Status take_back_failed_group(VorlaService& svc, VorlaDriveGroup& g, const std::vector<PdPtr>& current,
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
  if (grpc::Status saved = change.commit(); !saved.ok()) return saved;
  if (rescue) {
    logger()->info("DG{}: rescue mode ended", g.dg_id);
    for (const auto& [vd_id, vd] : g.vds) {
      const std::string path = vd->dev_path();
      if (path.empty() || path == "N/A") continue;
      if (os_disk_set_readonly(path, false) != 0)
        logger()->warn("Failed to set readonly {} of DG{}/VD{}", 0, g.dg_id, vd_id);
    }
  }
  return kick_after_change(svc, "DG" + std::to_string(g.dg_id) + " taken online", prefix);
}

int32_t group_at_work(const VorlaService& svc) {
  if (!svc.ipc) return -1;
  // Written by the kernels while they run: read it once, whole.
  int16_t w = std::atomic_ref<int16_t>(svc.ipc->work_dg).load(std::memory_order_relaxed);
  return static_cast<int32_t>(w);
}

}  // namespace vorla
