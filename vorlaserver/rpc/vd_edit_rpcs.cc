// VirtualDriveEdit: its one attribute, "stripecache", pairs a virtual drive with another virtual drive that
// serves as its stripe cache (value: the cache drive's disk path) or ends the pairing (value "none"). The
// service's group operations check, make and save the pairing (GroupService::edit_vd).
#include "vorlaapi.pb.h"
#include "platform/mutex.h"
#include "vorlaserver/core/service/vorla_service.h"
#include "vorlaserver/drives/group_service.h"
#include "vorlaserver/rpc/api_service.h"
#include "vorlaserver/rpc/rpc_util.h"

namespace vorla {

grpc::Status VorlaApiService::VirtualDriveEdit(grpc::ServerContext*, const vlapi::VirtualDriveEditRequest* req,
                                               vlapi::VirtualDriveEditReply*) {
  platform::MutexLock lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  if (grpc::Status text = refuse_control_chars(req->attr(), "Attribute", "EditVD: "); !text.ok()) return text;
  if (grpc::Status text = refuse_control_chars(req->value(), "Value", "EditVD: "); !text.ok()) return text;
  return op_status(groups_->edit_vd(req->dg_id(), req->vd_id(), req->attr(), req->value(), req->force()));
}

}  // namespace vorla
