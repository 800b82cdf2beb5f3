// The service's calls into the drive model. The drive, group and virtual-drive classes are not part of the
// server yet: until they are, activation restores no drive or group (a configuration that holds some is
// kept as it is and reported once), and the gpu thread, the kick and the deactivation have nothing to
// publish, prepare or stop. The worker's drive checks report no change.
#include "vorlaserver/core/service_drives.h"

#include "vorlaapi.pb.h"
#include "vorlaserver/common/log.h"
#include "vorlaserver/core/meta_copy.h"
#include "vorlaserver/core/vorla_service.h"

namespace vorla {

namespace detail {

int restore_drives(VorlaService& s) {
  if (s.config && !s.config->proto().pd_map_v3().empty()) {
    logger()->warn("Drive model not available: {} configured drive(s) not restored",
                   s.config->proto().pd_map_v3().size());
  }
  return 0;
}

int restore_groups(VorlaService& s) {
  if (s.config && !s.config->proto().dg_map().empty()) {
    logger()->warn("Drive model not available: {} configured drive group(s) not restored",
                   s.config->proto().dg_map().size());
  }
  return 0;
}

void restore_cache_pairs(VorlaService&) {}
int acquire_cc_manager(VorlaService&) { return 0; }
void apply_led_config(VorlaService&) {}
void load_hotspares(VorlaService&) {}

MetaCopyTargets meta_copy_targets(VorlaService&) { return {}; }

void publish_groups(VorlaService&) {}
void reset_new_groups(VorlaService&, const std::vector<int32_t>&, std::set<int>&) {}
void prepare_pending_drives(VorlaService& s, std::set<int>&) { s.pending_prep_pds.clear(); }
void teardown_pending_drives(VorlaService& s) { s.pending_teardown_pds.clear(); }

void flush_groups_vwc(VorlaService&) {}
void align_virtual_drives(VorlaService&) {}

bool any_vd_busy(VorlaService&) { return false; }
void offline_virtual_drives(VorlaService&) {}
void remove_stripe_caches(VorlaService&) {}
void stop_groups_in_miniport(VorlaService&) {}
void mark_groups_clean(VorlaService&) {}
void save_cc_task(VorlaService&) {}

void hotplug_pd_event(VorlaService&, uint32_t, const std::string&) {}
void hotplug_disk_removed(VorlaService&, const std::string&) {}
void hotplug_nvme_subsys_added(VorlaService&, const std::string&) {}
void hotplug_disk_added(VorlaService&, const std::string&) {}

}  // namespace detail

bool VorlaService::check_gpu_pd_failures() { return false; }
bool VorlaService::update_progress() { return false; }
bool VorlaService::check_pd_smart() { return false; }
bool VorlaService::check_cc() { return false; }

}  // namespace vorla
