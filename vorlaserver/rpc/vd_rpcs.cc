// Virtual-drive handlers: create, edit, list, describe, delete.
// Each method answers "Not implemented" (status 12) until its handler is built; replace one body at a time.
#include <mutex>

#include "vorlaserver/core/vorla_service.h"
#include "vorlaserver/rpc/api_service.h"
#include "vorlaserver/rpc/rpc_util.h"

namespace vorla {

grpc::Status VorlaApiService::VirtualDriveCreate(grpc::ServerContext*, const vlapi::VirtualDriveCreateRequest*,
                                                 vlapi::VirtualDriveCreateReply*) {
  std::lock_guard<std::mutex> lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  return not_implemented_status();
}

grpc::Status VorlaApiService::VirtualDriveList(grpc::ServerContext*, const vlapi::VirtualDriveListRequest*,
                                               vlapi::VirtualDriveListReply*) {
  std::lock_guard<std::mutex> lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  return not_implemented_status();
}

grpc::Status VorlaApiService::VirtualDriveListID(grpc::ServerContext*, const vlapi::VirtualDriveListIDRequest*,
                                                 vlapi::VirtualDriveListIDReply*) {
  std::lock_guard<std::mutex> lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  return not_implemented_status();
}

grpc::Status VorlaApiService::VirtualDriveDescribe(grpc::ServerContext*, const vlapi::VirtualDriveDescribeRequest*,
                                                   vlapi::VirtualDriveDescribeReply*) {
  std::lock_guard<std::mutex> lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  return not_implemented_status();
}

grpc::Status VorlaApiService::VirtualDriveDelete(grpc::ServerContext*, const vlapi::VirtualDriveDeleteRequest*,
                                                 vlapi::VirtualDriveDeleteReply*) {
  std::lock_guard<std::mutex> lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  return not_implemented_status();
}

}  // namespace vorla
