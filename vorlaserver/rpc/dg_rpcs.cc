// Drive-group handlers: create, edit, list, describe, delete. Every handler holds service_mutex for its
// whole body and passes the service gate first (rpc_util.h), then hands the request to the service's group
// operations (drives/group_service.h) and answers with their result's status; a refusal changes nothing.
#include <atomic>
#include <set>

#include "vorlaapi.pb.h"
#include "platform/mutex.h"
#include "vorlaserver/common/ipc_page.h"
#include "vorlaserver/core/enum_text.h"
#include "vorlaserver/core/service/vorla_service.h"
#include "vorlaserver/drives/cc_manager.h"
#include "vorlaserver/drives/drive_group.h"
#include "vorlaserver/drives/group_service.h"
#include "vorlaserver/drives/physical_drive.h"
#include "vorlaserver/rpc/api_service.h"
#include "vorlaserver/rpc/group_rpc_util.h"
#include "vorlaserver/rpc/rpc_util.h"

namespace vorla {

namespace {

using grpc::StatusCode;

// Translates between the drive-group messages and the group service behind groups_. Create and
// edit pass on the request's values, and delete also brings back a refusal for each group that
// could not go. List and describe look groups up and share fill_group, so a field added there
// shows in both. Checks on the request's own text and list sizes come before the group service is
// called. The prefixes are handed to those checks to mark which call was refused.
constexpr const char* kCreatePrefix = "CreateDG: ";
constexpr const char* kDeletePrefix = "DeleteDG: ";
constexpr const char* kEditPrefix = "DriveGroupEdit: ";

// Out can be any message with these setters. Besides the group itself this reads service-wide
// state, hence REQUIRES: Clang's thread-safety analysis rejects a caller that does not hold
// service_mutex.
template <typename Out>
void fill_group(const VorlaService& svc, const VorlaDriveGroup& g, Out* out) REQUIRES(svc.service_mutex) {
  out->set_dg_id(g.dg_id);
  out->set_block_num(g.block_num);
  out->set_free_block_num(g.free_block_num);
  out->set_used_block_num(g.used_block_num);
  out->set_mode(static_cast<vlapi::DriveGroupMode>(g.mode));
  out->set_state(static_cast<vlapi::DriveGroupState>(g.state));
  for (const auto& pd : g.members) out->add_pd_ids(pd->pd_id);
  out->set_vd_num(static_cast<int32_t>(g.vds.size()));
  out->set_sync_cur_pos(g.sync_pos);
  out->set_sync_end_pos(g.sync_end_pos());
  // Taken from the service, not from g, so the groups of one list reply all carry the same value.
  out->set_rebuilding_dg_id(group_at_work(svc));
  bool cc_running = false;
  // The id indexes a fixed array, so it is bounded on both sides; without the page, or with an id
  // outside it, cc_running stays false. The atomic load guards against a concurrent write to the
  // byte, and relaxed order is enough because no other data is read on the strength of it.
  if (svc.ipc && g.dg_id >= 0 && g.dg_id < kIpcMaxGroups)
    cc_running = std::atomic_ref<uint8_t>(svc.ipc->dg_active[g.dg_id].cc_policy).load(std::memory_order_relaxed) != 0;
  out->set_cc_running(cc_running);
  // The sign is tested before the cast, as -1 would otherwise turn into 4294967295.
  out->set_cc_error(svc.cc_mgr && g.dg_id >= 0 && svc.cc_mgr->dg_has_error(static_cast<uint32_t>(g.dg_id)));
  out->set_uuid(g.uuid);
}

}  // namespace

grpc::Status VorlaApiService::DriveGroupCreate(grpc::ServerContext*, const vlapi::DriveGroupCreateRequest* req,
                                               vlapi::DriveGroupCreateReply* reply) {
  platform::MutexLock lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  // The spec built below carries neither name nor description, so both are put to this check
  // before anything is created.
  if (grpc::Status unstored = refuse_unstored_names(req->name(), req->description(), "Drive group", kCreatePrefix);
      !unstored.ok())
    return unstored;
  // The length is bounded before the identifiers are copied into the spec.
  if (grpc::Status many = refuse_long_list(req->pd_ids_size(), kMostPds, "DG create", kCreatePrefix); !many.ok())
    return many;
  GroupCreateSpec spec;
  spec.mode = req->mode();
  spec.init_type = req->init_type();
  spec.pd_ids.assign(req->pd_ids().begin(), req->pd_ids().end());
  GroupCreated created;
  const OpOutcome outcome = groups_->create(spec, created);
  // The new group's id and uuid are only meaningful on success; after a refusal the reply stays
  // empty.
  if (outcome.ok()) {
    reply->set_dg_id(created.dg_id);
    reply->set_dg_uuid(created.uuid);
  }
  return op_status(outcome);
}

grpc::Status VorlaApiService::DriveGroupEdit(grpc::ServerContext*, const vlapi::DriveGroupEditRequest* req,
                                             vlapi::DriveGroupEditReply*) {
  platform::MutexLock lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  if (grpc::Status text = refuse_control_chars(req->attr(), "Attribute", kEditPrefix); !text.ok()) return text;
  if (grpc::Status text = refuse_control_chars(req->val(), "Value", kEditPrefix); !text.ok()) return text;
  // The handler does not look the group up itself, so an unknown id is answered through the
  // outcome of edit.
  return op_status(groups_->edit(req->dg_id(), req->attr(), req->val()));
}

grpc::Status VorlaApiService::DriveGroupList(grpc::ServerContext*, const vlapi::DriveGroupListRequest* req,
                                             vlapi::DriveGroupListReply* reply) {
  platform::MutexLock lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  if (grpc::Status many = refuse_long_list(req->dg_ids_size(), kMostDgs, "DG list", "ListDG: "); !many.ok())
    return many;
  // The set drops duplicates: a request for 3, 3 and 1 yields each group once, in the order of
  // groups_->all() and not of the request.
  std::set<int32_t> wanted(req->dg_ids().begin(), req->dg_ids().end());
  // One unknown id refuses the whole call before any entry is added. With all set the ids are
  // ignored, so unknown ones do no harm; with neither all nor ids the reply is empty and the
  // status OK.
  if (!req->all()) {
    for (int32_t id : req->dg_ids())
      if (!groups_->find(id)) return refuse(StatusCode::NOT_FOUND, dg_not_found(id), "ListDG: ", LogLevel::kWarn);
  }
  for (const auto& g : groups_->all()) {
    if (req->all() || wanted.count(g->dg_id)) fill_group(*svc_, *g, reply->add_drive_groups());
  }
  return grpc::Status::OK;
}

grpc::Status VorlaApiService::DriveGroupListID(grpc::ServerContext*, const vlapi::DriveGroupListIDRequest*,
                                               vlapi::DriveGroupListIDReply* reply) {
  platform::MutexLock lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  for (const auto& g : groups_->all()) reply->add_dg_ids(static_cast<uint32_t>(g->dg_id));
  return grpc::Status::OK;
}

grpc::Status VorlaApiService::DriveGroupDescribe(grpc::ServerContext*, const vlapi::DriveGroupDescribeRequest* req,
                                                 vlapi::DriveGroupDescribeReply* reply) {
  platform::MutexLock lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  auto g = groups_->find(req->dg_id());
  if (!g)
    return refuse(StatusCode::NOT_FOUND, dg_not_found(req->dg_id()), "DriveGroupDescribe: ", LogLevel::kWarn);
  // Created only after the look-up succeeded. The rebuild speed travels as text in the attrs map,
  // while the two modes are single bits of flags turned into booleans.
  vlapi::DriveGroupInfo* info = reply->mutable_drive_group();
  fill_group(*svc_, *g, info);
  info->set_dg_id(req->dg_id());
  (*info->mutable_attrs())["rebuild_speed"] = rebuild_speed_name(static_cast<vlapi::RebuildSpeed>(g->rebuild_speed));
  info->set_is_rescue_mode_enabled(g->flags & vlapi::DGF_RESCUE);
  info->set_is_readonly_mode_enabled(g->flags & vlapi::DGF_READONLY);
  return grpc::Status::OK;
}

grpc::Status VorlaApiService::DriveGroupDelete(grpc::ServerContext*, const vlapi::DriveGroupDeleteRequest* req,
                                               vlapi::DriveGroupDeleteReply* reply) {
  platform::MutexLock lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  if (grpc::Status many = refuse_long_list(req->dg_ids_size(), kMostDgs, "DG delete", kDeletePrefix); !many.ok())
    return many;
  std::vector<OpRefusal> refused;
  // remove fills refused with the groups it turned down, and each becomes one failed_dgs entry.
  // The status of the call comes from outcome alone, so the two are reported separately.
  const OpOutcome outcome = groups_->remove({req->dg_ids().begin(), req->dg_ids().end()}, refused);
  for (const auto& r : refused) set_refusal(*reply->add_failed_dgs(), r);
  return op_status(outcome);
}

}  // namespace vorla
