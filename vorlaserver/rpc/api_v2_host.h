// The second API service (`vlapiv2.VorlaAPIV2`) as the run sequence builds it: made from the running
// service and its notifier, registered beside `vlapi.VorlaAPI`, its streams ended before the gRPC server
// shuts down, deleted after the server (teardown action A3).
#pragma once

#include <memory>

namespace grpc {
class Service;
}

namespace vorla {

class VorlaService;

// The service object for `service` (which must hold the resource-change notifier to feed the streams).
std::unique_ptr<grpc::Service> make_api_v2_service(std::shared_ptr<VorlaService> service);

// Ends every open change stream of a service made by make_api_v2_service, and every later one at once.
// Does nothing for null.
void end_api_v2_streams(grpc::Service* api_v2);

}  // namespace vorla
