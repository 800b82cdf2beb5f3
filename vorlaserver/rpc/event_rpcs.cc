// Event handlers: list, delete, and the catalogue as JSON (ungated).
// Each method answers "Not implemented" (status 12) until its handler is built; replace one body at a time.
#include <mutex>

#include "vorlaserver/core/vorla_service.h"
#include "vorlaserver/rpc/api_service.h"
#include "vorlaserver/rpc/rpc_util.h"

namespace vorla {

grpc::Status VorlaApiService::EventList(grpc::ServerContext*, const vlapi::EventListRequest*, vlapi::EventListReply*) {
  std::lock_guard<std::mutex> lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  return not_implemented_status();
}

grpc::Status VorlaApiService::EventDelete(grpc::ServerContext*, const vlapi::EventDeleteRequest*, vlapi::Void*) {
  std::lock_guard<std::mutex> lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  return not_implemented_status();
}

grpc::Status VorlaApiService::EventJson(grpc::ServerContext*, const vlapi::EventJsonRequest*, vlapi::EventJsonReply*) {
  return not_implemented_status();
}

}  // namespace vorla
