// Fuzz target: the event catalogue (l10n/en-us.json, which an administrator may edit) as the event
// database reads it, and the expansion of its templates with keys taken from the input.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "vorlaserver/core/event_catalog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)vorla::event_catalog_version(text);
  vorla::EventRegistry registry;
  vorla::EventCatalogEntries entries;
  if (vorla::build_event_registry(text, registry, entries) != 0) {
    // Not a catalogue: the input as a template instead.
    (void)vorla::expand_event_message(text, {{"dg_id", "3"}, {"pd_id", "${pd_id}"}, {"", "empty"}});
    return 0;
  }
  const std::map<std::string, std::string> keys = {{"dg_id", "1"}, {"pd_id", "2"}, {"vd_id", "${dg_id}"}};
  for (const auto& [code, info] : registry) (void)vorla::expand_event_message(info.message, keys);
  return 0;
}
