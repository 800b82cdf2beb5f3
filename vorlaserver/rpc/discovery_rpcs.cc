// Drive discovery: the NVMe and SCSI disks of the machine (ungated).
// Each method answers "Not implemented" (status 12) until its handler is built; replace one body at a time.
#include <mutex>

#include "vorlaserver/core/vorla_service.h"
#include "vorlaserver/rpc/api_service.h"
#include "vorlaserver/rpc/rpc_util.h"

namespace vorla {

grpc::Status VorlaApiService::NVMeDriveList(grpc::ServerContext*, const vlapi::NVMeDriveListRequest*,
                                            vlapi::NVMeDriveListReply*) {
  return not_implemented_status();
}

grpc::Status VorlaApiService::NVMeDriveListPath(grpc::ServerContext*, const vlapi::NVMeDriveListPathRequest*,
                                                vlapi::NVMeDriveListPathReply*) {
  return not_implemented_status();
}

grpc::Status VorlaApiService::SCSIDriveList(grpc::ServerContext*, const vlapi::SCSIDriveListRequest*,
                                            vlapi::SCSIDriveListReply*) {
  return not_implemented_status();
}

}  // namespace vorla
