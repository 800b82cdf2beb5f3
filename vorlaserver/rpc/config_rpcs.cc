// Configuration handlers: edit, describe, delete.
// Each method answers "Not implemented" (status 12) until its handler is built; replace one body at a time.
#include <mutex>

#include "vorlaserver/core/vorla_service.h"
#include "vorlaserver/rpc/api_service.h"
#include "vorlaserver/rpc/rpc_util.h"

namespace vorla {

grpc::Status VorlaApiService::ConfigEdit(grpc::ServerContext*, const vlapi::ConfigEditRequest*,
                                         vlapi::ConfigEditReply*) {
  std::lock_guard<std::mutex> lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  return not_implemented_status();
}

grpc::Status VorlaApiService::ConfigDescribe(grpc::ServerContext*, const vlapi::ConfigDescribeRequest*,
                                             vlapi::ConfigDescribeReply*) {
  std::lock_guard<std::mutex> lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  return not_implemented_status();
}

grpc::Status VorlaApiService::ConfigDelete(grpc::ServerContext*, const vlapi::ConfigDeleteRequest*,
                                           vlapi::ConfigDeleteReply*) {
  std::lock_guard<std::mutex> lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  return not_implemented_status();
}

}  // namespace vorla
