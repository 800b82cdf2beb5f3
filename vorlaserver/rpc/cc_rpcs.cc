// Consistency-check handlers: schedule, policy, exclusions, describe, manual start and stop.
// Each method answers "Not implemented" (status 12) until its handler is built; replace one body at a time.
#include <mutex>

#include "vorlaserver/core/vorla_service.h"
#include "vorlaserver/rpc/api_service.h"
#include "vorlaserver/rpc/rpc_util.h"

namespace vorla {

grpc::Status VorlaApiService::CCSetScheduleMode(grpc::ServerContext*, const vlapi::CCSetScheduleModeRequest*,
                                                vlapi::Void*) {
  std::lock_guard<std::mutex> lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  return not_implemented_status();
}

grpc::Status VorlaApiService::CCSetPolicy(grpc::ServerContext*, const vlapi::CCSetPolicyRequest*, vlapi::Void*) {
  std::lock_guard<std::mutex> lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  return not_implemented_status();
}

grpc::Status VorlaApiService::CCSetExcludedDGs(grpc::ServerContext*, const vlapi::CCSetExcludedDGsRequest*,
                                               vlapi::Void*) {
  std::lock_guard<std::mutex> lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  return not_implemented_status();
}

grpc::Status VorlaApiService::CCDescribe(grpc::ServerContext*, const vlapi::Void*, vlapi::CCDescribeReply*) {
  std::lock_guard<std::mutex> lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  return not_implemented_status();
}

grpc::Status VorlaApiService::CCStartManualTask(grpc::ServerContext*, const vlapi::CCStartManualTaskRequest*,
                                                vlapi::Void*) {
  std::lock_guard<std::mutex> lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  return not_implemented_status();
}

grpc::Status VorlaApiService::CCStopCurrentTask(grpc::ServerContext*, const vlapi::Void*, vlapi::Void*) {
  std::lock_guard<std::mutex> lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  return not_implemented_status();
}

}  // namespace vorla
