// Conventions every VorlaAPI handler follows, and the helpers that carry them out.
//
// Shape of a gated handler (REQUIRES nothing held on entry):
//
//   grpc::Status VorlaApiService::DriveGroupDelete(grpc::ServerContext*, const Req* req, Reply* reply) {
//     std::lock_guard<std::mutex> lock(svc_->service_mutex);           // whole body
//     if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
//     ConfigChange change(*svc_, "DeleteDG");                        // before a change that must persist
//     ... the work; a refusal: log it with the handler's prefix, return {code, message without prefix} ...
//     if (grpc::Status saved = change.commit(); !saved.ok()) return saved;  // undone when not stored
//     svc_->kick_gpu_thread(false);                                  // when the GPU must see the change
//     return grpc::Status::OK;
//   }
//
// Ungated handlers (Version, Ping, ServiceStatus, the drive discovery, EventJson, the unsupported-feature
// methods) take no lock and no gate.
#pragma once

#include <string>

#include <grpcpp/support/status.h>

namespace vorla {

class VorlaService;

// Status 14 texts of the service gate (with the CR LF after "activated").
inline constexpr const char* kNotActivatedText = "Service not activated";
inline constexpr const char* kTccPendingText =
    "Service not activated\r\nDue to switch GPU to TCC mode, Please reboot system to active service.";
inline constexpr const char* kHagsPendingText =
    "Service not activated\r\nDue to enable hardware-accelerated GPU scheduling, Please reboot system to "
    "active service.";

// The service gate: OK when the service can work; else status 14 with the TCC text, the GPU-scheduling
// text or "Service not activated", checked in this order. REQUIRES: service_mutex held.
grpc::Status service_gate(const VorlaService& service);

// The answer of a handler that is not built yet: status 12 "Not implemented".
grpc::Status not_implemented_status();

// The answer of the remote-target methods: status 12 "Feature not supported for Windows".
grpc::Status unsupported_feature_status();

}  // namespace vorla
