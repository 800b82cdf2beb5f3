// The worker thread's hot-spare step: failed members of degraded groups are swapped for fitting spares.
#include "vorlaapi.pb.h"
#include "vorlaserver/common/log.h"
#include "vorlaserver/core/enum_text.h"
#include "vorlaserver/core/service/service_drives.h"
#include "vorlaserver/core/service/vorla_service.h"
#include "vorlaserver/drives/drive_group.h"
#include "vorlaserver/drives/hotspare.h"
#include "vorlaserver/drives/physical_drive.h"

namespace vorla {

// Each group in one of three degraded or recovering states gets a fresh candidate set from the
// spare manager, and its inactive members are matched with those guids one by one until either
// runs out. After a swap the spare is queued for preparation and the old member for teardown, the
// registry and configuration are updated and saved, and only then are listeners notified. The
// result is true once at least one swap succeeded.
bool VorlaService::replace_failed_pds() {
  if (!hotspare_mgr) return false;
  bool replaced = false;
  for (const auto& [dg_id, dg] : dg_map) {
    if (!dg) continue;
    if (dg->state != vlapi::DGS_DEGRADED && dg->state != vlapi::DGS_PARTIALLY_DEGRADED &&
        dg->state != vlapi::DGS_RECOVERY)
      continue;
    std::set<std::string> candidates;
    if (hotspare_mgr->find_candidates(dg_id, dg->pd_sectors(), candidates) < 0) continue;
    // replace_pd edits the member list: walk a copy of it.
    const auto members = dg->members;
    for (const auto& m : members) {
      if (candidates.empty()) break;
      if (!m || pd_state_is_active(vlapi::PhysicalDriveState(m->state))) continue;
      const std::string guid = *candidates.begin();
      auto found = pd_map.find(guid);
      if (found == pd_map.end() || !found->second) {
        candidates.erase(guid);
        continue;
      }
      auto spare = found->second;
      logger()->info("DG{}: replace failed PD{} with PD{}", dg_id, m->pd_id, spare->pd_id);
      if (dg->replace_pd(m, spare) < 0) {
        logger()->error("Failed to replace PD {} with PD{}", m->pd_id, spare->pd_id);
        continue;
      }
      pending_prep_pds.push_back(spare);
      pending_teardown_pds.push_back(m);
      // The candidate set belongs to this group alone, so the spare must also leave the registry,
      // which outlives the walk and serves later groups.
      hotspare_mgr->remove_spare(guid);
      hotspare_mgr->save_to_config();
      detail::record_pd(*this, *m);
      if (config) config->update_dg(dg_config_values(*dg));
      (void)save_config();
      notify_all_kinds();
      // Candidates were fetched once before the loop; without this the next failed member would
      // pick the same guid.
      candidates.erase(guid);
      replaced = true;
    }
  }
  return replaced;
}

}  // namespace vorla
