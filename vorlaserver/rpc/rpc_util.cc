// The service gate and the fixed answers shared by the handlers.
#include "vorlaserver/rpc/rpc_util.h"

#include "api/input_text.h"
#include "vorlaapi.pb.h"
#include "vorlaserver/common/log.h"
#include "vorlaserver/core/str_util.h"
#include "vorlaserver/core/service/vorla_service.h"

namespace vorla {

// Turns service state, bad request input and operation results into the gRPC statuses that
// handlers return. The gate and the two refuse_ checks answer OK when the handler may go on.
// Results of the work itself go through one table, used both for the status of a whole call and
// for the entries of a reply that lists refused ids. The refuse_ checks log what they reject,
// whereas the gate and the result conversions log nothing.
grpc::Status service_gate(const VorlaService& service) {
  if (service.tcc_switch_pending) return {grpc::StatusCode::UNAVAILABLE, kTccPendingText};
  if (service.hags_switch_pending) return {grpc::StatusCode::UNAVAILABLE, kHagsPendingText};
  if (!service.activated) return {grpc::StatusCode::UNAVAILABLE, kNotActivatedText};
  return grpc::Status::OK;
}

grpc::Status refuse_control_chars(std::string_view text, const char* what, const char* prefix) {
  if (!has_control_char(text)) return grpc::Status::OK;
  const std::string msg = std::string(what) + " must not hold control characters: " + quote_input(text);
  // The prefix goes to the log only; the client gets the bare message.
  logger()->warn("{}{}", prefix, msg);
  return {grpc::StatusCode::INVALID_ARGUMENT, msg};
}

grpc::Status refuse_long_list(size_t n, size_t limit, const char* what, const char* prefix) {
  // The limit itself is allowed: with limit 32, a list of 32 ids passes and one of 33 is refused.
  if (n <= limit) return grpc::Status::OK;
  const std::string msg = std::string(what) + " lists " + std::to_string(n) + " ids; at most " +
                          std::to_string(limit) + " exist";
  logger()->warn("{}{}", prefix, msg);
  return {grpc::StatusCode::INVALID_ARGUMENT, msg};
}

grpc::Status not_implemented_status() { return {grpc::StatusCode::UNIMPLEMENTED, "Not implemented"}; }

grpc::Status unsupported_feature_status() {
  return {grpc::StatusCode::UNIMPLEMENTED, "Feature not supported for Windows"};
}

namespace {

// kNotStored and kFailed share INTERNAL, so only the message tells a client which of them
// happened.
constexpr struct {
  OpResult result;
  grpc::StatusCode code;
} kOpStatus[] = {
    {OpResult::kOk, grpc::StatusCode::OK},
    {OpResult::kNotFound, grpc::StatusCode::NOT_FOUND},
    {OpResult::kInvalid, grpc::StatusCode::INVALID_ARGUMENT},
    {OpResult::kRefused, grpc::StatusCode::FAILED_PRECONDITION},
    {OpResult::kUnavailable, grpc::StatusCode::UNAVAILABLE},
    {OpResult::kExhausted, grpc::StatusCode::RESOURCE_EXHAUSTED},
    {OpResult::kNotStored, grpc::StatusCode::INTERNAL},
    {OpResult::kFailed, grpc::StatusCode::INTERNAL},
    {OpResult::kExists, grpc::StatusCode::ALREADY_EXISTS},
    {OpResult::kUnknown, grpc::StatusCode::UNKNOWN},
};

}  // namespace

grpc::StatusCode op_status_code(OpResult result) {
  for (const auto& row : kOpStatus)
    if (row.result == result) return row.code;
  // A result without a row gets the same code as kUnknown.
  return grpc::StatusCode::UNKNOWN;
}

grpc::Status op_status(const OpOutcome& outcome) {
  if (outcome.ok()) return grpc::Status::OK;
  return {op_status_code(outcome.result), outcome.message};
}

void set_refusal(vlapi::FailedIDStatus& failed, const OpRefusal& refusal) {
  failed.set_id(refusal.id);
  // The reply field carries the numeric gRPC code, so kNotFound is sent as 5.
  failed.set_code(static_cast<uint32_t>(op_status_code(refusal.result)));
  failed.set_error_message(refusal.message);
}

}  // namespace vorla
