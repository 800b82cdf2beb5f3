// Conventions every VorlaAPI handler follows, and the helpers that carry them out.
//
// Shape of a gated handler (REQUIRES nothing held on entry):
//
//   grpc::Status VorlaApiService::DriveGroupDelete(grpc::ServerContext*, const Req* req, Reply* reply) {
//     platform::MutexLock lock(svc_->service_mutex);                 // whole body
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

#include <cstddef>
#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

#include "vorlaserver/core/op_outcome.h"

namespace vlapi {
class FailedIDStatus;
}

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
// text or "Service not activated", checked in this order. It reads atomic flags only; a handler that passed
// it with service_mutex held keeps the answer for its body (activation and deactivation take the lock).
grpc::Status service_gate(const VorlaService& service);

// A caller's identifier, name or value that holds a control character (input_text.h): status 3
// "<what> must not hold control characters: <text, escaped>", logged at warning level with prefix. OK when
// it holds none. Such text would forge log lines and act on the terminal of whoever reads it back.
grpc::Status refuse_control_chars(std::string_view text, const char* what, const char* prefix);

// The most objects of each kind the system can have: drives, groups, virtual drives (8 in each group).
inline constexpr size_t kMostPds = 32;
inline constexpr size_t kMostDgs = 4;
inline constexpr size_t kMostVds = kMostDgs * 8;

// The most ids a list in a request may hold: as many as the system can have of that object.
// Status 3 "<what> lists <n> ids; at most <limit> exist" (logged at warning level with prefix) for a longer
// list, so that one request cannot hold the service for the time a huge list takes; OK otherwise.
grpc::Status refuse_long_list(size_t n, size_t limit, const char* what, const char* prefix);

// The status of an operation's result (the one table the handlers answer through):
// kNotFound 5, kInvalid 3, kRefused 9, kUnavailable 14, kExhausted 8, kNotStored 13, kFailed 13, kExists 6,
// kUnknown 2.
grpc::StatusCode op_status_code(OpResult result);
// OK for kOk, else {op_status_code(result), message}.
grpc::Status op_status(const OpOutcome& outcome);
// One id a deletion left alone, as the reply lists it: {id, op_status_code(result), message}.
void set_refusal(vlapi::FailedIDStatus& failed, const OpRefusal& refusal);

// The answer of a handler that is not built yet: status 12 "Not implemented".
grpc::Status not_implemented_status();

// The answer of the remote-target methods: status 12 "Feature not supported for Windows".
grpc::Status unsupported_feature_status();

}  // namespace vorla
