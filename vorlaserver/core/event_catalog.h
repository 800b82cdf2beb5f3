// The event catalogue: every event type's code, severity and message templates, from the built-in text or
// the localisation file l10n/en-us.json of the product folder, which replaces it whole. Builds the registry
// the event database records with, and expands "${key}" placeholders of a template.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace vorla {

// What the event database needs of one event type.
struct EventTypeInfo {
  int32_t severity = 10;         // EventSeverity number
  uint64_t message_version = 0;  // the largest version of the type's messages
  std::string message;           // the template of that version
};

// One catalogue entry as the EventJson reply carries it (vlapi::EventJsonEntity).
struct EventCatalogEntry {
  uint64_t code = 0;
  std::string severity;                         // as written in the catalogue
  std::map<std::string, std::string> messages;  // version in plain decimal -> template
};

using EventRegistry = std::map<uint64_t, EventTypeInfo>;            // by code
using EventCatalogEntries = std::map<std::string, EventCatalogEntry>;  // by type name

// The built-in catalogue: compact JSON, 75 types.
const std::string& builtin_event_catalog();

// <product folder>/l10n/en-us.json, the place of the localisation file.
std::string l10n_catalog_path();

// The catalogue text to use: the localisation file when it can be read whole, else the built-in text
// ("No L10N file found, using built-in EN-US" logged).
std::string choose_event_catalog_text();

// Parses a catalogue. 0, or -22 with "Parsing L10N json file failed: {}" logged (bad JSON, a type without a
// number "code" or a text "severity", missing or empty "messages", a version that is not decimal, a
// template that is not text). When two types share a code, the one whose name sorts later wins.
[[nodiscard]] int build_event_registry(const std::string& text, EventRegistry& registry,
                                       EventCatalogEntries& entries);

// Replaces each "${name}" by the value of `name` in keys, or "???" when keys lacks it. Inserted values are
// never expanded again; "${}" and an unterminated "${" stay as they are.
std::string expand_event_message(const std::string& tmpl, const std::map<std::string, std::string>& keys);

// The version of the built-in catalogue. Raise it whenever the built-in catalogue changes: a file installed
// by an older server (its version member lower) is then replaced at start-up, so new event types reach
// the clients.
inline constexpr uint64_t kEventCatalogVersion = 1;
// The member of the installed file that carries its version (a number, not an event type).
inline constexpr const char* kEventCatalogVersionKey = "version";

// The text installed as the localisation file: the built-in catalogue with the version member first.
std::string installed_event_catalog(uint64_t version = kEventCatalogVersion);
// The version member of a catalogue text; 0 when it has none (a file no server wrote).
uint64_t event_catalog_version(const std::string& text);

// Makes sure clients find a catalogue at the localisation file's place, run at start-up:
// - none there: the built-in catalogue (of builtin_version) is installed;
// - one without a version member (or 0), whether it parses or not: the administrator's, which replaces
//   the built-in catalogue; kept as it is (a warning when it is not a valid catalogue);
// - one installed by an older server (version member 1 .. builtin_version-1): moved aside to the first free
//   name of en-us.json.bak, .bak.1, ..., with a warning naming it, and the built-in one installed.
// 0 (also when the file is kept) or a negative error.
[[nodiscard]] int install_l10n_catalog(uint64_t builtin_version = kEventCatalogVersion);

}  // namespace vorla
