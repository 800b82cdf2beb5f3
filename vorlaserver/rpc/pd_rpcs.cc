// Physical-drive handlers: create, list, describe, delete, replace, edit.
// Each method answers "Not implemented" (status 12) until its handler is built; replace one body at a time.
#include <mutex>

#include "vorlaserver/core/vorla_service.h"
#include "vorlaserver/rpc/api_service.h"
#include "vorlaserver/rpc/rpc_util.h"

namespace vorla {

grpc::Status VorlaApiService::PhysicalDriveCreate(grpc::ServerContext*, const vlapi::PhysicalDriveCreateRequest*,
                                                  vlapi::PhysicalDriveCreateReply*) {
  std::lock_guard<std::mutex> lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  return not_implemented_status();
}

grpc::Status VorlaApiService::PhysicalDriveList(grpc::ServerContext*, const vlapi::PhysicalDriveListRequest*,
                                                vlapi::PhysicalDriveListReply*) {
  std::lock_guard<std::mutex> lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  return not_implemented_status();
}

grpc::Status VorlaApiService::PhysicalDriveListID(grpc::ServerContext*, const vlapi::PhysicalDriveListIDRequest*,
                                                  vlapi::PhysicalDriveListIDReply*) {
  std::lock_guard<std::mutex> lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  return not_implemented_status();
}

grpc::Status VorlaApiService::PhysicalDriveDescribe(grpc::ServerContext*, const vlapi::PhysicalDriveDescribeRequest*,
                                                    vlapi::PhysicalDriveDescribeReply*) {
  std::lock_guard<std::mutex> lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  return not_implemented_status();
}

grpc::Status VorlaApiService::PhysicalDriveDelete(grpc::ServerContext*, const vlapi::PhysicalDriveDeleteRequest*,
                                                  vlapi::PhysicalDriveDeleteReply*) {
  std::lock_guard<std::mutex> lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  return not_implemented_status();
}

grpc::Status VorlaApiService::PhysicalDriveReplace(grpc::ServerContext*, const vlapi::PhysicalDriveReplaceRequest*,
                                                   vlapi::PhysicalDriveReplaceReply*) {
  std::lock_guard<std::mutex> lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  return not_implemented_status();
}

grpc::Status VorlaApiService::PhysicalDriveEdit(grpc::ServerContext*, const vlapi::PhysicalDriveEditRequest*,
                                                vlapi::PhysicalDriveEditReply*) {
  std::lock_guard<std::mutex> lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  return not_implemented_status();
}

}  // namespace vorla
