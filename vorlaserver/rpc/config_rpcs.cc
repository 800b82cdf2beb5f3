// Configuration handlers for the two items without RPCs of their own: the LED configuration (applied to the
// LED manager and stored in led_conf) and the self-encrypting drives' keys (stored, protected, in
// sed_conf; never returned).
#include <mutex>

#include "vorlaapi.pb.h"
#include "vorlaserver/common/log.h"
#include "vorlaserver/core/config_store.h"
#include "vorlaserver/core/str_util.h"
#include "vorlaserver/core/service/vorla_service.h"
#include "vorlaserver/led/led_manager.h"
#include "vorlaserver/rpc/api_service.h"
#include "vorlaserver/core/service/config_change.h"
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

std::shared_ptr<VorlaLedManager> led_manager(VorlaService& svc) REQUIRES(svc.service_mutex) {
  if (!svc.led_mgr) svc.led_mgr = VorlaLedManager::instance(svc.handle);
  return svc.led_mgr;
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

// Puts the LED manager back to the stored LED configuration `conf` (none when absent).
void restore_led(VorlaLedManager& led, const vlapi::VorlaConfig& conf) {
  if (conf.has_led_conf())
    (void)led.set_config(conf.led_conf());
  else
    led.clear_config();
}

}  // namespace

grpc::Status VorlaApiService::ConfigEdit(grpc::ServerContext*, const vlapi::ConfigEditRequest* req,
                                         vlapi::ConfigEditReply*) {
  platform::MutexLock lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  // The edit is undone when its save fails, so memory, file and drives keep the same configuration.
  ConfigChange change(*svc_, "ConfigEdit");
  const vlapi::VorlaConfig previous = svc_->config->proto();
  switch (req->type()) {
    case vlapi::CT_LED: {
      const vlapi::LedConfig conf = req->has_led_conf() ? req->led_conf() : vlapi::LedConfig();
      if (conf.ByteSizeLong() > kMaxLedConfigBytes)
        return invalid("LED config is larger than " + std::to_string(kMaxLedConfigBytes) + " bytes");
      // A configuration the manager cannot use is refused before anything changes.
      if (std::string why = led_config_problem(conf); !why.empty()) return invalid("Invalid LED config: " + why);
      std::shared_ptr<VorlaLedManager> led = led_manager(*svc_);
      if (!led || led->set_config(conf) < 0)
        return {grpc::StatusCode::INVALID_ARGUMENT, "Invalid LED config"};
      change.on_undo([led, previous] { restore_led(*led, previous); });
      svc_->config->set_led_config(conf);
      break;
    }
    case vlapi::CT_SED: {
      const vlapi::SedConfig conf = req->has_sed_conf() ? req->sed_conf() : vlapi::SedConfig();
      if (grpc::Status bad = check_sed_conf(conf); !bad.ok()) return bad;
      for (const auto& [guid, keys] : conf.key_map()) {
        for (const auto& [range, key] : keys.range_key()) {
          if (svc_->config->set_sed_key(guid, range, key) < 0) {
            logger()->error("Failed to store the SED key of {}", quote_input(guid));
            svc_->config->proto() = previous;
            return {grpc::StatusCode::INTERNAL, "Failed to store the SED key of " + quote_input(guid)};
          }
        }
      }
      break;
    }
    default:
      return unknown_type(int(req->type()));
  }
  return change.commit();
}

grpc::Status VorlaApiService::ConfigDescribe(grpc::ServerContext*, const vlapi::ConfigDescribeRequest* req,
                                             vlapi::ConfigDescribeReply* reply) {
  platform::MutexLock lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  switch (req->type()) {
    case vlapi::CT_LED: {
      auto led = led_manager(*svc_);
      if (!led || !led->enabled()) return {grpc::StatusCode::NOT_FOUND, "LED config does not exist"};
      *reply->mutable_led_conf() = svc_->config->proto().led_conf();
      return grpc::Status::OK;
    }
    case vlapi::CT_SED: {
      const auto& keys = svc_->config->proto().sed_conf().key_map();
      if (keys.empty()) return grpc::Status::OK;
      auto* out = reply->mutable_sed_reply();
      for (const auto& [guid, k] : keys) out->add_guids(guid);
      return grpc::Status::OK;
    }
    default:
      return unknown_type(int(req->type()));
  }
}

grpc::Status VorlaApiService::ConfigDelete(grpc::ServerContext*, const vlapi::ConfigDeleteRequest* req,
                                           vlapi::ConfigDeleteReply*) {
  platform::MutexLock lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  ConfigChange change(*svc_, "ConfigDelete");
  switch (req->type()) {
    case vlapi::CT_LED:
      if (auto led = led_manager(*svc_)) {
        led->clear_config();
        change.on_undo([led, previous = svc_->config->proto()] { restore_led(*led, previous); });
      }
      svc_->config->proto().clear_led_conf();
      break;
    case vlapi::CT_SED: {
      const vlapi::SedDeleteRequest del = req->has_sed_req() ? req->sed_req() : vlapi::SedDeleteRequest();
      if (del.flags() == 1) {
        svc_->config->proto().mutable_sed_conf()->clear_key_map();
      } else {
        // The key of the named locking range goes (range 0 when none is named, which is what the
        // command-line client sends); the drive's other ranges keep theirs.
        if (grpc::Status text = refuse_control_chars(del.guid(), "SED drive identifier", ""); !text.ok())
          return text;
        const uint32_t range = del.range();
        if (!svc_->config->has_sed_key(del.guid(), range))
          return {grpc::StatusCode::NOT_FOUND,
                  quote_input(del.guid()) + (range ? " range " + std::to_string(range) : "") +
                      " not found in SED key map"};
        svc_->config->remove_sed_key(del.guid(), range);
      }
      break;
    }
    default:
      return unknown_type(int(req->type()));
  }
  return change.commit();
}

}  // namespace vorla
