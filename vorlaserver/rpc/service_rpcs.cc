// Service-level handlers: what the client talks to (Version), whether it answers (Ping) and whether it can
// work (ServiceStatus). Ungated and lock-free: they read single flags and numbers and change nothing.
#include <string>

#include "api/api_consts.h"
#include "vorlaserver/common/build_version.h"
#include "vorlaserver/core/ids.h"
#include "vorlaserver/core/service/vorla_service.h"
#include "vorlaserver/os/kdriver_ioctl.h"
#include "vorlaserver/rpc/api_service.h"

namespace vorla {

namespace {
constexpr int32_t kGpuType = 12;
}  // namespace

grpc::Status VorlaApiService::Version(grpc::ServerContext*, const vlapi::VersionRequest*, vlapi::VersionReply* reply) {
  reply->set_server_version(build_version());
  std::string kmod;
  if (svc_->handle && ioctl_get_driver_version(svc_->handle, kmod) == 0) reply->set_kmod_version(kmod);
  uint64_t low = 0, high = 0;
  svc_->config_uuid(low, high);
  reply->set_uuid_low(low);
  reply->set_uuid_high(high);
  reply->set_gpu_type(kGpuType);
  reply->set_product_line(product_name());
  return grpc::Status::OK;
}

grpc::Status VorlaApiService::Ping(grpc::ServerContext*, const vlapi::PingRequest* request, vlapi::PingReply* reply) {
  reply->set_seed(request->seed() ^ kPingHandshake);
  return grpc::Status::OK;
}

grpc::Status VorlaApiService::ServiceStatus(grpc::ServerContext*, const vlapi::ServiceStatusRequest*,
                                            vlapi::ServiceStatusReply* reply) {
  reply->set_service_ready(svc_->activated_flag());
  reply->set_controller_available(true);
  reply->set_need_reboot(svc_->reboot_pending());
  return grpc::Status::OK;
}

}  // namespace vorla
