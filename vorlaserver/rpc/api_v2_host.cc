// The second API is not built yet: the server serves `vlapi.VorlaAPI` alone. Replace this body with the
// construction of the `vlapiv2.VorlaAPIV2` service when it lands.
#include "vorlaserver/rpc/api_v2_host.h"

#include <grpcpp/impl/codegen/service_type.h>

namespace vorla {

std::unique_ptr<grpc::Service> make_api_v2_service(std::shared_ptr<VorlaService>) { return nullptr; }

}  // namespace vorla
