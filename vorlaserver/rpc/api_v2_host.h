// The second API service (`vlapiv2.VorlaAPIV2`) as the run sequence builds it: made from the running
// service, registered beside `vlapi.VorlaAPI`, deleted after the gRPC server (teardown action A3).
#pragma once

#include <memory>

namespace grpc {
class Service;
}

namespace vorla {

class VorlaService;

// The service object, or empty while the second API is not built (the server then serves only the first).
std::unique_ptr<grpc::Service> make_api_v2_service(std::shared_ptr<VorlaService> service);

}  // namespace vorla
