// Physical-drive queries: the filtered list, the id list and the detailed description of one drive. They
// read the live drives (in GUID order, the drive map's order), their groups, the control page's group at
// work, the spare registry and the drive's last SMART log; they change nothing.
#include <cstring>

#include "platform/mutex.h"
#include "vorlaserver/core/service/vorla_service.h"
#include "vorlaserver/drives/drive_group.h"
#include "vorlaserver/drives/drive_service.h"
#include "vorlaserver/drives/group_service.h"
#include "vorlaserver/drives/hotspare.h"
#include "vorlaserver/drives/physical_drive.h"
#include "vorlaserver/rpc/api_service.h"
#include "vorlaserver/rpc/group_rpc_util.h"
#include "vorlaserver/rpc/rpc_util.h"

namespace vorla {

namespace {

// The values a drive takes from its group; the defaults when its group is not in the map.
struct GroupView {
  vlapi::DriveGroupState state = vlapi::DGS_UNKNOWN;
  uint64_t sync_cur = ~0ull;
  uint64_t sync_end = ~0ull;
  uint64_t rebuild_end = ~0ull;
};

GroupView group_view(GroupService& groups, const VorlaPhysicalDrive& pd) {
  GroupView v;
  const auto g = groups.find(pd.dg_id);
  if (!g) return v;
  v.state = static_cast<vlapi::DriveGroupState>(g->state);
  v.sync_cur = g->sync_pos;
  v.sync_end = g->sync_end_pos();
  v.rebuild_end = g->pd_sectors();
  return v;
}

// The fields the abstract and the description share.
template <typename Out>
void fill_common(const VorlaService& svc, GroupService& groups, const VorlaPhysicalDrive& pd, Out* out)
    REQUIRES(svc.service_mutex) {
  const GroupView g = group_view(groups, pd);
  out->set_slot_id(pd.slot_id);
  out->set_pd_id(pd.pd_id);
  out->set_dg_id(pd.dg_id);
  out->set_guid(pd.guid);
  out->set_model(pd.model);
  out->set_sector_num(pd.nr_sects);
  out->set_state(static_cast<vlapi::PhysicalDriveState>(pd.state));
  out->set_rebuild_cur_pos(pd.rebuild_pos);
  out->set_rebuilding_dg_id(group_at_work(svc));
  out->set_dg_state(g.state);
  out->set_sync_cur_pos(g.sync_cur);
  out->set_sync_end_pos(g.sync_end);
  out->set_devpath(pd.devpath);
  out->set_rebuild_end_pos(g.rebuild_end);
  out->set_serial(pd.serial);
  out->set_numa_node(pd.numa_node());
  out->set_uuid(pd.uuid);
}

template <typename T>
T le(const uint8_t* log, size_t offset) {
  T v{};
  std::memcpy(&v, log + offset, sizeof v);  // the log is little-endian, like the host
  return v;
}

// The NVMe SMART / Health Information page (log 02h) as the reply shows it; zeros without a snapshot.
void fill_smart(const SmartSnapshot& s, vlapi::NVMeSMARTLog* out) {
  if (!s.valid) return;
  const uint8_t* log = s.log;
  out->set_critical_warning(log[0]);
  out->set_temperature(static_cast<uint16_t>(s.temperature));
  out->set_available_spare(log[3]);
  out->set_spare_thresh(log[4]);
  out->set_percent_used(log[5]);
  out->set_endurance_group_critical_warning_summary(log[6]);
  // Ten 128-bit counters from byte 32, each a low half then a high half. Called one by one: the sanitized
  // build (GCC 12, ASan with UBSan) corrupted the loop index of a table of member-function pointers here.
  const auto half = [log](size_t counter, size_t high) { return le<uint64_t>(log, 32 + 16 * counter + 8 * high); };
  out->set_data_units_read_low(half(0, 0));
  out->set_data_units_read_high(half(0, 1));
  out->set_data_units_written_low(half(1, 0));
  out->set_data_units_written_high(half(1, 1));
  out->set_host_reads_low(half(2, 0));
  out->set_host_reads_high(half(2, 1));
  out->set_host_writes_low(half(3, 0));
  out->set_host_writes_high(half(3, 1));
  out->set_controller_busy_time_low(half(4, 0));
  out->set_controller_busy_time_high(half(4, 1));
  out->set_power_cycles_low(half(5, 0));
  out->set_power_cycles_high(half(5, 1));
  out->set_power_on_hours_low(half(6, 0));
  out->set_power_on_hours_high(half(6, 1));
  out->set_unsafe_shutdown_low(half(7, 0));
  out->set_unsafe_shutdown_high(half(7, 1));
  out->set_media_errors_low(half(8, 0));
  out->set_media_errors_high(half(8, 1));
  out->set_number_of_error_log_entries_low(half(9, 0));
  out->set_number_of_error_log_entries_high(half(9, 1));
  out->set_warning_composite_temperature_time(le<uint32_t>(log, 192));
  out->set_critical_composite_temperature_time(le<uint32_t>(log, 196));
  out->set_thermal_temperature_1_transition_count(le<uint32_t>(log, 216));
  out->set_thermal_temperature_2_transition_count(le<uint32_t>(log, 220));
  out->set_thermal_temperature_1_total_time(le<uint32_t>(log, 224));
  out->set_thermal_temperature_2_total_time(le<uint32_t>(log, 228));
}

// "0, 2", "global, 3" or the empty text: the groups a spare serves, ascending, -1 written "global".
std::string spare_text(VorlaService& svc, const std::string& guid) REQUIRES(svc.service_mutex) {
  std::set<int32_t> dgs;
  if (hotspares(svc).dgs_of(guid, dgs) != 0) return {};
  std::string out;
  for (int32_t dg : dgs) {
    if (!out.empty()) out += ", ";
    out += dg == kGlobalSpare ? "global" : std::to_string(dg);
  }
  return out;
}

}  // namespace

grpc::Status VorlaApiService::PhysicalDriveList(grpc::ServerContext*, const vlapi::PhysicalDriveListRequest* req,
                                                vlapi::PhysicalDriveListReply* reply) {
  platform::MutexLock lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  if (!req->all() && !req->free() && !groups_->find(req->dg_id()))
    return {grpc::StatusCode::NOT_FOUND, dg_not_found(req->dg_id())};
  for (const auto& pd : drives_->all()) {
    if (!req->all() && !(req->free() && pd->dg_id < 0) && pd->dg_id != req->dg_id()) continue;
    auto* out = reply->add_physical_drives();
    fill_common(*svc_, *groups_, *pd, out);
    out->set_is_locating((pd->flags & vlapi::PDF_LOCATING) != 0);
  }
  return grpc::Status::OK;
}

grpc::Status VorlaApiService::PhysicalDriveListID(grpc::ServerContext*, const vlapi::PhysicalDriveListIDRequest*,
                                                  vlapi::PhysicalDriveListIDReply* reply) {
  platform::MutexLock lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  for (const auto& pd : drives_->all()) reply->add_pd_ids(static_cast<uint32_t>(pd->pd_id));
  return grpc::Status::OK;
}

grpc::Status VorlaApiService::PhysicalDriveDescribe(grpc::ServerContext*, const vlapi::PhysicalDriveDescribeRequest* req,
                                                    vlapi::PhysicalDriveDescribeReply* reply) {
  platform::MutexLock lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  const auto found = drives_->find(req->pd_id());
  if (!found) return {grpc::StatusCode::NOT_FOUND, pd_not_found(req->pd_id())};
  const VorlaPhysicalDrive& pd = *found;
  auto* out = reply->mutable_physical_drive();
  fill_common(*svc_, *groups_, pd, out);
  (*out->mutable_attrs())["hotspare"] = spare_text(*svc_, pd.guid);
  (*out->mutable_attrs())["locating"] = (pd.flags & vlapi::PDF_LOCATING) ? "true" : "false";
  fill_smart(pd.smart, out->mutable_smart_log());
  return grpc::Status::OK;
}

}  // namespace vorla
