// The service's calls into the drive model. Drives are restored, prepared for the GPU, torn down and
// SMART-checked here; the group and virtual-drive steps are in service_groups.cc.
#include "vorlaserver/core/service/service_drives.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include "vorlaapi.pb.h"
#include "vorlaserver/common/log.h"
#include "vorlaserver/core/config_check.h"
#include "vorlaserver/core/meta_copy.h"
#include "vorlaserver/core/task_group.h"
#include "vorlaserver/core/service/vorla_service.h"
#include "vorlaserver/core/service/cache_pairing.h"
#include "vorlaserver/drives/cc_manager.h"
#include "vorlaserver/drives/drive_group.h"
#include "vorlaserver/drives/hotplug.h"
#include "vorlaserver/drives/hotspare.h"
#include "vorlaserver/drives/physical_drive.h"
#include "vorlaserver/led/led_manager.h"
#include "vorlaserver/os/os_utils.h"

namespace vorla {

namespace detail {

namespace {

// A drive whose copy of this configuration must not be overwritten by the file.
struct CopyConflict {
  int32_t pd_id = -1;
  uint64_t copy_epoch = 0;
  VorlaConfig::CopyStanding standing = VorlaConfig::CopyStanding::kSame;
};

// Logs each conflict with the way back. kConfigRefusedByDrives when there is any, else 0.
[[nodiscard]] int refuse_on_conflicts(const VorlaConfig& config, std::vector<CopyConflict> conflicts) {
  // An empty list is the normal start: the function returns 0 and nothing is logged.
  if (conflicts.empty()) return 0;
  // The restore jobs append in the order they finish, so sorting by drive id gives the log the
  // same order on each start.
  std::sort(conflicts.begin(), conflicts.end(),
            [](const CopyConflict& a, const CopyConflict& b) { return a.pd_id < b.pd_id; });
  const std::string file = get_config_file_path();
  for (const auto& c : conflicts) {
    // The caller collects only kNewer and kDiffers, so the other branch stands for kDiffers: same
    // epoch, other content.
    if (c.standing == VorlaConfig::CopyStanding::kNewer) {
      logger()->error("PD{}: its config copy is newer than {} (epoch {} > {}); not starting, so that the older "
                      "file overwrites nothing",
                      c.pd_id, file, c.copy_epoch, config.file_epoch());
    } else {
      logger()->error("PD{}: its config copy of epoch {} differs from {} of the same epoch; the file is "
                      "damaged; not starting, so that it overwrites nothing",
                      c.pd_id, c.copy_epoch, file);
    }
  }
  logger()->error("Restore the configuration from the drives with 'vorlactl restore config --auto' (server "
                  "stopped), then start the server again");
  return kConfigRefusedByDrives;
}

}  // namespace

// Builds a live drive for each configured one in parallel jobs, then judges the results together.
// Any failed creation, conflicting config copy or group that does not fit its members ends the
// start with a nonzero code before the drive values are written back to the configuration. By then
// pd_map may already hold drives, so a nonzero return does not mean that the map is empty.
int restore_drives(VorlaService& s) {
  wire_drive_services(s);
  if (!s.config) return 0;
  TaskGroup tasks;
  std::mutex mu;
  std::vector<CopyConflict> conflicts;  // guarded by mu
  const auto& conf = s.config->proto();
  for (const auto& [id, stored] : conf.pd_map_v3()) {
    // A copy, because the key set on the next line must not enter the stored configuration; the
    // job then captures its own copy, which outlives this loop pass.
    vlapi::PhysicalDriveConfig pdc = stored;
    pdc.set_sed_key(s.config->get_sed_key(pdc.guid(), 0));
    // The job holds references to locals of this function, so wait_all must run before any return
    // below this point.
    tasks.add([&s, &mu, &conflicts, pdc] {
      s.service_mutex.assert_held();  // by the activation, which waits for the jobs (mu orders them)
      auto pd = VorlaPhysicalDrive::create(s.handle, s.dma, s.gpu, s.led_mgr, s.ipc, pdc);
      if (!pd) {
        logger()->error("Failed to initialize PD{}", pdc.pd_id());
        return -EIO;
      }
      // Creation above runs unlocked so that drives come up side by side; from here on the jobs
      // take turns, as they share the queue count, the conflict list and pd_map.
      std::lock_guard<std::mutex> lock(mu);
      // The service's queue count drops to the smallest one among the drives present: starting at
      // 16, drives with 8 and 12 leave 8. A missing drive must not pull it down.
      if (!pd->missing()) s.pd_queue_count = std::min(s.pd_queue_count, pd->nrq);
      const auto& c = s.config->proto();
      MetaCopyFinding found;
      (void)pd->check_metadata(c.config_epoch(), c.uuid_high(), c.uuid_low(), &found);
      std::string broken;
      if (found.copy && validate_config(*found.copy, broken) != 0) {
        // A copy the loader would refuse tells nothing about this configuration: the next save replaces it.
        logger()->warn("PD{}: its config copy of epoch {} is not valid ({}); it is not compared with {}",
                       pd->pd_id, found.copy->config_epoch(), broken, get_config_file_path());
      } else if (found.copy) {
        const auto standing = s.config->compare_with_file(*found.copy);
        if (standing == VorlaConfig::CopyStanding::kNewer || standing == VorlaConfig::CopyStanding::kDiffers)
          conflicts.push_back({pd->pd_id, found.copy->config_epoch(), standing});
      }
      if (pd->missing() && pd->pd_type == vlapi::PDT_NVME_PCI && (pd->flags & vlapi::PDF_USED)) {
        logger()->info("PD{} is missing during init, light missing LED", pd->pd_id);
        if (s.led_mgr) s.led_mgr->set_pd_led(pd->get_led_target(), vlapi::LP_FAILURE);
      }
      // Missing drives enter the map too, so code that walks it has to check missing() where it
      // needs a working drive.
      s.pd_map[pd->guid] = pd;
      return 0;
    });
  }
  // Past this point no job runs, so conflicts and pd_map are read without mu.
  int rc = tasks.wait_all();
  if (rc < 0) {
    logger()->error("Initialize failed: some PD got error: {}", rc);
    return rc;
  }
  if (int refused = refuse_on_conflicts(*s.config, std::move(conflicts)); refused != 0) return refused;
  // Each group must fit the members that are here: a group larger than they hold would take writes past
  // their ends.
  PresentDriveSectors present;
  // Drives that are missing or report no size are left out, so they are not passed on as members
  // of size 0.
  for (const auto& [guid, pd] : s.pd_map)
    if (!pd->missing() && pd->nr_sects > 0) present[guid] = pd->nr_sects;
  if (std::string reason; validate_config_on_drives(s.config->proto(), present, reason) != 0) {
    logger()->error("Invalid Vorla config file: {}: {}; not starting, so that it overwrites nothing",
                    get_config_file_path(), reason);
    logger()->error("Restore the configuration from the drives with 'vorlactl restore config --auto' (server "
                    "stopped), then start the server again");
    return kConfigDoesNotFitDrives;
  }
  // Runs after the last check, so a refused start leaves the configuration's drive entries as
  // loaded.
  for (const auto& [guid, pd] : s.pd_map) record_pd(s, *pd);
  return 0;
}

// Updates the configuration object and does not save it; storing the change is up to the caller.
void record_pd(VorlaService& s, const VorlaPhysicalDrive& pd) {
  if (!s.config) return;
  s.config->update_pd(pd_config_values(pd));
}

int acquire_cc_manager(VorlaService& s) {
  s.cc_mgr = CCManager::instance();
  if (!s.cc_mgr) return -EINVAL;
  // The callback keeps a reference to the service, so the service must outlive any progress
  // report.
  s.cc_mgr->set_progress_notifier([&s] { s.notify(ResourceKind::kCc); });
  return 0;
}

// Needs pd_map filled, so it belongs after restore_drives. A second call keeps the manager and
// loads into it again.
void load_hotspares(VorlaService& s) {
  if (!s.hotspare_mgr) s.hotspare_mgr = std::make_shared<HotspareManager>(s.config);
  s.hotspare_mgr->load_from_config(s.pd_map);
}

MetaCopyTargets meta_copy_targets(VorlaService& s) {
  MetaCopyTargets out;
  for (const auto& [guid, pd] : s.pd_map) out[guid] = pd->meta_target();
  return out;
}

// Works off the drives queued by marker edits and replacements. A drive that fails its reset shows
// up as missing() afterwards, which is how pd_replace learns of it after its kick.
void prepare_pending_drives(VorlaService& s, std::set<int>& changed) {
  TaskGroup tasks;
  std::mutex qp_mu;  // the descriptor table and the changed set are written by one job at a time
  for (const auto& pd : s.pending_prep_pds) {
    tasks.add([pd, &qp_mu, &changed] {
      (void)pd->disable();
      pd->setup_doorbell();
      (void)pd->reset();
      // Disabling, doorbell setup and reset run in parallel across drives; just the queue pair
      // step is serialized.
      std::lock_guard<std::mutex> lock(qp_mu);
      pd->reset_qps(changed);
      return 0;
    });
  }
  (void)tasks.wait_all();
  // A member whose reset failed has left (missing): its group's state changes now, not at the next kick.
  std::set<int32_t> lost_in;
  // The set folds losses together: two members lost from group 3 publish and record it once.
  // Drives outside a group have a negative dg_id and are skipped.
  for (const auto& pd : s.pending_prep_pds)
    if (pd->missing() && pd->dg_id >= 0) lost_in.insert(pd->dg_id);
  s.pending_prep_pds.clear();
  for (int32_t id : lost_in) {
    auto it = s.dg_map.find(id);
    if (it == s.dg_map.end() || !it->second) continue;
    VorlaDriveGroup& g = *it->second;
    // Publishing comes before the recording below, so the stored member and group values are those
    // after the loss.
    g.publish();
    for (const auto& m : g.members) record_pd(s, *m);
    if (s.config) s.config->update_dg(dg_config_values(g));
  }
  // Without a lost member nothing was recorded here, so there is nothing to save or announce.
  if (lost_in.empty()) return;
  (void)s.save_config();
  s.notify_all_kinds();
}

void teardown_pending_drives(VorlaService& s) {
  for (const auto& pd : s.pending_teardown_pds) pd->teardown_doorbell();
  s.pending_teardown_pds.clear();
}

void remove_stripe_caches(VorlaService& s) { remove_stripe_caches_at_shutdown(s); }
void save_cc_task(VorlaService& s) {
  if (s.cc_mgr) s.cc_mgr->save_task();
}

void hotplug_pd_event(VorlaService& s, uint32_t code, const std::string& nqn) { s.handle_pd_event(code, nqn); }
void hotplug_disk_removed(VorlaService& s, const std::string& path) { s.handle_disk_removed(path); }
void hotplug_nvme_subsys_added(VorlaService& s, const std::string& id) { s.handle_nvme_subsys_added(id); }
void hotplug_disk_added(VorlaService& s, const std::string& path) { s.handle_disk_added(path); }

}  // namespace detail

bool VorlaService::check_pd_smart() {
  // Runs on one worker cycle in 32 (0, 32, 64 and so on); on the others it reports no change
  // without asking a drive.
  if (worker_cycle % 32 != 0) return false;
  bool changed = false;
  // The |= does not short-circuit, so the remaining drives are still checked once one has reported
  // a change; an || here would skip them.
  for (const auto& [guid, pd] : pd_map) changed |= pd->check_smart();
  return changed;
}

}  // namespace vorla
