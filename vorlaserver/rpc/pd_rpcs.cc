// Physical-drive handlers that change drives: create, delete, replace and edit (marker, hot-spare
// assignment, locate LED). Each decodes its request, passes the gate, has the drive operations
// (drives/drive_service.h) do the work and answers through the result table of rpc_util.h.
#include "platform/mutex.h"
#include "vorlaserver/common/log.h"
#include "vorlaserver/core/str_util.h"
#include "vorlaserver/core/service/vorla_service.h"
#include "vorlaserver/drives/drive_service.h"
#include "vorlaserver/os/inventory.h"
#include "vorlaserver/rpc/api_service.h"
#include "vorlaserver/rpc/rpc_util.h"

namespace vorla {

namespace {

// Refuses (status 3, logged with "PDCreate: ", nothing changed) a request naming more devices or ids than
// the system can have drives, or a device name (trailing blanks aside) holding a control character.
grpc::Status check_pd_create_names(const vlapi::PhysicalDriveCreateRequest& req) {
  constexpr const char* kPrefix = "PDCreate: ";
  if (grpc::Status many = refuse_long_list(req.nvme_devs_size(), kMostPds, "PD create", kPrefix); !many.ok())
    return many;
  if (grpc::Status many = refuse_long_list(req.pd_ids_size(), kMostPds, "PD create", kPrefix); !many.ok())
    return many;
  for (const std::string& name : req.nvme_devs())
    if (grpc::Status text = refuse_control_chars(rtrim(name), "Device name", kPrefix); !text.ok()) return text;
  return grpc::Status::OK;
}

}  // namespace

grpc::Status VorlaApiService::PhysicalDriveCreate(grpc::ServerContext*, const vlapi::PhysicalDriveCreateRequest* req,
                                                  vlapi::PhysicalDriveCreateReply* reply) {
  // A client's request is always handled under the lock and with every check, whatever `replace` says.
  platform::MutexLock lock(svc_->service_mutex);
  DriveCreateSpec spec;
  spec.boot_ids = get_boot_disk_ids();
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  if (grpc::Status text = check_pd_create_names(*req); !text.ok()) return text;
  spec.names.assign(req->nvme_devs().begin(), req->nvme_devs().end());
  spec.pd_ids.assign(req->pd_ids().begin(), req->pd_ids().end());
  spec.door_bell_forward = req->door_bell_forward();
  spec.no_metadata = req->no_metadata();
  spec.restricted_size = req->restricted_size();
  spec.uuid = req->uuid();
  std::vector<DriveCreated> created;
  const OpOutcome outcome = drives_->create(spec, created);
  for (const DriveCreated& c : created) {
    auto* r = reply->add_pds();
    r->set_reqname(c.reqname);
    r->set_guid(c.guid);
    r->set_pd_id(c.pd_id);
    r->set_pd_uuid(c.uuid);
    r->set_code(static_cast<int32_t>(op_status_code(c.result)));
    r->set_error_message(c.message);
  }
  return op_status(outcome);
}

grpc::Status VorlaApiService::PhysicalDriveDelete(grpc::ServerContext*, const vlapi::PhysicalDriveDeleteRequest* req,
                                                  vlapi::PhysicalDriveDeleteReply* reply) {
  platform::MutexLock lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  if (grpc::Status many = refuse_long_list(req->pd_ids_size(), kMostPds, "PD delete", "DeletePD: "); !many.ok())
    return many;
  std::vector<OpRefusal> refused;
  const OpOutcome outcome = drives_->remove({req->pd_ids().begin(), req->pd_ids().end()}, refused);
  for (const OpRefusal& r : refused) set_refusal(*reply->add_failed_pds(), r);
  return op_status(outcome);
}

grpc::Status VorlaApiService::PhysicalDriveReplace(grpc::ServerContext*, const vlapi::PhysicalDriveReplaceRequest* req,
                                                   vlapi::PhysicalDriveReplaceReply*) {
  // The gate is read before the lock (its flags are atomic).
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  if (grpc::Status text = refuse_control_chars(rtrim(req->new_dev_id()), "New device", "PDReplace: "); !text.ok())
    return text;
  platform::MutexLock lock(svc_->service_mutex);
  return op_status(drives_->replace(req->old_pd(), req->new_dev_id()));
}

grpc::Status VorlaApiService::PhysicalDriveEdit(grpc::ServerContext*, const vlapi::PhysicalDriveEditRequest* req,
                                                vlapi::PhysicalDriveEditReply*) {
  platform::MutexLock lock(svc_->service_mutex);
  logger()->debug("PhysicalDriveEdit: pd_id {} attr {} val {}", req->pd_id(), quote_input(req->attr()),
                  quote_input(req->val()));
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  if (grpc::Status text = refuse_control_chars(req->attr(), "Attribute", "PhysicalDriveEdit: "); !text.ok()) return text;
  if (grpc::Status text = refuse_control_chars(req->val(), "Value", "PhysicalDriveEdit: "); !text.ok()) return text;
  return op_status(drives_->edit(req->pd_id(), req->attr(), req->val()));
}

}  // namespace vorla
