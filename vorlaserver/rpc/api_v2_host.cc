// Construction and stream ending of the second API service for the run sequence.
#include "vorlaserver/rpc/api_v2_host.h"

#include "vorlaserver/core/service/vorla_service.h"
#include "vorlaserver/rpc/api_v2_service.h"

namespace vorla {

std::unique_ptr<grpc::Service> make_api_v2_service(std::shared_ptr<VorlaService> service) {
  std::shared_ptr<ResourceUpdateNotifier> notifier = service ? service->notifier : nullptr;
  return std::make_unique<VorlaAPIV2Service>(std::move(notifier), std::move(service));
}

void end_api_v2_streams(grpc::Service* api_v2) {
  if (auto* v2 = dynamic_cast<VorlaAPIV2Service*>(api_v2)) v2->end_streams();
}

}  // namespace vorla
