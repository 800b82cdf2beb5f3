// Drive-group handlers: create, edit, list, describe, delete.
// Each method answers "Not implemented" (status 12) until its handler is built; replace one body at a time.
#include <mutex>

#include "vorlaserver/core/vorla_service.h"
#include "vorlaserver/rpc/api_service.h"
#include "vorlaserver/rpc/rpc_util.h"

namespace vorla {

grpc::Status VorlaApiService::DriveGroupCreate(grpc::ServerContext*, const vlapi::DriveGroupCreateRequest*,
                                               vlapi::DriveGroupCreateReply*) {
  std::lock_guard<std::mutex> lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  return not_implemented_status();
}

grpc::Status VorlaApiService::DriveGroupEdit(grpc::ServerContext*, const vlapi::DriveGroupEditRequest*,
                                             vlapi::DriveGroupEditReply*) {
  std::lock_guard<std::mutex> lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  return not_implemented_status();
}

grpc::Status VorlaApiService::DriveGroupList(grpc::ServerContext*, const vlapi::DriveGroupListRequest*,
                                             vlapi::DriveGroupListReply*) {
  std::lock_guard<std::mutex> lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  return not_implemented_status();
}

grpc::Status VorlaApiService::DriveGroupListID(grpc::ServerContext*, const vlapi::DriveGroupListIDRequest*,
                                               vlapi::DriveGroupListIDReply*) {
  std::lock_guard<std::mutex> lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  return not_implemented_status();
}

grpc::Status VorlaApiService::DriveGroupDescribe(grpc::ServerContext*, const vlapi::DriveGroupDescribeRequest*,
                                                 vlapi::DriveGroupDescribeReply*) {
  std::lock_guard<std::mutex> lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  return not_implemented_status();
}

grpc::Status VorlaApiService::DriveGroupDelete(grpc::ServerContext*, const vlapi::DriveGroupDeleteRequest*,
                                               vlapi::DriveGroupDeleteReply*) {
  std::lock_guard<std::mutex> lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  return not_implemented_status();
}

}  // namespace vorla
