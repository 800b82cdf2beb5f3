// The gRPC face of the service: the `vlapi.VorlaAPI` service class. Each method is one handler; the
// handlers live one file per group (service_rpcs.cc, discovery_rpcs.cc, pd_rpcs.cc, dg_rpcs.cc, vd_rpcs.cc,
// nvmeof_rpcs.cc, config_rpcs.cc, event_rpcs.cc, cc_rpcs.cc) and follow the conventions of rpc_util.h: take
// the service lock, pass the service gate, do the work, save and notify, kick the gpu thread.
//
// The handlers reach the core through service(): a shared VorlaService that outlives the gRPC server; the
// drive-group, physical-drive and configuration handlers through its group and drive operations and its
// configuration items (drives/group_service.h, drives/drive_service.h, core/settings_service.h).
#pragma once

#include <memory>

#include "vorlaapi.grpc.pb.h"

namespace vorla {

// Receives the vlapi.VorlaAPI calls and maps them onto one shared VorlaService. The constructor
// takes a share of the service and builds three helpers over it for group, drive and settings
// work; the handlers reach the core through service() or these helpers. gRPC may run several
// handlers at once on different threads against the same object, so a field added to the class is
// shared between calls. These types are only declared here, so code that needs their full
// definition, such as the destructor, has to live in a .cc file.
class VorlaService;
class GroupService;
class DriveService;
class SettingsService;

// Derives from the generated synchronous service class, whose own version of a method answers
// UNIMPLEMENTED. A handler dropped from this class would therefore still compile and link, and
// clients would meet that status at run time.
class VorlaApiService final : public vlapi::VorlaAPI::Service {
 public:
  // Needs a non-null service: the initialisers of the three helpers dereference svc_ straight
  // away. The pointer is moved into svc_ first, so they must use svc_ and not the parameter, which
  // is empty by then.
  explicit VorlaApiService(std::shared_ptr<VorlaService> service);
  // Defaulted in api_service.cc, where the helper headers are included. Defaulting it here would
  // make unique_ptr delete types that are only forward-declared, which does not compile.
  ~VorlaApiService() override;

  // Gives a mutable reference although the method is const, and takes no lock itself. The
  // reference stays valid as long as this object, since svc_ holds a share of the service.
  VorlaService& service() const { return *svc_; }

