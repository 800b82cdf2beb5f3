// Virtual-drive handlers: create, list, describe, delete. Every handler holds service_mutex for its whole
// body and passes the service gate first (rpc_util.h); creation and deletion are the group service's.
#include <set>

#include "vorlaapi.pb.h"
#include "platform/mutex.h"
#include "vorlaserver/core/service/vorla_service.h"
#include "vorlaserver/drives/drive_group.h"
#include "vorlaserver/drives/group_service.h"
#include "vorlaserver/drives/virtual_drive.h"
#include "vorlaserver/rpc/api_service.h"
#include "vorlaserver/rpc/group_rpc_util.h"
#include "vorlaserver/rpc/rpc_util.h"

namespace vorla {

namespace {

using grpc::StatusCode;

// Handed to the refusal helpers as the text prefix; VirtualDriveList passes an empty string
// instead, and op_status takes none.
constexpr const char* kCreatePrefix = "CreateVD: ";
constexpr const char* kDeletePrefix = "DeleteVD: ";
constexpr const char* kDescribePrefix = "VirtualDriveDescribe: ";

std::string dg_text(int64_t id) { return "DG" + std::to_string(id); }

}  // namespace

// The name and description are only checked, not passed on to create_vd. The check runs first, so
// a refused request creates nothing.
grpc::Status VorlaApiService::VirtualDriveCreate(grpc::ServerContext*, const vlapi::VirtualDriveCreateRequest* req,
                                                 vlapi::VirtualDriveCreateReply* reply) {
  platform::MutexLock lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  if (grpc::Status unstored = refuse_unstored_names(req->name(), req->description(), "Virtual drive", kCreatePrefix);
      !unstored.ok())
    return unstored;
  // Read only once the outcome is ok; after a failure the reply carries no id or uuid.
  VdCreated created;
  const OpOutcome outcome =
      groups_->create_vd({req->dg_id(), req->size(), req->all_size(), req->force_clean()}, created);
  if (!outcome.ok()) return op_status(outcome);
  reply->set_vd_id(created.vd_id);
  reply->set_vd_uuid(created.uuid);
  return grpc::Status::OK;
}

// Walks the groups and keeps the drives that pass both the group filter and the drive filter. An
// id that matches nothing is skipped without an error, so asking for an unknown group gives OK and
// an empty list.
grpc::Status VorlaApiService::VirtualDriveList(grpc::ServerContext*, const vlapi::VirtualDriveListRequest* req,
                                               vlapi::VirtualDriveListReply* reply) {
  platform::MutexLock lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  // The limits count the raw entries, duplicates included, and apply even when all is set.
  if (grpc::Status many = refuse_long_list(req->dg_ids_size(), kMostDgs, "VD list", ""); !many.ok())
    return many;
  if (grpc::Status many = refuse_long_list(req->vd_ids_size(), kMostVds, "VD list", ""); !many.ok())
    return many;
  const std::set<int32_t> dgs(req->dg_ids().begin(), req->dg_ids().end());
  const std::set<int32_t> vds(req->vd_ids().begin(), req->vd_ids().end());
  // An empty list means no filter, and all overrides both lists. With dg_ids {0, 1} and vd_ids {2}
  // the reply holds drive 2 of group 0 and of group 1, where they exist; with vd_ids empty it
  // holds every drive of both groups.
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
      // The cast carries the number over unchanged, so the drive's state values and
      // DriveGroupState must stay in step; VirtualDriveDescribe relies on this too.
      a->set_state(static_cast<vlapi::DriveGroupState>(vd->state()));
      a->set_exported(false);
      a->set_uuid(vd->uuid);
    }
  }
  return grpc::Status::OK;
}

// An unknown group is no error here: the list stays empty and the status is OK, unlike in
// VirtualDriveDescribe.
grpc::Status VorlaApiService::VirtualDriveListID(grpc::ServerContext*, const vlapi::VirtualDriveListIDRequest* req,
                                                 vlapi::VirtualDriveListIDReply* reply) {
  platform::MutexLock lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  if (auto g = groups_->find(req->dg_id()))
    for (const auto& [vd_id, vd] : g->vds) reply->add_vd_ids(static_cast<uint32_t>(vd_id));
  return grpc::Status::OK;
}

// Looks up the group first, then the drive, so the message names what is missing: for group 2 and
// drive 5, "DG2 not found" or "DG2/VD5 not found".
grpc::Status VorlaApiService::VirtualDriveDescribe(grpc::ServerContext*, const vlapi::VirtualDriveDescribeRequest* req,
                                                   vlapi::VirtualDriveDescribeReply* reply) {
  platform::MutexLock lock(svc_->service_mutex);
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

// An empty vd_ids reaches remove_vds as an empty list; it is not widened to all drives as in
// VirtualDriveList.
grpc::Status VorlaApiService::VirtualDriveDelete(grpc::ServerContext*, const vlapi::VirtualDriveDeleteRequest* req,
                                                 vlapi::VirtualDriveDeleteReply* reply) {
  platform::MutexLock lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  if (grpc::Status many = refuse_long_list(req->vd_ids_size(), kMostVds, "VD delete", kDeletePrefix); !many.ok())
    return many;
  std::vector<OpRefusal> refused;
  const OpOutcome outcome =
      groups_->remove_vds(req->dg_id(), {req->vd_ids().begin(), req->vd_ids().end()}, req->force(), refused);
  // Refusals of single drives are copied whatever the overall outcome, which alone decides the
  // status.
  for (const auto& r : refused) set_refusal(*reply->add_failed_vds(), r);
  return op_status(outcome);
}

}  // namespace vorla
