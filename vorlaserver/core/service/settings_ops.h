// The service's configuration items (core/settings_service.h) over its LED manager and its configuration.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vorlaserver/core/settings_service.h"

namespace vorla {

class VorlaService;

class ServiceSettings final : public SettingsService {
 public:
  explicit ServiceSettings(VorlaService& svc) : svc_(svc) {}

  OpOutcome set_led_config(const vlapi::LedConfig& conf) override;
  OpOutcome led_config(vlapi::LedConfig& conf) override;
  OpOutcome clear_led_config() override;
  OpOutcome add_sed_keys(const vlapi::SedConfig& conf) override;
  std::vector<std::string> sed_drives() override;
  OpOutcome remove_sed_key(const std::string& guid, uint32_t range) override;
  OpOutcome clear_sed_keys() override;

 private:
  VorlaService& svc_;
};

}  // namespace vorla
