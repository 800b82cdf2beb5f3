// The service gate and the fixed answers shared by the handlers.
#include "vorlaserver/rpc/rpc_util.h"

#include "vorlaserver/core/vorla_service.h"

namespace vorla {

grpc::Status service_gate(const VorlaService& service) {
  if (service.tcc_switch_pending) return {grpc::StatusCode::UNAVAILABLE, kTccPendingText};
  if (service.hags_switch_pending) return {grpc::StatusCode::UNAVAILABLE, kHagsPendingText};
  if (!service.activated) return {grpc::StatusCode::UNAVAILABLE, kNotActivatedText};
  return grpc::Status::OK;
}

grpc::Status not_implemented_status() { return {grpc::StatusCode::UNIMPLEMENTED, "Not implemented"}; }

grpc::Status unsupported_feature_status() {
  return {grpc::StatusCode::UNIMPLEMENTED, "Feature not supported for Windows"};
}

}  // namespace vorla
