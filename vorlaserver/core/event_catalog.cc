// Choosing and parsing the event catalogue, and expanding message templates.
#include "vorlaserver/core/event_catalog.h"

#include <sys/stat.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "platform/file_write.h"
#include "platform/paths.h"
#include "vorlaapi.pb.h"
#include "vorlaserver/common/log.h"
#include "vorlaserver/core/enum_text.h"
#include "vorlaserver/os/os_utils.h"

namespace vorla {

namespace {


bool parse_version(const std::string& key, uint64_t& out) {
  if (key.empty() || key.size() > 20) return false;
  uint64_t v = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return false;
    uint64_t d = uint64_t(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

[[nodiscard]] int parse_failed(const std::string& reason) {
  logger()->error("Parsing L10N json file failed: {}", reason);
  return -EINVAL;
}

}  // namespace

std::string l10n_catalog_path() {
  return platform::program_files_dir() + platform::native_path("\\Ostrana\\l10n\\en-us.json");
}

std::string choose_event_catalog_text() {
  std::string text;
  if (os_read_file(l10n_catalog_path(), text, false) == 0) return text;
  logger()->info("No L10N file found, using built-in EN-US");
  return builtin_event_catalog();
}

int build_event_registry(const std::string& text, EventRegistry& registry, EventCatalogEntries& entries) {
  registry.clear();
  entries.clear();
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return parse_failed("not valid JSON");
  if (!doc.is_object()) return parse_failed("the catalogue is not a JSON object");
  EventRegistry reg;
  EventCatalogEntries ent;
  // nlohmann keeps object members in name order: types are read in name order, so of two types with one
  // code the later name wins.
  for (const auto& [name, type] : doc.items()) {
    if (name == kEventCatalogVersionKey && type.is_number_unsigned()) continue;  // the file's version, no type
    if (!type.is_object()) return parse_failed(name + ": not an object");
    auto code = type.find("code");
    if (code == type.end() || !code->is_number_unsigned()) return parse_failed(name + ": no number \"code\"");
    auto sev = type.find("severity");
    if (sev == type.end() || !sev->is_string()) return parse_failed(name + ": no text \"severity\"");
    auto msgs = type.find("messages");
    if (msgs == type.end() || !msgs->is_object() || msgs->empty())
      return parse_failed(name + ": missing or empty \"messages\"");
    EventCatalogEntry entry;
    entry.code = code->get<uint64_t>();
    entry.severity = sev->get<std::string>();
    EventTypeInfo info;
    info.severity = int32_t(event_severity_from_name(entry.severity));
    bool first = true;
    for (const auto& [key, tmpl] : msgs->items()) {
      uint64_t version = 0;
      if (!parse_version(key, version)) return parse_failed(name + ": message version \"" + key + "\" is not decimal");
      if (!tmpl.is_string()) return parse_failed(name + ": message " + key + " is not text");
      entry.messages[std::to_string(version)] = tmpl.get<std::string>();
      if (first || version > info.message_version) {
        info.message_version = version;
        info.message = tmpl.get<std::string>();
        first = false;
      }
    }
    reg[entry.code] = info;
    ent[name] = std::move(entry);
  }
  registry = std::move(reg);
  entries = std::move(ent);
  return 0;
}

std::string expand_event_message(const std::string& tmpl, const std::map<std::string, std::string>& keys) {
  // A plain scan: the template may come from an administrator's catalogue, and std::regex recurses once
  // per character matched, so a long enough placeholder overflowed the stack.
  std::string out;
  size_t done = 0;
  for (size_t at = tmpl.find("${"); at != std::string::npos; at = tmpl.find("${", at + 1)) {
    const size_t end = tmpl.find('}', at + 2);
    if (end == std::string::npos) break;  // no placeholder is closed past here
    if (end == at + 2) continue;          // "${}" stays
    out.append(tmpl, done, at - done);
    auto it = keys.find(tmpl.substr(at + 2, end - at - 2));
    out += it == keys.end() ? std::string("???") : it->second;
    done = end + 1;
    at = end;
  }
  out.append(tmpl, done, std::string::npos);
  return out;
}

std::string installed_event_catalog(uint64_t version) {
  const std::string& text = builtin_event_catalog();
  return "{\"" + std::string(kEventCatalogVersionKey) + "\":" + std::to_string(version) + "," + text.substr(1);
}

uint64_t event_catalog_version(const std::string& text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return 0;
  auto v = doc.find(kEventCatalogVersionKey);
  if (v == doc.end() || !v->is_number_unsigned()) return 0;
  return v->get<uint64_t>();
}

namespace {

// Moves the file at path aside to the first free name of path.bak, path.bak.1, ... (never over an
// earlier backup). 0 and the name, or a negative errno.
[[nodiscard]] int move_aside(const std::string& path, std::string& backup) {
  for (int n = 0; n < 1000; ++n) {
    backup = path + ".bak" + (n == 0 ? std::string() : "." + std::to_string(n));
    struct stat st {};
    if (::lstat(backup.c_str(), &st) == 0) continue;
    if (errno != ENOENT) return -errno;
    // link(2) fails on an existing name, so a backup that appeared meanwhile is not replaced either.
    if (::link(path.c_str(), backup.c_str()) == 0) return 0;
    if (errno != EEXIST) return -errno;
  }
  return -EEXIST;
}

}  // namespace

int install_l10n_catalog(uint64_t builtin_version) {
  const std::string path = l10n_catalog_path();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    std::string installed;
    if (int rc = os_read_file(path, installed, false); rc != 0) {
      logger()->warn("Keeping {}: it cannot be read ({})", path, rc);
      return 0;
    }
    const uint64_t version = event_catalog_version(installed);
    if (version >= builtin_version) return 0;
    if (version == 0) {
      // Not written by a server (those carry a version): the administrator's catalogue, which replaces
      // the built-in one. Kept as it is, also when it does not parse; the event database says why then.
      EventRegistry registry;
      EventCatalogEntries entries;
      const bool usable = build_event_registry(installed, registry, entries) == 0;
      if (!usable) logger()->warn("Keeping {}: it is not a valid event catalogue; fix it or remove it", path);
      return 0;
    }
    // An older server's catalogue: replaced, so clients find the newer event types, after it was kept
    // under another name (it may carry an administrator's edits).
    std::string backup;
    if (int rc = move_aside(path, backup); rc != 0) {
      logger()->error("Failed to keep {} before replacing it: {}; not replaced", path, rc);
      return rc;
    }
    logger()->warn("Replacing {}: the built-in event catalogue is newer; the previous file was kept as {}", path,
                   backup);
  }
  const std::string dir = path.substr(0, path.find_last_of(platform::path_separator()));
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return -errno;
  // Written beside and renamed in: a reader never sees half a catalogue.
  const int rc = platform::write_file_atomically(path, installed_event_catalog(builtin_version));
  if (rc != 0) logger()->error("Failed to install {}: {}", path, rc);
  return rc;
}

}  // namespace vorla
