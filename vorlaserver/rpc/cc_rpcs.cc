// Consistency-check handlers: schedule, policy, exclusions, describe, manual start and stop. Thin layers
// over the service's CCManager; a change is saved and announced, and a start or stop also kicks the gpu
// thread so the groups' records tell the GPU to check or to stop checking.
#include <set>

#include "vorlaapi.pb.h"
#include "platform/mutex.h"
#include "vorlaserver/common/ipc_page.h"
#include "vorlaserver/common/log.h"
#include "vorlaserver/core/enum_text.h"
#include "vorlaserver/core/service/vorla_service.h"
#include "vorlaserver/drives/cc_manager.h"
#include "vorlaserver/drives/drive_group.h"
#include "vorlaserver/drives/group_service.h"
#include "vorlaserver/rpc/api_service.h"
#include "vorlaserver/core/service/config_change.h"
#include "vorlaserver/rpc/group_rpc_util.h"
#include "vorlaserver/rpc/rpc_util.h"

namespace vorla {

namespace {

// The manager of an activated service (activation makes it); a missing one reads as not activated.
grpc::Status cc_gate(const VorlaService& svc) {
  // The general gate is asked first, so its refusal wins over the missing manager. The handlers
  // dereference cc_mgr with no further test, so each calls this before touching the manager, and
  // with service_mutex already held.
  if (grpc::Status gate = service_gate(svc); !gate.ok()) return gate;
  if (!svc.cc_mgr) return {grpc::StatusCode::UNAVAILABLE, kNotActivatedText};
  return grpc::Status::OK;
}

// Logs the same text the client receives. Start and stop use it for refusals known only after the
// manager or the groups have been asked.
grpc::Status cc_failure(grpc::StatusCode code, const std::string& text) {
  logger()->error("{}", text);
  return {code, text};
}

// A value outside its enumeration would be stored and acted on as if it were one: refused (status 3) with
// the values that are accepted.
grpc::Status check_cc_schedule_mode(int mode) {
  // Protobuf enum fields can carry numbers that the enumeration does not name, so the raw int is
  // tested. Mode 5 passes; mode 6 arrives intact and is refused here.
  if (vlapi::CCScheduleMode_IsValid(mode)) return grpc::Status::OK;
  return {grpc::StatusCode::INVALID_ARGUMENT, "Invalid consistency check schedule mode " + std::to_string(mode) +
                                                   "; accepted: " +
                                                   enum_value_list(*vlapi::CCScheduleMode_descriptor())};
}

// Shared by CCSetPolicy and CCStartManualTask, so a policy such as 3 gets the same refusal from
// both.
grpc::Status check_cc_policy(int policy) {
  if (vlapi::CCPolicy_IsValid(policy)) return grpc::Status::OK;
  return {grpc::StatusCode::INVALID_ARGUMENT, "Invalid consistency check policy " + std::to_string(policy) +
                                                   "; accepted: " + enum_value_list(*vlapi::CCPolicy_descriptor())};
}

// Group ids are 0 to 3; an absent group of that range may be excluded ahead of its creation.
grpc::Status check_cc_excluded_dgs(const vlapi::CCSetExcludedDGsRequest& req) {
  // The first bad id refuses the whole list: for {0, 4} the answer names 4, and 0 is not excluded
  // either. Ids are unsigned, so a client's -1 arrives as 4294967295 and the upper bound alone
  // catches it. An empty list passes.
  for (uint32_t id : req.dg_ids()) {
    if (id < uint32_t(kIpcMaxGroups)) continue;
    return {grpc::StatusCode::INVALID_ARGUMENT, "Invalid drive group id " + std::to_string(id) +
                                                     "; accepted: 0 to " + std::to_string(kIpcMaxGroups - 1)};
  }
  return grpc::Status::OK;
}

}  // namespace

grpc::Status VorlaApiService::CCSetScheduleMode(grpc::ServerContext*, const vlapi::CCSetScheduleModeRequest* req,
                                                vlapi::Void*) {
  platform::MutexLock lock(svc_->service_mutex);
  if (grpc::Status gate = cc_gate(*svc_); !gate.ok()) return gate;
  if (grpc::Status bad = check_cc_schedule_mode(req->mode()); !bad.ok()) return bad;
  CCManager& m = *svc_->cc_mgr;
  ConfigChange change(*svc_, "CCSetScheduleMode");
  // The captures copy the mode and base epoch when the lambda is built, so this must stand before
  // the setter; registered after it, the undo would restore the new values.
  change.on_undo([&m, mode = m.schedule_mode(), base = m.base_epoch()] { m.set_schedule_mode(mode, base); });
  // Mode and base epoch go in through one call, and the undo puts them back as the same pair.
  m.set_schedule_mode(req->mode(), int64_t(req->base_epoch()));
  return change.commit();
}

grpc::Status VorlaApiService::CCSetPolicy(grpc::ServerContext*, const vlapi::CCSetPolicyRequest* req, vlapi::Void*) {
  platform::MutexLock lock(svc_->service_mutex);
  if (grpc::Status gate = cc_gate(*svc_); !gate.ok()) return gate;
  // Checked before the ConfigChange exists, so a refused value leaves nothing to undo or save.
  if (grpc::Status bad = check_cc_policy(req->policy()); !bad.ok()) return bad;
  CCManager& m = *svc_->cc_mgr;
  ConfigChange change(*svc_, "CCSetPolicy");
  change.on_undo([&m, policy = m.policy()] { m.set_policy(policy); });
  m.set_policy(req->policy());
  // The status of the commit is the answer. If the save fails, the undo has put the former policy
  // back and the client gets an INTERNAL error instead of OK.
  return change.commit();
}

grpc::Status VorlaApiService::CCSetExcludedDGs(grpc::ServerContext*, const vlapi::CCSetExcludedDGsRequest* req,
                                               vlapi::Void*) {
  platform::MutexLock lock(svc_->service_mutex);
  if (grpc::Status gate = cc_gate(*svc_); !gate.ok()) return gate;
  if (grpc::Status bad = check_cc_excluded_dgs(*req); !bad.ok()) return bad;
  CCManager& m = *svc_->cc_mgr;
  ConfigChange change(*svc_, "CCSetExcludedDGs");
  change.on_undo([&m, excluded = m.excluded_dgs()] { m.set_excluded_dgs(excluded); });
  // Building a set drops repeated ids and sorts the rest: a request of 3, 1, 3 is passed on as {1,
  // 3}.
  m.set_excluded_dgs(std::set<uint32_t>(req->dg_ids().begin(), req->dg_ids().end()));
  return change.commit();
}

grpc::Status VorlaApiService::CCDescribe(grpc::ServerContext*, const vlapi::Void*, vlapi::CCDescribeReply* reply) {
  platform::MutexLock lock(svc_->service_mutex);
  if (grpc::Status gate = cc_gate(*svc_); !gate.ok()) return gate;
  // Read-only, so there is no ConfigChange. The lock is held for the whole reply, so the settings
  // and the task belong to the same moment.
  const CCManager& m = *svc_->cc_mgr;
  reply->set_schedule_mode(m.schedule_mode());
  reply->set_schedule_base_epoch(m.base_epoch());
  reply->set_cc_policy(m.policy());
  for (uint32_t id : m.excluded_dgs()) reply->add_excluded_dgs(id);
  reply->set_next_schedule_epoch(m.next_schedule_epoch());
  // Points into the reply, so the assignment below makes a copy, and filling in the uuids does not
  // alter the manager's own task.
  vlapi::CCTask* task = reply->mutable_cur_task();
  *task = m.task();
  for (auto& s : *task->mutable_sub_tasks()) {
    auto g = groups_->find(int32_t(s.dg_id()));
    // The uuid is looked up at the time of the call and replaces whatever the copied task held, so
    // this loop has to follow the copy. A group id that is no longer found reads as uuid 0.
    s.set_dg_uuid(g ? g->uuid : 0);
  }
  return grpc::Status::OK;
}

grpc::Status VorlaApiService::CCStartManualTask(grpc::ServerContext*, const vlapi::CCStartManualTaskRequest* req,
                                                vlapi::Void*) {
  platform::MutexLock lock(svc_->service_mutex);
  if (grpc::Status gate = cc_gate(*svc_); !gate.ok()) return gate;
  if (grpc::Status bad = check_cc_policy(req->policy()); !bad.ok()) return bad;
  ConfigChange change(*svc_, "CCStartManualTask");
  // Holds its own copy of the manager pointer and of the task as it was before start_check, so a
  // failed save can bring back the earlier task.
  change.on_undo([m = svc_->cc_mgr, task = svc_->cc_mgr->task()] { m->restore_task(task); });
  // An empty id list is passed on as an empty set and is not refused here: with DG2 as the one
  // group, a request naming no ids starts a check.
  int r = groups_->start_check(std::set<uint32_t>(req->dg_ids().begin(), req->dg_ids().end()), req->policy());
  // Must come before the general test below, since -EBUSY is negative too; in the other order a
  // running task would be reported as NOT_FOUND.
  if (r == -EBUSY)
    return cc_failure(grpc::StatusCode::ALREADY_EXISTS, "Failed to start manual CC: Another CC task is running.");
  if (r < 0) return cc_failure(grpc::StatusCode::NOT_FOUND, "Failed to start manual CC: No suitable DGs for CC.");
  // The GPU is told only of a task that is stored.
  if (grpc::Status saved = change.commit(); !saved.ok()) return saved;
  // Runs after the commit, so a failing kick does not take the task back: it stays stored as
  // running and the client gets an error saying that the GPU has not taken it up.
  return kick_after_change(*svc_, "The manual CC task", "CCStartManualTask: ");
}

grpc::Status VorlaApiService::CCStopCurrentTask(grpc::ServerContext*, const vlapi::Void*, vlapi::Void*) {
  platform::MutexLock lock(svc_->service_mutex);
  if (grpc::Status gate = cc_gate(*svc_); !gate.ok()) return gate;
  ConfigChange change(*svc_, "CCStopCurrentTask");
  // The snapshot has to be taken before stop_current_task, which ends the running state that the
  // undo would need to restore.
  change.on_undo([m = svc_->cc_mgr, task = svc_->cc_mgr->task()] { m->restore_task(task); });
  // With no running task the call ends here, before anything is saved or the GPU thread is kicked.
  if (svc_->cc_mgr->stop_current_task() < 0)
    return cc_failure(grpc::StatusCode::NOT_FOUND, "Failed to stop current CC: No running CC task.");
  if (grpc::Status saved = change.commit(); !saved.ok()) return saved;
  // As with a start, the stop stays stored even when the kick fails; only the answer tells the
  // client that the GPU has not taken it up.
  return kick_after_change(*svc_, "The CC task's stop", "CCStopCurrentTask: ");
}

}  // namespace vorla
