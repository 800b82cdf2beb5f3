// The snapshot of the second API: every drive, group and virtual drive and the consistency-check state,
// copied from the live objects under the service mutex.
#include <atomic>
#include <set>

#include "vorlaapiv2.pb.h"
#include "platform/mutex.h"
#include "vorlaserver/common/ipc_page.h"
#include "vorlaserver/core/enum_text.h"
#include "vorlaserver/core/service/vorla_service.h"
#include "vorlaserver/drives/cc_manager.h"
#include "vorlaserver/drives/drive_group.h"
#include "vorlaserver/drives/hotspare.h"
#include "vorlaserver/drives/physical_drive.h"
#include "vorlaserver/drives/virtual_drive.h"

namespace vorla {
namespace {

// Builds the reply in four steps, for drives, groups, virtual drives and consistency checks, each
// walking live objects and appending to the same message. Objects that carry only a group id are
// tied to the group's uuid through group_of, and an id without a live group yields a zero uuid or
// no entry. Values from the shared control page are read atomically and only while the service is
// activated; otherwise the reply keeps fallback values.
constexpr uint64_t kNoRebuildEnd = ~0ull;
constexpr uint8_t kSmartCriticalWarning = 0;  // byte of the SMART / health log page
constexpr uint8_t kSmartPercentageUsed = 5;

template <class T>
T read_page(const T& field) {
  // The atomic reference takes a non-const object, hence the cast; the field is only loaded.
  // Acquire order keeps later reads from moving ahead of this one.
  return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_acquire);
}

// Returns null for an id with no entry, including the -1 that stands for no group, so callers must
// test the result.
std::shared_ptr<VorlaDriveGroup> group_of(const VorlaService& s, int32_t dg_id) REQUIRES(s.service_mutex) {
  auto it = s.dg_map.find(dg_id);
  return it == s.dg_map.end() ? nullptr : it->second;
}

void add_attrs(const VorlaDriveGroup& g, vlapiv2::DriveGroup& out) {
  auto& a = *out.mutable_attrs();
  const std::string normal = rebuild_speed_name(vlapi::RBS_NORMAL);
  a["rebuild_speed"] = rebuild_speed_name(static_cast<vlapi::RebuildSpeed>(g.rebuild_speed));
  // Only the rebuild speed is taken from the group; these five are reported as normal for every
  // group.
  for (const char* key : {"init_speed", "cc_speed", "resync_speed", "copyback_speed", "transform_speed"}) a[key] = normal;
  a["auto_failover"] = "DISABLE";
  a["spdk_bdev"] = "DISABLE";
}

// The groups a spare serves, ascending: a global spare (-1) ends the walk; groups that no longer exist are
// skipped.
void add_spares(const VorlaService& s, const VorlaPhysicalDrive& pd, vlapiv2::PhysicalDrive& out)
    REQUIRES(s.service_mutex) {
  std::set<int32_t> dgs;
  if (!s.hotspare_mgr || s.hotspare_mgr->dgs_of(pd.guid, dgs) != 0) return;
  for (int32_t id : dgs) {
    // The set is sorted, so -1 comes before any real group id: {-1, 2, 5} sets the flag and adds
    // no uuids, while {2, 5} adds the uuids of groups 2 and 5.
    if (id == kGlobalSpare) {
      out.set_is_global_hotspare(true);
      return;
    }
    if (auto g = group_of(s, id)) out.add_hotspares(g->uuid);
  }
}

}  // namespace

void VorlaService::fill_managed_resources(vlapiv2::ManagedResourcesInfo& reply) {
  // Held across all four steps, so that a group named by a drive cannot vanish before the group
  // list is written; group_of also requires it.
  platform::MutexLock lock(service_mutex);
  fill_pd_resources(reply);
  fill_dg_resources(reply);
  fill_vd_resources(reply);
  fill_cc_resources(reply);
}

void VorlaService::fill_pd_resources(vlapiv2::ManagedResourcesInfo& reply) {
  // The control page exists only while activated (a failed activation releases its memory).
  int32_t work_dg = -1;
  if (activated && ipc != nullptr) work_dg = read_page(ipc->work_dg);
  // Stays 0 when work_dg is -1 or names a group that is not in the map. Both values are fetched
  // before the loop, so every drive in one reply reports the same pair.
  uint64_t work_dg_uuid = 0;
  if (auto g = group_of(*this, work_dg)) work_dg_uuid = g->uuid;

  for (const auto& [guid, pd] : pd_map) {
    auto g = group_of(*this, pd->dg_id);
    vlapiv2::PhysicalDrive& out = *reply.add_pds();
    out.set_uuid(pd->uuid);
    out.set_pd_id(pd->pd_id);
    out.set_dg_uuid(g ? g->uuid : 0);
    out.set_dg_id(pd->dg_id);
    out.set_guid(pd->guid);
    out.set_slot_id(pd->slot_id);
    out.set_state(static_cast<vlapi::PhysicalDriveState>(pd->state));
    out.set_type(static_cast<vlapi::PhysicalDriveType>(pd->pd_type));
    out.set_model(pd->model);
    out.set_sector_num(pd->nr_sects);
    out.set_numa_node(pd->numa_node());
    // Without a valid log page, wearout and critical warning are left at their message defaults.
    if (pd->smart.valid) {
      out.set_wearout(pd->smart.log[kSmartPercentageUsed]);
      out.set_critical_warning(pd->smart.log[kSmartCriticalWarning]);
    }
    out.set_rebuild_cur_pos(pd->rebuild_pos);
    // A drive that is not rebuilding, or has no live group, reports the all-ones value as its end,
    // so a reader must test for it before working out progress from the two positions.
    out.set_rebuild_end_pos(pd->state == vlapi::PDS_REBUILD && g ? g->sync_end_pos() : kNoRebuildEnd);
    // These two describe the group in the control page's work_dg, not necessarily the group this
    // drive belongs to.
    out.set_rebuilding_dg_id(work_dg);
    out.set_rebuilding_dg_uuid(work_dg_uuid);
    out.set_dg_state(g ? static_cast<vlapi::DriveGroupState>(g->state) : vlapi::DGS_UNKNOWN);
    out.set_dev_path(pd->devpath);
    out.set_is_locating((pd->flags & vlapi::PDF_LOCATING) != 0);
    add_spares(*this, *pd, out);
  }
}

