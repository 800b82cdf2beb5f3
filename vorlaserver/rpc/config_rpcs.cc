// Configuration handlers for the two items without RPCs of their own: the LED configuration and the
// self-encrypting drives' keys (never returned). Each decodes its request by type, passes the gate, has
// the service's configuration items (core/settings_service.h) do the work and answers through the result
// table of rpc_util.h.
#include <mutex>

#include "vorlaapi.pb.h"
#include "vorlaserver/core/settings_service.h"
#include "vorlaserver/core/str_util.h"
#include "vorlaserver/core/service/vorla_service.h"
#include "vorlaserver/rpc/api_service.h"
#include "vorlaserver/rpc/rpc_util.h"

namespace vorla {

namespace {

// Bounds of what a caller may add to the configuration. Drive identifiers are NQNs (at most 223 bytes) or
// WWIDs; keys are passphrases; an LED profile is a few hundred bytes (kMaxLedConfigBytes, led_manager.h).
constexpr size_t kMaxSedGuidBytes = 256;
constexpr size_t kMaxSedKeyBytes = 256;

grpc::Status unknown_type(int type) {
  return {grpc::StatusCode::NOT_FOUND, "Unknown config type: " + std::to_string(type)};
}

grpc::Status invalid(const std::string& message) { return {grpc::StatusCode::INVALID_ARGUMENT, message}; }

grpc::Status check_sed_conf(const vlapi::SedConfig& conf) {
  for (const auto& [guid, keys] : conf.key_map()) {
    if (grpc::Status text = refuse_control_chars(guid, "SED drive identifier", ""); !text.ok()) return text;
    if (guid.empty() || guid.size() > kMaxSedGuidBytes)
      return invalid("SED drive identifier must have 1 to " + std::to_string(kMaxSedGuidBytes) +
                     " bytes: " + quote_input(guid));
    for (const auto& [range, key] : keys.range_key()) {
      if (key.size() > kMaxSedKeyBytes)
        return invalid("SED key of " + quote_input(guid) + " is longer than " + std::to_string(kMaxSedKeyBytes) +
                       " bytes");
    }
  }
  return grpc::Status::OK;
}

}  // namespace

grpc::Status VorlaApiService::ConfigEdit(grpc::ServerContext*, const vlapi::ConfigEditRequest* req,
                                         vlapi::ConfigEditReply*) {
  platform::MutexLock lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  // An item the request leaves out is an empty one.
  switch (req->type()) {
    case vlapi::CT_LED:
      return op_status(settings_->set_led_config(req->led_conf()));
    case vlapi::CT_SED:
      if (grpc::Status bad = check_sed_conf(req->sed_conf()); !bad.ok()) return bad;
      return op_status(settings_->add_sed_keys(req->sed_conf()));
    default:
      return unknown_type(int(req->type()));
  }
}

grpc::Status VorlaApiService::ConfigDescribe(grpc::ServerContext*, const vlapi::ConfigDescribeRequest* req,
                                             vlapi::ConfigDescribeReply* reply) {
  platform::MutexLock lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  switch (req->type()) {
    case vlapi::CT_LED: {
      vlapi::LedConfig conf;
      if (OpOutcome found = settings_->led_config(conf); !found.ok()) return op_status(found);
      *reply->mutable_led_conf() = std::move(conf);
      return grpc::Status::OK;
    }
    case vlapi::CT_SED:
      // Without keys the reply holds no SED part at all.
      for (const std::string& guid : settings_->sed_drives()) reply->mutable_sed_reply()->add_guids(guid);
      return grpc::Status::OK;
    default:
      return unknown_type(int(req->type()));
  }
}

grpc::Status VorlaApiService::ConfigDelete(grpc::ServerContext*, const vlapi::ConfigDeleteRequest* req,
                                           vlapi::ConfigDeleteReply*) {
  platform::MutexLock lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  switch (req->type()) {
    case vlapi::CT_LED:
      return op_status(settings_->clear_led_config());
    case vlapi::CT_SED: {
      const vlapi::SedDeleteRequest& del = req->sed_req();
      if (del.flags() == 1) return op_status(settings_->clear_sed_keys());
      // The key of the named locking range goes (range 0 when none is named, which is what the
      // command-line client sends); the drive's other ranges keep theirs.
      if (grpc::Status text = refuse_control_chars(del.guid(), "SED drive identifier", ""); !text.ok()) return text;
      return op_status(settings_->remove_sed_key(del.guid(), del.range()));
    }
    default:
      return unknown_type(int(req->type()));
  }
}

}  // namespace vorla
