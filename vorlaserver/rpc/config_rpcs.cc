// Configuration handlers for the two items without RPCs of their own: the LED configuration (applied to the
// LED manager and stored in led_conf) and the self-encrypting drives' keys (stored, protected, in
// sed_conf; never returned).
#include <mutex>

#include "vorlaapi.pb.h"
#include "vorlaserver/common/log.h"
#include "vorlaserver/core/config_store.h"
#include "vorlaserver/core/vorla_service.h"
#include "vorlaserver/led/led_manager.h"
#include "vorlaserver/rpc/api_service.h"
#include "vorlaserver/rpc/rpc_util.h"

namespace vorla {

namespace {

grpc::Status unknown_type(int type) {
  return {grpc::StatusCode::NOT_FOUND, "Unknown config type: " + std::to_string(type)};
}

std::shared_ptr<VorlaLedManager> led_manager(VorlaService& svc) {
  if (!svc.led_mgr) svc.led_mgr = VorlaLedManager::instance(svc.handle);
  return svc.led_mgr;
}

}  // namespace

grpc::Status VorlaApiService::ConfigEdit(grpc::ServerContext*, const vlapi::ConfigEditRequest* req,
                                         vlapi::ConfigEditReply*) {
  std::lock_guard<std::mutex> lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  switch (req->type()) {
    case vlapi::CT_LED: {
      const vlapi::LedConfig conf = req->has_led_conf() ? req->led_conf() : vlapi::LedConfig();
      auto led = led_manager(*svc_);
      // A configuration the manager cannot use is refused before anything changes.
      if (!led || led->set_config(conf) < 0)
        return {grpc::StatusCode::INVALID_ARGUMENT, "Invalid LED config"};
      svc_->config->set_led_config(conf);
      break;
    }
    case vlapi::CT_SED: {
      const vlapi::SedConfig conf = req->has_sed_conf() ? req->sed_conf() : vlapi::SedConfig();
      for (const auto& [guid, keys] : conf.key_map()) {
        for (const auto& [range, key] : keys.range_key()) {
          if (svc_->config->set_sed_key(guid, range, key) < 0) {
            logger()->error("Failed to store the SED key of {}", guid);
            return {grpc::StatusCode::INTERNAL, "Failed to store the SED key of " + guid};
          }
        }
      }
      break;
    }
    default:
      return unknown_type(int(req->type()));
  }
  svc_->save_config_and_notify();
  return grpc::Status::OK;
}

grpc::Status VorlaApiService::ConfigDescribe(grpc::ServerContext*, const vlapi::ConfigDescribeRequest* req,
                                             vlapi::ConfigDescribeReply* reply) {
  std::lock_guard<std::mutex> lock(svc_->service_mutex);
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
  std::lock_guard<std::mutex> lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  switch (req->type()) {
    case vlapi::CT_LED:
      if (auto led = led_manager(*svc_)) led->clear_config();
      svc_->config->proto().clear_led_conf();
      break;
    case vlapi::CT_SED: {
      const vlapi::SedDeleteRequest del = req->has_sed_req() ? req->sed_req() : vlapi::SedDeleteRequest();
      if (del.flags() == 1) {
        svc_->config->proto().mutable_sed_conf()->clear_key_map();
      } else {
        // Deleting by drive always removes the key of range 0.
        if (!svc_->config->has_sed_key(del.guid(), 0))
          return {grpc::StatusCode::NOT_FOUND, del.guid() + " not found in SED key map"};
        svc_->config->remove_sed_key(del.guid(), 0);
      }
      break;
    }
    default:
      return unknown_type(int(req->type()));
  }
  svc_->save_config_and_notify();
  return grpc::Status::OK;
}

}  // namespace vorla
