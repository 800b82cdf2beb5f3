// The two configuration items the management API edits by type, as the service carries them out: the LED
// configuration (applied to the LED manager and stored in led_conf) and the self-encrypting drives' keys
// (stored, protected, in sed_conf; never returned). Not the server settings file (server_config.h). Each
// change checks its request, changes the LED manager and the configuration, and saves; a refusal changes
// nothing, and a change that cannot be stored is undone. The answers are OpOutcomes (core/op_outcome.h):
// the API turns their results into statuses through the one table and passes the messages on.
// Every call is made with the service's lock held and the service gate passed (the service's implementation
// states the lock to the lock analysis).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vorlaserver/core/op_outcome.h"

namespace vlapi {
class LedConfig;
class SedConfig;
}  // namespace vlapi

namespace vorla {

class SettingsService {
 public:
  virtual ~SettingsService() = default;

  // Applies an LED configuration and stores it. kInvalid, nothing changed, for one larger than
  // kMaxLedConfigBytes ("LED config is larger than <n> bytes"), one the manager cannot use ("Invalid LED
  // config: <why>"), or when the manager refuses it ("Invalid LED config"). A failed save puts the manager
  // back to the stored configuration.
  virtual OpOutcome set_led_config(const vlapi::LedConfig& conf) = 0;
  // The stored LED configuration into `conf`; kNotFound "LED config does not exist" while the manager has
  // none applied.
  virtual OpOutcome led_config(vlapi::LedConfig& conf) = 0;
  // Clears the manager's configuration and deletes the stored one (none stored is no error).
  virtual OpOutcome clear_led_config() = 0;

  // Stores every key of `conf` (drive identity, locking range, key), protected. kFailed "Failed to store
  // the SED key of <guid>", nothing changed, when a key cannot be protected.
  virtual OpOutcome add_sed_keys(const vlapi::SedConfig& conf) = 0;
  // The identities of the drives that hold a key, in the stored map's order.
  virtual std::vector<std::string> sed_drives() = 0;
  // Deletes the key of `guid`'s locking range `range`; the drive's other ranges keep theirs. kNotFound
  // "<guid>[ range <range>] not found in SED key map" when there is none.
  virtual OpOutcome remove_sed_key(const std::string& guid, uint32_t range) = 0;
  // Deletes every key.
  virtual OpOutcome clear_sed_keys() = 0;
};

}  // namespace vorla
