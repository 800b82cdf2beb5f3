// Fuzz target: a stored configuration (conf/vorla.conf, or the configuration region of a drive's copy) as
// the loader and the restore read it: decoded, checked by the rules of a stored configuration, and, when it
// keeps them, checked against drives of the sizes the input's own restricted sizes name.
#include <cstddef>
#include <cstdint>
#include <string>

#include "api/config_rules.h"
#include "vorlaapi.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vlapi::VorlaConfig c;
  if (!c.ParseFromArray(data, static_cast<int>(size))) return 0;
  std::string reason;
  if (vorla::validate_config(c, reason) != 0) return 0;
  vorla::PresentDriveSectors present;
  for (const auto& [id, pd] : c.pd_map_v3()) present[pd.guid()] = pd.restricted_nr_sects() ^ uint64_t(id);
  (void)vorla::validate_config_on_drives(c, present, reason);
  return 0;
}
