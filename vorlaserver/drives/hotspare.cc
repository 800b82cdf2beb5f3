/*
 * Keeps hot-spare assignments in three maps that must agree: drives by guid, groups by guid, and
 * guids by group. Loading or adding a spare fills all three, then sets the drive's flag before
 * recomputing its state. Removal goes through unmark, which clears the two guid-keyed maps and
 * leaves the group-keyed one to its caller. Candidate lookup starts from the group-keyed map,
 * which is also what save_to_config hands to the configuration, as a separate step after any
 * change.
 */
#include "vorlaserver/drives/hotspare.h"

#include <errno.h>

#include "vorlaapi.pb.h"
#include "vorlaserver/common/log.h"
#include "vorlaserver/core/config_store.h"
#include "vorlaserver/core/enum_text.h"
#include "vorlaserver/drives/physical_drive.h"

namespace vorla {

HotspareManager::HotspareManager(std::shared_ptr<VorlaConfig> config) : config_(std::move(config)) {}

std::shared_ptr<VorlaConfig> HotspareManager::config() { return config_ ? config_ : VorlaConfig::load(); }

void HotspareManager::load_from_config(const std::map<std::string, std::shared_ptr<VorlaPhysicalDrive>>& pds) {
  auto conf = config();
  if (!conf) return;
  for (const auto& [dg_id, list] : conf->proto().hotspares()) {
    // Creates the group's entry even when every guid below is skipped, so the group still appears,
    // with an empty list, in a later save.
    auto& set = dg_spares_[dg_id];
    for (const auto& guid : list.pd_guids()) {
      auto it = pds.find(guid);
      if (it == pds.end() || !it->second) continue;
      logger()->debug("hotpare for dg {}: {}", dg_id, guid);
      set.insert(guid);
      spare_dgs_[guid].insert(dg_id);
      spares_[guid] = it->second;
    }
  }
  for (auto& [guid, d] : spares_) {
    d->flags |= vlapi::PDF_HOTSPARE;
    d->update_state(VorlaPhysicalDrive::kRecompute);
  }
}

void HotspareManager::add_spare(const std::shared_ptr<VorlaPhysicalDrive>& d, const std::set<int32_t>& dgs) {
  spare_dgs_[d->guid].insert(dgs.begin(), dgs.end());
  for (int32_t x : dgs) dg_spares_[x].insert(d->guid);
  spares_[d->guid] = d;
  d->flags |= vlapi::PDF_HOTSPARE;
  d->update_state(VorlaPhysicalDrive::kRecompute);
}

// Leaves dg_spares_ alone because remove_dg calls this while iterating one of its sets; erasing
// the guid there would invalidate the loop and the reference passed in.
void HotspareManager::unmark(const std::string& guid) {
  auto it = spares_.find(guid);
  if (it == spares_.end()) return;
  if (it->second) {
    it->second->flags &= ~uint32_t(vlapi::PDF_HOTSPARE);
    it->second->update_state(VorlaPhysicalDrive::kRecompute);
  }
  spares_.erase(it);
  spare_dgs_.erase(guid);
}

void HotspareManager::remove_spare(const std::string& guid) {
  if (!spares_.count(guid)) return;
  // An emptied set stays in the map: it is saved as an empty list, and find_candidates treats it
  // like no entry.
  for (int32_t x : spare_dgs_[guid]) dg_spares_[x].erase(guid);
  unmark(guid);
}

void HotspareManager::remove_dg(int32_t dg_id) {
  auto it = dg_spares_.find(dg_id);
  if (it == dg_spares_.end()) return;
  for (const auto& guid : it->second) {
    auto& served = spare_dgs_[guid];
    served.erase(dg_id);
    if (served.empty()) unmark(guid);
  }
  dg_spares_.erase(it);
}

int HotspareManager::dgs_of(const std::string& guid, std::set<int32_t>& out) const {
  auto it = spare_dgs_.find(guid);
  if (it == spare_dgs_.end()) return -ENOENT;
  out = it->second;
  return 0;
}

int HotspareManager::find_candidates(int32_t dg_id, uint64_t sectors, std::set<std::string>& out) const {
  auto it = dg_spares_.find(dg_id);
  // With lists {2: {a}, -1: {x}}, group 2 is offered only a, even if a proves unfit and the result
  // is -ENOENT. With {2: {}, -1: {x}} it is offered x.
  const int32_t key = it != dg_spares_.end() && !it->second.empty() ? dg_id : kGlobalSpare;
  it = dg_spares_.find(key);
  if (it == dg_spares_.end()) return -ENOENT;
  // The return above leaves out untouched; from here its old content is gone even when nothing
  // fits.
  out.clear();
  for (const auto& guid : it->second) {
    auto s = spares_.find(guid);
    if (s == spares_.end() || !s->second) continue;
    const auto& d = *s->second;
    logger()->debug("hotspare {}: state {} sects {} required {}", guid,
                    pd_state_name(vlapi::PhysicalDriveState(d.state)), d.nr_sects, sectors);
    if (d.state == vlapi::PDS_HOTSPARE && d.nr_sects >= sectors) out.insert(guid);
  }
  return out.empty() ? -ENOENT : 0;
}

void HotspareManager::save_to_config() {
  if (auto conf = config()) conf->set_spare_lists(dg_spares_);
}

}  // namespace vorla
