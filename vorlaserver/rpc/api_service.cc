// The gRPC service object: holds the core service for the handlers.
#include "vorlaserver/rpc/api_service.h"

#include "vorlaserver/core/service/drive_ops.h"
#include "vorlaserver/core/service/group_ops.h"
#include "vorlaserver/core/service/settings_ops.h"
#include "vorlaserver/core/service/vorla_service.h"

namespace vorla {

VorlaApiService::VorlaApiService(std::shared_ptr<VorlaService> service)
    : svc_(std::move(service)),
      groups_(std::make_unique<ServiceGroups>(*svc_)),
      drives_(std::make_unique<ServiceDrives>(*svc_)),
      settings_(std::make_unique<ServiceSettings>(*svc_)) {}

VorlaApiService::~VorlaApiService() = default;

}  // namespace vorla
