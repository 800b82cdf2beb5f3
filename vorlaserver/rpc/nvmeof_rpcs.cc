// Fabric targets and remote targets, which this server does not offer: the target methods answer OK with
// an empty reply, the remote-target methods status 12 "Feature not supported for Windows". No lock, no gate.
#include "vorlaserver/rpc/api_service.h"
#include "vorlaserver/rpc/rpc_util.h"

namespace vorla {

// Answers the NVMe-oF calls with fixed results: parameters are unnamed because no request is read
// and no reply is filled, so repeating or reordering calls changes nothing. Since no service state
// is touched, service_mutex is not needed; a handler that starts using drives or groups must take
// it and pass service_gate, as the drive handlers do.
grpc::Status VorlaApiService::NVMeoFTargetCreate(grpc::ServerContext*, const vlapi::NVMeoFTargetCreateRequest*,
                                                 vlapi::NVMeoFTargetCreateReply*) {
  return grpc::Status::OK;
}

grpc::Status VorlaApiService::NVMeoFTargetDelete(grpc::ServerContext*, const vlapi::NVMeoFTargetDeleteRequest*,
                                                 vlapi::NVMeoFTargetDeleteReply*) {
  // OK comes back for whatever target the request names, known or not, so a repeated delete
  // succeeds too.
  return grpc::Status::OK;
}

grpc::Status VorlaApiService::NVMeoFTargetExport(grpc::ServerContext*, const vlapi::NVMeoFTargetExportRequest*,
                                                 vlapi::NVMeoFTargetExportReply*) {
  return grpc::Status::OK;
}

grpc::Status VorlaApiService::NVMeoFTargetUnexport(grpc::ServerContext*, const vlapi::NVMeoFTargetUnexportRequest*,
                                                   vlapi::NVMeoFTargetUnexportReply*) {
  return grpc::Status::OK;
}

grpc::Status VorlaApiService::NVMeoFTargetList(grpc::ServerContext*, const vlapi::NVMeoFTargetListRequest*,
                                               vlapi::NVMeoFTargetListReply*) {
  // The untouched reply keeps its protobuf defaults, so the client reads a successful, empty
  // listing.
  return grpc::Status::OK;
}

grpc::Status VorlaApiService::NVMeoFTargetDescribe(grpc::ServerContext*, const vlapi::NVMeoFTargetDescribeRequest*,
                                                   vlapi::NVMeoFTargetDescribeReply*) {
  // Unlike PhysicalDriveDescribe, an unknown name gives OK with default fields, not NOT_FOUND.
  return grpc::Status::OK;
}

grpc::Status VorlaApiService::RemoteTargetConnect(grpc::ServerContext*, const vlapi::RemoteTargetConnectRequest*,
                                                  vlapi::RemoteTargetConnectReply*) {
  // Status 12 is gRPC's UNIMPLEMENTED, which tells clients that retrying will not help.
  return unsupported_feature_status();
}

grpc::Status VorlaApiService::RemoteTargetDisconnect(grpc::ServerContext*, const vlapi::RemoteTargetDisconnectRequest*,
                                                     vlapi::RemoteTargetDisconnectReply*) {
  return unsupported_feature_status();
}

grpc::Status VorlaApiService::RemoteTargetList(grpc::ServerContext*, const vlapi::RemoteTargetListRequest*,
                                               vlapi::RemoteTargetListReply*) {
  // Listing fails too, so a client cannot mistake the answer for an empty list.
  return unsupported_feature_status();
}

}  // namespace vorla
