// The service's configuration items: the LED configuration and the self-encrypting drives' keys.
#include "vorlaserver/core/service/settings_ops.h"

#include "vorlaapi.pb.h"
#include "vorlaserver/common/log.h"
#include "vorlaserver/core/config_store.h"
#include "vorlaserver/core/str_util.h"
#include "vorlaserver/core/service/config_change.h"
#include "vorlaserver/core/service/group_ops.h"
#include "vorlaserver/core/service/vorla_service.h"
#include "vorlaserver/led/led_manager.h"

namespace vorla {

namespace {

using R = OpResult;

// Puts the LED manager back to the stored LED configuration `conf` (none when absent).
void restore_led(VorlaLedManager& led, const vlapi::VorlaConfig& conf) {
  if (conf.has_led_conf())
    (void)led.set_config(conf.led_conf());
  else
    led.clear_config();
}

}  // namespace

OpOutcome ServiceSettings::set_led_config(const vlapi::LedConfig& conf) {
  // Measured as the serialized message; a configuration of exactly the limit still passes.
  if (conf.ByteSizeLong() > kMaxLedConfigBytes)
    return {R::kInvalid, "LED config is larger than " + std::to_string(kMaxLedConfigBytes) + " bytes"};
  // A configuration the manager cannot use is refused before anything changes.
  if (std::string why = led_config_problem(conf); !why.empty()) return {R::kInvalid, "Invalid LED config: " + why};
  // The edit is undone when its save fails, so memory, file, drives and indicators keep the same
  // configuration.
  ConfigChange change(svc_, "ConfigEdit");
  std::shared_ptr<VorlaLedManager> led = led_manager(svc_);
  // The manager takes the configuration before the store does, so a refusal here returns with the
  // stored one untouched.
  if (!led || led->set_config(conf) < 0) return {R::kInvalid, "Invalid LED config"};
  // `previous` is a full copy and must be taken before the next line overwrites the stored LED
  // configuration; holding `led` keeps the manager alive for the undo.
  change.on_undo([led, previous = svc_.config->proto()] { restore_led(*led, previous); });
  svc_.config->set_led_config(conf);
  return saved_op(change);
}

OpOutcome ServiceSettings::led_config(vlapi::LedConfig& conf) {
  auto led = led_manager(svc_);
  // The manager's state decides, not the store: a stored configuration is still answered as not
  // found while the manager is missing or disabled, and `conf` is left untouched.
  if (!led || !led->enabled()) return {R::kNotFound, "LED config does not exist"};
  conf = svc_.config->proto().led_conf();
  return {};
}

OpOutcome ServiceSettings::clear_led_config() {
  ConfigChange change(svc_, "ConfigDelete");
  if (auto led = led_manager(svc_)) {
    led->clear_config();
    change.on_undo([led, previous = svc_.config->proto()] { restore_led(*led, previous); });
  }
  // Runs even without a manager. The field becomes absent, not merely empty, so once this is saved
  // the next activation's apply_led_config tries the machine's LED files.
  svc_.config->proto().clear_led_conf();
  return saved_op(change);
}

OpOutcome ServiceSettings::add_sed_keys(const vlapi::SedConfig& conf) {
  ConfigChange change(svc_, "ConfigEdit");
  // All keys are taken or none: if the third of three fails, this copy also drops the two already
  // set.
  const vlapi::VorlaConfig previous = svc_.config->proto();
  for (const auto& [guid, keys] : conf.key_map()) {
    for (const auto& [range, key] : keys.range_key()) {
      if (svc_.config->set_sed_key(guid, range, key) < 0) {
        logger()->error("Failed to store the SED key of {}", quote_input(guid));
        svc_.config->proto() = previous;
        return {R::kFailed, "Failed to store the SED key of " + quote_input(guid)};
      }
    }
  }
  return saved_op(change);
}

// Answers the identifiers only, never the keys, in the map's unspecified order.
std::vector<std::string> ServiceSettings::sed_drives() {
  std::vector<std::string> guids;
  for (const auto& [guid, keys] : svc_.config->proto().sed_conf().key_map()) guids.push_back(guid);
  return guids;
}

OpOutcome ServiceSettings::remove_sed_key(const std::string& guid, uint32_t range) {
  // Checked before the change begins, so a missing key causes no save. The message names only a
  // nonzero range: 3 gives "range 3", 0 gives none.
  if (!svc_.config->has_sed_key(guid, range))
    return {R::kNotFound,
            quote_input(guid) + (range ? " range " + std::to_string(range) : "") + " not found in SED key map"};
  ConfigChange change(svc_, "ConfigDelete");
  svc_.config->remove_sed_key(guid, range);
  return saved_op(change);
}

OpOutcome ServiceSettings::clear_sed_keys() {
  ConfigChange change(svc_, "ConfigDelete");
  // Unlike remove_sed_key, an already empty map is no error and is saved all the same.
  svc_.config->proto().mutable_sed_conf()->clear_key_map();
  return saved_op(change);
}

}  // namespace vorla