  // The handlers share one shape: gRPC owns context, request and reply and keeps them alive just
  // until the handler returns, so none of these pointers may be kept for later work. The reply
  // reaches the client only with an OK status; with another status the client gets the code and
  // message alone.
  grpc::Status Version(grpc::ServerContext* context, const vlapi::VersionRequest* request,
                       vlapi::VersionReply* reply) override;
  grpc::Status Ping(grpc::ServerContext* context, const vlapi::PingRequest* request, vlapi::PingReply* reply) override;
  grpc::Status ServiceStatus(grpc::ServerContext* context, const vlapi::ServiceStatusRequest* request,
                             vlapi::ServiceStatusReply* reply) override;
  grpc::Status NVMeDriveList(grpc::ServerContext* context, const vlapi::NVMeDriveListRequest* request,
                             vlapi::NVMeDriveListReply* reply) override;
  grpc::Status NVMeDriveListPath(grpc::ServerContext* context, const vlapi::NVMeDriveListPathRequest* request,
                                 vlapi::NVMeDriveListPathReply* reply) override;
  grpc::Status SCSIDriveList(grpc::ServerContext* context, const vlapi::SCSIDriveListRequest* request,
                             vlapi::SCSIDriveListReply* reply) override;
  // The override keyword ties the signature to the generated base: if the request or reply type
  // changes in the proto, the mismatch is a compile error here instead of an overload that gRPC
  // never calls.
  grpc::Status PhysicalDriveCreate(grpc::ServerContext* context, const vlapi::PhysicalDriveCreateRequest* request,
                                   vlapi::PhysicalDriveCreateReply* reply) override;
  grpc::Status PhysicalDriveList(grpc::ServerContext* context, const vlapi::PhysicalDriveListRequest* request,
                                 vlapi::PhysicalDriveListReply* reply) override;
  grpc::Status PhysicalDriveListID(grpc::ServerContext* context, const vlapi::PhysicalDriveListIDRequest* request,
                                   vlapi::PhysicalDriveListIDReply* reply) override;
  grpc::Status PhysicalDriveDescribe(grpc::ServerContext* context, const vlapi::PhysicalDriveDescribeRequest* request,
                                     vlapi::PhysicalDriveDescribeReply* reply) override;
  grpc::Status PhysicalDriveDelete(grpc::ServerContext* context, const vlapi::PhysicalDriveDeleteRequest* request,
                                   vlapi::PhysicalDriveDeleteReply* reply) override;
  grpc::Status PhysicalDriveReplace(grpc::ServerContext* context, const vlapi::PhysicalDriveReplaceRequest* request,
                                    vlapi::PhysicalDriveReplaceReply* reply) override;
  grpc::Status PhysicalDriveEdit(grpc::ServerContext* context, const vlapi::PhysicalDriveEditRequest* request,
                                 vlapi::PhysicalDriveEditReply* reply) override;
  grpc::Status DriveGroupCreate(grpc::ServerContext* context, const vlapi::DriveGroupCreateRequest* request,
                                vlapi::DriveGroupCreateReply* reply) override;
  grpc::Status DriveGroupEdit(grpc::ServerContext* context, const vlapi::DriveGroupEditRequest* request,
                              vlapi::DriveGroupEditReply* reply) override;
  grpc::Status DriveGroupList(grpc::ServerContext* context, const vlapi::DriveGroupListRequest* request,
                              vlapi::DriveGroupListReply* reply) override;
  grpc::Status DriveGroupListID(grpc::ServerContext* context, const vlapi::DriveGroupListIDRequest* request,
                                vlapi::DriveGroupListIDReply* reply) override;
  grpc::Status DriveGroupDescribe(grpc::ServerContext* context, const vlapi::DriveGroupDescribeRequest* request,
                                  vlapi::DriveGroupDescribeReply* reply) override;
  grpc::Status DriveGroupDelete(grpc::ServerContext* context, const vlapi::DriveGroupDeleteRequest* request,
                                vlapi::DriveGroupDeleteReply* reply) override;
  // Runs on a gRPC server thread, which stays taken until the handler returns, so a long operation
  // done inside the call holds that thread for its whole length.
  grpc::Status VirtualDriveCreate(grpc::ServerContext* context, const vlapi::VirtualDriveCreateRequest* request,
                                  vlapi::VirtualDriveCreateReply* reply) override;
  grpc::Status VirtualDriveEdit(grpc::ServerContext* context, const vlapi::VirtualDriveEditRequest* request,
                                vlapi::VirtualDriveEditReply* reply) override;
  grpc::Status VirtualDriveList(grpc::ServerContext* context, const vlapi::VirtualDriveListRequest* request,
                                vlapi::VirtualDriveListReply* reply) override;
  grpc::Status VirtualDriveListID(grpc::ServerContext* context, const vlapi::VirtualDriveListIDRequest* request,
                                  vlapi::VirtualDriveListIDReply* reply) override;
  grpc::Status VirtualDriveDescribe(grpc::ServerContext* context, const vlapi::VirtualDriveDescribeRequest* request,
                                    vlapi::VirtualDriveDescribeReply* reply) override;
  grpc::Status VirtualDriveDelete(grpc::ServerContext* context, const vlapi::VirtualDriveDeleteRequest* request,
                                  vlapi::VirtualDriveDeleteReply* reply) override;
  // An exception that escapes a handler is caught by gRPC and turned into status UNKNOWN, so a
  // failure the client has to understand must come back as a returned status.
  grpc::Status NVMeoFTargetCreate(grpc::ServerContext* context, const vlapi::NVMeoFTargetCreateRequest* request,
                                  vlapi::NVMeoFTargetCreateReply* reply) override;
  grpc::Status NVMeoFTargetDelete(grpc::ServerContext* context, const vlapi::NVMeoFTargetDeleteRequest* request,
                                  vlapi::NVMeoFTargetDeleteReply* reply) override;
  grpc::Status RemoteTargetConnect(grpc::ServerContext* context, const vlapi::RemoteTargetConnectRequest* request,
                                   vlapi::RemoteTargetConnectReply* reply) override;
  grpc::Status RemoteTargetDisconnect(grpc::ServerContext* context, const vlapi::RemoteTargetDisconnectRequest* request,
                                      vlapi::RemoteTargetDisconnectReply* reply) override;
  grpc::Status RemoteTargetList(grpc::ServerContext* context, const vlapi::RemoteTargetListRequest* request,
                                vlapi::RemoteTargetListReply* reply) override;
  grpc::Status NVMeoFTargetExport(grpc::ServerContext* context, const vlapi::NVMeoFTargetExportRequest* request,
                                  vlapi::NVMeoFTargetExportReply* reply) override;
  grpc::Status NVMeoFTargetUnexport(grpc::ServerContext* context, const vlapi::NVMeoFTargetUnexportRequest* request,
                                    vlapi::NVMeoFTargetUnexportReply* reply) override;
  grpc::Status NVMeoFTargetList(grpc::ServerContext* context, const vlapi::NVMeoFTargetListRequest* request,
                                vlapi::NVMeoFTargetListReply* reply) override;
  grpc::Status NVMeoFTargetDescribe(grpc::ServerContext* context, const vlapi::NVMeoFTargetDescribeRequest* request,
                                    vlapi::NVMeoFTargetDescribeReply* reply) override;
  grpc::Status ConfigEdit(grpc::ServerContext* context, const vlapi::ConfigEditRequest* request,
                          vlapi::ConfigEditReply* reply) override;
  grpc::Status ConfigDescribe(grpc::ServerContext* context, const vlapi::ConfigDescribeRequest* request,
                              vlapi::ConfigDescribeReply* reply) override;
  grpc::Status ConfigDelete(grpc::ServerContext* context, const vlapi::ConfigDeleteRequest* request,
                            vlapi::ConfigDeleteReply* reply) override;
  grpc::Status EventList(grpc::ServerContext* context, const vlapi::EventListRequest* request,
                         vlapi::EventListReply* reply) override;
  // Replies with the shared Void message instead of a reply type of its own, as the CC setters and
  // the start and stop calls do. A field added to Void would appear in all of these replies, and
  // in the requests of CCDescribe, CCStopCurrentTask and the two calls of the second API, which
  // take Void too.
  grpc::Status EventDelete(grpc::ServerContext* context, const vlapi::EventDeleteRequest* request,
                           vlapi::Void* reply) override;
  grpc::Status EventJson(grpc::ServerContext* context, const vlapi::EventJsonRequest* request,
                         vlapi::EventJsonReply* reply) override;
  grpc::Status CCSetScheduleMode(grpc::ServerContext* context, const vlapi::CCSetScheduleModeRequest* request,
                                 vlapi::Void* reply) override;
  grpc::Status CCSetPolicy(grpc::ServerContext* context, const vlapi::CCSetPolicyRequest* request,
                           vlapi::Void* reply) override;
  grpc::Status CCSetExcludedDGs(grpc::ServerContext* context, const vlapi::CCSetExcludedDGsRequest* request,
                                vlapi::Void* reply) override;
  grpc::Status CCDescribe(grpc::ServerContext* context, const vlapi::Void* request,
                          vlapi::CCDescribeReply* reply) override;
  grpc::Status CCStartManualTask(grpc::ServerContext* context, const vlapi::CCStartManualTaskRequest* request,
                                 vlapi::Void* reply) override;
  grpc::Status CCStopCurrentTask(grpc::ServerContext* context, const vlapi::Void* request, vlapi::Void* reply) override;

 private:
  // Must stay the first field: members are initialised in declaration order, and the three below
  // are built from *svc_. Destruction runs in reverse, so the helpers go before this share of the
  // service is given up.
  std::shared_ptr<VorlaService> svc_;
  // Held through the GroupService type while the constructor makes a ServiceGroups, so deleting it
  // here relies on GroupService having a virtual destructor.
  std::unique_ptr<GroupService> groups_;  // over *svc_
  // A ServiceDrives behind the DriveService type, so handlers can use what DriveService declares
  // and do not depend on the concrete class.
  std::unique_ptr<DriveService> drives_;  // over *svc_
  // A ServiceSettings, built last and so destroyed first. Like the other two it is handed *svc_
  // and not the shared_ptr, so svc_ is what keeps the service alive for it.
  std::unique_ptr<SettingsService> settings_;  // over *svc_
};

}  // namespace vorla