void VorlaService::fill_dg_resources(vlapiv2::ManagedResourcesInfo& reply) {
  for (const auto& [id, g] : dg_map) {
    vlapiv2::DriveGroup& out = *reply.add_dgs();
    out.set_uuid(g->uuid);
    out.set_dg_id(g->dg_id);
    out.set_mode(static_cast<vlapi::DriveGroupMode>(g->mode));
    out.set_state(static_cast<vlapi::DriveGroupState>(g->state));
    out.set_block_num(g->block_num);
    out.set_free_block_num(g->free_block_num);
    out.set_used_block_num(g->used_block_num);
    // An empty slot adds 0 instead of being skipped, which keeps list positions equal to member
    // positions: members {A, null, C} give A's uuid, 0, C's uuid.
    for (const auto& pd : g->members) out.add_pd_uuids(pd ? pd->uuid : 0);
    out.set_vd_num(static_cast<int32_t>(g->vds.size()));
    add_attrs(*g, out);
    out.set_sync_cur_pos(g->sync_pos);
    out.set_sync_end_pos(g->sync_end_pos());
    // The group id indexes an array in the control page, so it is checked against 0 and
    // kIpcMaxGroups first; a group outside that range keeps the default for cc_running.
    if (activated && ipc != nullptr && g->dg_id >= 0 && g->dg_id < kIpcMaxGroups)
      out.set_cc_running(read_page(ipc->dg_active[g->dg_id].cc_policy) != 0);
    if (activated && cc_mgr) out.set_cc_error(cc_mgr->dg_has_error(static_cast<uint32_t>(g->dg_id)));
    // Both flags are constants in this reply, not read from the group.
    out.set_cur_vwc(true);
    out.set_saved_vwc(true);
  }
}

void VorlaService::fill_vd_resources(vlapiv2::ManagedResourcesInfo& reply) {
  // Virtual drives are reached through the group that holds them, so the group uuid below needs no
  // lookup that could fail.
  for (const auto& [dg_id, g] : dg_map) {
    for (const auto& [vd_id, vd] : g->vds) {
      vlapiv2::VirtualDrive& out = *reply.add_vds();
      out.set_uuid(vd->uuid);
      out.set_vd_id(vd->vd_id);
      out.set_dg_id(vd->dg_id);
      out.set_dg_uuid(g->uuid);
      out.set_block_num(vd->block_num);
      out.set_dev_path(vd->display_path());
      out.set_vd_state(static_cast<vlapi::DriveGroupState>(vd->state()));
    }
  }
}

void VorlaService::fill_cc_resources(vlapiv2::ManagedResourcesInfo& reply) {
  // Without a consistency-check manager (before activation, or after a failed one) the settings keep
  // their defaults and the one task entry is an idle task.
  vlapiv2::ConsistencyCheck& cc = *reply.mutable_cc_info();
  vlapiv2::ConsistencyCheckSetting& set = *cc.mutable_setting();
  // Indexing the protobuf map with 0 inserts a default entry, so the task is present in the reply
  // even when the next line returns.
  vlapiv2::ConsistencyCheckTaskInfo& info = (*cc.mutable_cur_tasks())[0];
  if (!activated || !cc_mgr) return;
  set.set_schedule_mode(cc_mgr->schedule_mode());
  set.set_schedule_base_epoch(cc_mgr->base_epoch());
  set.set_next_schedule_epoch(cc_mgr->next_schedule_epoch());
  set.set_cc_policy(cc_mgr->policy());
  for (uint32_t id : cc_mgr->excluded_dgs()) {
    set.add_excluded_dg_ids(id);
    // The id is always listed but the uuid only if the group exists, so the two lists can differ
    // in length: ids {1, 4} with no group 4 give two ids and one uuid. They must not be paired by
    // index.
    if (auto g = group_of(*this, static_cast<int32_t>(id))) set.add_excluded_dg_uuids(g->uuid);
  }
  // Held in a local, so the summary fields and the sub-tasks below come from a single call to the
  // manager.
  const vlapi::CCTask task = cc_mgr->task();
  info.set_running(task.running());
  info.set_policy(task.policy());
  info.set_started_epoch(task.started_epoch());
  info.set_end_epoch(task.end_epoch());
  info.set_cur_idx(static_cast<int32_t>(task.cur_idx()));
  for (const vlapi::CCSubTask& st : task.sub_tasks()) {
    auto g = group_of(*this, static_cast<int32_t>(st.dg_id()));
    // A sub-task whose group no longer exists is left out whole, unlike an excluded id, so the
    // reply may hold fewer sub-tasks than the manager's task.
    if (!g) continue;
    vlapiv2::ConsistencyCheckSubTask& out = *info.add_sub_tasks();
    out.set_dg_id(st.dg_id());
    out.set_dg_uuid(g->uuid);
    out.set_cur_pos(st.cur_pos());
    out.set_end_pos(st.end_pos());
    out.set_started_epoch(st.started_epoch());
    out.set_end_epoch(st.end_epoch());
    out.set_aborted(st.aborted());
    out.set_nr_cc_errors(st.nr_cc_errors());
  }
}

}  // namespace vorla
