// The service's configuration items (core/settings_service.h) over its LED manager and its configuration.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vorlaserver/core/service/vorla_service.h"
#include "vorlaserver/core/settings_service.h"

namespace vorla {

// Its calls require the service's lock (the interface's callers hold it; the analysis checks the bodies).
class ServiceSettings final : public SettingsService {
 public:
  explicit ServiceSettings(VorlaService& svc) : svc_(svc) {}

  OpOutcome set_led_config(const vlapi::LedConfig& conf) REQUIRES(svc_.service_mutex) override;
  OpOutcome led_config(vlapi::LedConfig& conf) REQUIRES(svc_.service_mutex) override;
  OpOutcome clear_led_config() REQUIRES(svc_.service_mutex) override;
  OpOutcome add_sed_keys(const vlapi::SedConfig& conf) REQUIRES(svc_.service_mutex) override;
  std::vector<std::string> sed_drives() REQUIRES(svc_.service_mutex) override;
  OpOutcome remove_sed_key(const std::string& guid, uint32_t range) REQUIRES(svc_.service_mutex) override;
  OpOutcome clear_sed_keys() REQUIRES(svc_.service_mutex) override;

 private:
  VorlaService& svc_;
};

}  // namespace vorla
