// The service's calls into the drive model (drives, groups, virtual drives), the consistency-check
// manager, the LED manager and the hot-spare registry, gathered in one place. Each function is the one
// step of activation, the gpu thread, the kick or the deactivation that its name gives, and requires
// service_mutex held (on the gpu thread, by a kicker on its behalf); the hot-plug ones take it.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "vorlaserver/core/config_store.h"
#include "vorlaserver/core/service/vorla_service.h"

namespace vorla {
class VorlaPhysicalDrive;
}

namespace vorla::detail {

// Activation: re-creates the configured drives in parallel and records them in the store (0, or the last
// negative task result); re-creates and starts the configured groups and their virtual drives (0, -5 for
// a missing member, or a group's start result); links the stripe-cache pairs.
[[nodiscard]] int restore_drives(VorlaService& s) REQUIRES(s.service_mutex);
[[nodiscard]] int restore_groups(VorlaService& s) REQUIRES(s.service_mutex);
void restore_cache_pairs(VorlaService& s) REQUIRES(s.service_mutex);
// Records the drive's live values in the configuration store (no save).
void record_pd(VorlaService& s, const VorlaPhysicalDrive& pd) REQUIRES(s.service_mutex);

// Activation: the consistency-check manager (0 or -22), the LED configuration, the hot-spare registry.
[[nodiscard]] int acquire_cc_manager(VorlaService& s) REQUIRES(s.service_mutex);
void apply_led_config(VorlaService& s) REQUIRES(s.service_mutex);
void load_hotspares(VorlaService& s) REQUIRES(s.service_mutex);

// The on-drive copy targets of every drive of pd_map, for VorlaConfig::save.
MetaCopyTargets meta_copy_targets(VorlaService& s) REQUIRES(s.service_mutex);

// gpu thread, between taking a request and the launch: publish every group and record it in the store;
// reset the new groups in the miniport and build their queue pairs (a group whose reset the miniport
// refuses keeps its rings and queue pairs untouched; 0, or the first error, logged); prepare the pending drives (in
// parallel; a group that lost a member whose reset failed is recomputed, published, recorded with its
// members and saved, and the four kinds announced); after the engine run: tear down the doorbells of the
// pending drives.
void publish_groups(VorlaService& s) REQUIRES(s.service_mutex);
// All of the above for the request `req`, in order, and then the published records made the ones the
// kernels run on (dg_active), so that they see the groups as the preparation left them.
void prepare_launch(VorlaService& s, uint64_t req, std::set<int>& changed) REQUIRES(s.service_mutex);
[[nodiscard]] int reset_new_groups(VorlaService& s, const std::vector<int32_t>& dg_ids, std::set<int>& changed)
    REQUIRES(s.service_mutex);
void prepare_pending_drives(VorlaService& s, std::set<int>& changed) REQUIRES(s.service_mutex);
void teardown_pending_drives(VorlaService& s) REQUIRES(s.service_mutex);

// Kick, after the acknowledgement: flush the members' volatile write caches; (restart only) start, resume
// or stop the virtual drives by their group's state, and add the stripe caches of started pairs.
void flush_groups_vwc(VorlaService& s) REQUIRES(s.service_mutex);
void align_virtual_drives(VorlaService& s) REQUIRES(s.service_mutex);

// Stop guard: true (after logging "DG{}/VD{} busy; Abort shutdown!") when the miniport reports a virtual
// drive in use.
bool any_vd_busy(VorlaService& s) REQUIRES(s.service_mutex);
// Deactivation steps: virtual disks offline; stripe caches removed; the started virtual drives removed from
// the miniport while the kernels still run, so that the write-back the host was already told is written
// reaches the members first (the ids of groups where a removal failed); the groups (and any virtual drive
// still there) removed from the miniport; the groups marked clean, unless inconsistent or in unclean, and
// recorded; the consistency-check task saved.
void offline_virtual_drives(VorlaService& s) REQUIRES(s.service_mutex);
void remove_stripe_caches(VorlaService& s) REQUIRES(s.service_mutex);
std::set<int32_t> stop_virtual_drives(VorlaService& s) REQUIRES(s.service_mutex);
void stop_groups_in_miniport(VorlaService& s) REQUIRES(s.service_mutex);
void mark_groups_clean(VorlaService& s, const std::set<int32_t>& unclean) REQUIRES(s.service_mutex);
void save_cc_task(VorlaService& s) REQUIRES(s.service_mutex);

// Hot-plug: the outside driver's event (code, NQN), a disk that left, the identity (NQN or WWID) of an
// arriving disk, an arriving disk's path. Each takes service_mutex itself.
void hotplug_pd_event(VorlaService& s, uint32_t code, const std::string& nqn) EXCLUDES(s.service_mutex);
void hotplug_disk_removed(VorlaService& s, const std::string& path) EXCLUDES(s.service_mutex);
void hotplug_nvme_subsys_added(VorlaService& s, const std::string& id) EXCLUDES(s.service_mutex);
void hotplug_disk_added(VorlaService& s, const std::string& path) EXCLUDES(s.service_mutex);

}  // namespace vorla::detail
