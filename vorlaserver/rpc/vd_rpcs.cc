// Virtual-drive handlers: create, list, describe, delete. Every handler holds service_mutex for its whole
// body and passes the service gate first (rpc_util.h). A group's virtual drives sit one after another from
// the start of the group, so a new drive takes space at the end of the used range and only the last drive
// can be deleted.
#include <chrono>
#include <mutex>
#include <set>

#include "platform/clock.h"
#include "platform/win32_error.h"
#include "vorlaapi.pb.h"
#include "vorlaserver/common/log.h"
#include "vorlaserver/core/config_store.h"
#include "vorlaserver/core/enum_text.h"
#include "vorlaserver/core/service/vorla_service.h"
#include "vorlaserver/drives/drive_group.h"
#include "vorlaserver/drives/group_service.h"
#include "vorlaserver/drives/hotplug.h"
#include "vorlaserver/drives/stripe_cache.h"
#include "vorlaserver/drives/virtual_drive.h"
#include "vorlaserver/os/os_utils.h"
#include "vorlaserver/rpc/api_service.h"
#include "vorlaserver/core/service/config_change.h"
#include "vorlaserver/rpc/group_rpc_util.h"
#include "vorlaserver/rpc/rpc_util.h"

namespace vorla {

namespace {

using grpc::StatusCode;
using VdPtr = std::shared_ptr<VorlaVirtualDrive>;

constexpr size_t kMaxVdsPerGroup = 8;
// How long a new drive's disk may take to appear and answer its preparation before the creation fails.
constexpr std::chrono::seconds kVdDiskPrepLimit{15};
constexpr uint64_t kEventVdCreated = 30002;  // ox.raid.vd.created
constexpr const char* kCreatePrefix = "CreateVD: ";
constexpr const char* kDeletePrefix = "DeleteVD: ";
constexpr const char* kDescribePrefix = "VirtualDriveDescribe: ";

std::shared_ptr<VorlaDriveGroup> find_group(VorlaService& svc, int64_t id) {
  if (id < INT32_MIN || id > INT32_MAX) return nullptr;
  auto it = svc.dg_map.find(static_cast<int32_t>(id));
  return it == svc.dg_map.end() ? nullptr : it->second;
}

std::string dg_text(int64_t id) { return "DG" + std::to_string(id); }

void set_prep_flag(bool (&table)[kVdPrepGroups][kVdPrepDrives], int32_t dg, int32_t vd, bool on) {
  if (dg >= 0 && dg < kVdPrepGroups && vd >= 0 && vd < kVdPrepDrives) table[dg][vd] = on;
}

}  // namespace

grpc::Status VorlaApiService::VirtualDriveCreate(grpc::ServerContext*, const vlapi::VirtualDriveCreateRequest* req,
                                                 vlapi::VirtualDriveCreateReply* reply) {
  std::lock_guard<std::mutex> lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  if (grpc::Status unstored = refuse_unstored_names(req->name(), req->description(), "Virtual drive", kCreatePrefix);
      !unstored.ok())
    return unstored;
  VorlaService& svc = *svc_;
  const std::string dg = dg_text(req->dg_id());
  auto g = find_group(svc, req->dg_id());
  if (!g) return refuse(StatusCode::NOT_FOUND, dg + " not found", kCreatePrefix, LogLevel::kError);
  if (g->vds.size() >= kMaxVdsPerGroup)
    return refuse(StatusCode::RESOURCE_EXHAUSTED, dg + ": Exceed max VD number " + std::to_string(kMaxVdsPerGroup),
                  kCreatePrefix, LogLevel::kError);
  const std::string no_space = dg + ": No enough size, free = 0";
  uint64_t blocks = 0;
  if (req->all_size()) {
    blocks = g->free_block_num;
    if (blocks == 0) return refuse(StatusCode::RESOURCE_EXHAUSTED, no_space, kCreatePrefix, LogLevel::kError);
  } else {
    if (req->size() == 0) return refuse(StatusCode::RESOURCE_EXHAUSTED, no_space, kCreatePrefix, LogLevel::kError);
    blocks = g->align_vd_size(req->size());
    // A size whose rounding to whole stripes does not fit in 64 bits would wrap to a small drive.
    if (blocks == 0)
      return refuse(StatusCode::INVALID_ARGUMENT, dg + ": Invalid VD size " + std::to_string(req->size()),
                    kCreatePrefix, LogLevel::kError);
    if (blocks > g->free_block_num)
      return refuse(StatusCode::RESOURCE_EXHAUSTED,
                    dg + ": No enough size, free = " + std::to_string(g->free_block_num * 4096) +
                        ", need = " + std::to_string(req->size()),
                    kCreatePrefix, LogLevel::kError);
  }

  ConfigChange change(svc, "CreateVD");
  const vlapi::VirtualDriveConfig vdc = *svc.config->add_vd(
      g->dg_id, g->used_block_num, blocks, [&g](int32_t v, uint64_t b) { return g->make_vd_serial(v, b); });
  VdPtr vd = g->create_vd(vdc);
  if (!vd) {
    svc.config->remove_vd(g->dg_id, vdc.vd_id());
    return {StatusCode::INTERNAL, ""};
  }
  VdDiskPrepFlags& prep = vd_disk_prep_flags();
  set_prep_flag(prep.write_cache, vd->dg_id, vd->vd_id, true);
  // The partition tables a deleted drive left on these blocks go before the call answers, while nobody
  // knows the disk yet; once it answers the host may write the disk, and a later deletion would wipe that.
  set_prep_flag(prep.layout_delete, vd->dg_id, vd->vd_id, !req->force_clean());
  const int32_t vd_id = vd->vd_id;
  // Takes back a drive that failed before anything was saved, and answers the failure.
  auto fail = [&](const std::string& why) {
    set_prep_flag(prep.write_cache, vd->dg_id, vd_id, false);
    set_prep_flag(prep.layout_delete, vd->dg_id, vd_id, false);
    if (vd->started) (void)g->stop_vd(vd_id);
    (void)g->delete_vd(vd_id);
    svc.config->remove_vd(g->dg_id, vd_id);
    return refuse(StatusCode::UNAVAILABLE, dg + "/VD" + std::to_string(vd_id) + why, kCreatePrefix, LogLevel::kError);
  };
  // The miniport refusing the drive is a failure of the call: nothing would ever present it.
  if (int r = vd->start(); r < 0) return fail(" could not be started in kernel module (" + std::to_string(r) + ")");
  if (vd->started) {
    // The disk appears once the miniport presents the drive; the wait needs nothing of the event thread.
    // A disk that does not appear, or does not answer its preparation, within the limit fails the call.
    auto& clock = platform::clock();
    const auto deadline = clock.now() + kVdDiskPrepLimit;
    std::string disk = vd->dev_path();
    while (!disk_path_known(disk) && clock.now() < deadline) {
      os_msleep(100);
      disk = vd->dev_path();
    }
    const std::string limit = " within " + std::to_string(kVdDiskPrepLimit.count()) + " s";
    if (!disk_path_known(disk)) return fail(": disk did not appear" + limit);
    const int r = prepare_new_vd_disk(disk, vd->dg_id, vd_id, deadline, [&] { (void)g->stop_vd(vd_id); });
    if (r == -static_cast<int>(platform::win32::kTimeout)) return fail(": disk did not answer its preparation" + limit);
    if (r < 0) return fail(": disk could not be prepared (" + std::to_string(r) + ")");
  } else {
    // A drive whose group serves no I/O yet (or zero-initialises) is presented by a later kick, when the
    // host may write it at once: its layout is left as the group's blocks hold it (a zero-initialised
    // group's blocks read zeros by then).
    set_prep_flag(prep.layout_delete, vd->dg_id, vd_id, false);
  }
  // A drive that cannot be stored leaves the miniport again; nothing has used it yet.
  change.on_undo([g, vd, &prep] {
    set_prep_flag(prep.write_cache, vd->dg_id, vd->vd_id, false);
    set_prep_flag(prep.layout_delete, vd->dg_id, vd->vd_id, false);
    (void)g->stop_vd(vd->vd_id);
    if (g->delete_vd(vd->vd_id) != 0)
      logger()->error("{}DG{}/VD{} could not be removed from the kernel module after the failed save",
                      kCreatePrefix, g->dg_id, vd->vd_id);
  });
  if (grpc::Status saved = change.commit(); !saved.ok()) return saved;
  reply->set_vd_id(vd->vd_id);
  reply->set_vd_uuid(vdc.uuid());
  post_event(svc, kEventVdCreated, {{"dg_id", std::to_string(vd->dg_id)}, {"vd_id", std::to_string(vd->vd_id)}});
  return grpc::Status::OK;
}

grpc::Status VorlaApiService::VirtualDriveList(grpc::ServerContext*, const vlapi::VirtualDriveListRequest* req,
                                               vlapi::VirtualDriveListReply* reply) {
  std::lock_guard<std::mutex> lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  if (grpc::Status many = refuse_long_list(req->dg_ids_size(), kMostDgs, "VD list", ""); !many.ok())
    return many;
  if (grpc::Status many = refuse_long_list(req->vd_ids_size(), kMostVds, "VD list", ""); !many.ok())
    return many;
  const std::set<int32_t> dgs(req->dg_ids().begin(), req->dg_ids().end());
  const std::set<int32_t> vds(req->vd_ids().begin(), req->vd_ids().end());
  const bool all_dgs = req->all() || dgs.empty();
  const bool all_vds = req->all() || vds.empty();
  for (const auto& g : groups_->all()) {
    if (!all_dgs && !dgs.count(g->dg_id)) continue;
    for (const auto& [vd_id, vd] : g->vds) {
      if (!all_vds && !vds.count(vd_id)) continue;
      auto* a = reply->add_virtual_drives();
      a->set_dg_id(vd->dg_id);
      a->set_vd_id(vd->vd_id);
      a->set_block_num(vd->block_num);
      a->set_dev_path(vd->display_path());
      a->set_state(static_cast<vlapi::DriveGroupState>(vd->state()));
      a->set_exported(false);
      a->set_uuid(vd->uuid);
    }
  }
  return grpc::Status::OK;
}

grpc::Status VorlaApiService::VirtualDriveListID(grpc::ServerContext*, const vlapi::VirtualDriveListIDRequest* req,
                                                 vlapi::VirtualDriveListIDReply* reply) {
  std::lock_guard<std::mutex> lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  if (auto g = groups_->find(req->dg_id()))
    for (const auto& [vd_id, vd] : g->vds) reply->add_vd_ids(static_cast<uint32_t>(vd_id));
  return grpc::Status::OK;
}

grpc::Status VorlaApiService::VirtualDriveDescribe(grpc::ServerContext*, const vlapi::VirtualDriveDescribeRequest* req,
                                                   vlapi::VirtualDriveDescribeReply* reply) {
  std::lock_guard<std::mutex> lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  const std::string dg = dg_text(req->dg_id());
  auto g = groups_->find(req->dg_id());
  if (!g) return refuse(StatusCode::NOT_FOUND, dg + " not found", kDescribePrefix, LogLevel::kWarn);
  auto vd = g->find_vd(req->vd_id());
  if (!vd)
    return refuse(StatusCode::NOT_FOUND, dg + "/VD" + std::to_string(req->vd_id()) + " not found", kDescribePrefix,
                  LogLevel::kWarn);
  vlapi::VirtualDriveInfo* info = reply->mutable_virtual_drive();
  info->set_dg_id(req->dg_id());
  info->set_vd_id(req->vd_id());
  info->set_block_num(vd->block_num);
  info->set_state(static_cast<vlapi::DriveGroupState>(vd->state()));
  info->set_model(vd->model);
  info->set_nqn(vd->nqn);
  info->set_dev_path(vd->display_path());
  info->set_uuid(vd->uuid);
  return grpc::Status::OK;
}

grpc::Status VorlaApiService::VirtualDriveDelete(grpc::ServerContext*, const vlapi::VirtualDriveDeleteRequest* req,
                                                 vlapi::VirtualDriveDeleteReply* reply) {
  std::lock_guard<std::mutex> lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  if (grpc::Status many = refuse_long_list(req->vd_ids_size(), kMostVds, "VD delete", kDeletePrefix); !many.ok())
    return many;
  std::vector<GroupRefusal> refused;
  const GroupOutcome outcome =
      groups_->remove_vds(req->dg_id(), {req->vd_ids().begin(), req->vd_ids().end()}, req->force(), refused);
  for (const auto& r : refused) set_refusal(*reply->add_failed_vds(), r);
  return group_status(outcome);
}

}  // namespace vorla
