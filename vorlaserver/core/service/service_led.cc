// The service's LED step of activation: the process-wide LED manager, and the LED configuration it shows
// the drives' states with (imported from this machine's LED files, or the stored one).
#include "vorlaapi.pb.h"
#include "vorlaserver/common/log.h"
#include "vorlaserver/core/config_store.h"
#include "vorlaserver/core/service/service_drives.h"
#include "vorlaserver/core/service/vorla_service.h"
#include "vorlaserver/led/led_manager.h"

namespace vorla::detail {

void apply_led_config(VorlaService& s) {
  // Drives made from here on light their bays through this manager.
  if (!s.led_mgr) s.led_mgr = VorlaLedManager::instance(s.handle);
  if (!s.config) return;
  const vlapi::VorlaConfig& stored = s.config->proto();
  if (stored.has_led_conf() && !stored.led_conf().auto_import()) {
    (void)s.led_mgr->set_config(stored.led_conf());
    return;
  }
  vlapi::LedConfig imported;
  if (s.led_mgr->load_led_config(imported) != 0) return;
  // Held to the rules a caller's LED config is held to (its size above all: the configuration that stores
  // it must fit every drive's region), so LED management stays off rather than every later save failing.
  if (std::string why = led_config_problem(imported); !why.empty()) {
    logger()->error("LED config from the LED files refused: {}; LED management stays off", why);
    return;
  }
  // Stored (and saved with the activation's save) only when the manager took it.
  if (s.led_mgr->set_config(imported) == 0) s.config->set_led_config(imported);
}

}  // namespace vorla::detail
