// Event catalogue and placeholder substitution.
#include "vorlactl/internal/vlutils/events.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "vorlactl/pkg/common/paths.h"

namespace vorla::ctl {

// Loads the event catalogue from JSON and fills event texts with values. The reader parses without
// exceptions, checks each member and builds a local map that replaces the caller's only at the
// very end, so a failed load leaves it as it was. The substitution makes one pass from left to
// right over a text and a key map. The functions share no state.
Error GetEventL10nMap(VorlaEventMap* out, const std::string& path_in) {
  const std::string path = path_in.empty() ? common::EventCatalogueFile() : path_in;
  std::ifstream f(path, std::ios::binary);
  if (!f) return Error::Plain("open " + path + ": " + std::strerror(errno));
  std::stringstream ss;
  ss << f.rdbuf();
  const auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error::Plain("invalid event catalogue " + path);
  VorlaEventMap m;
  for (const auto& [name, entry] : j.items()) {
    // A text "version" is not skipped here and fails the object check below, so the whole load
    // fails.
    if (name == "version" && entry.is_number_unsigned()) continue;  // the installed file's version
    if (!entry.is_object()) return Error::Plain("invalid event catalogue entry " + name);
    VorlaEvent ev;
    if (entry.contains("code") && entry["code"].is_number_integer()) ev.code = entry["code"].get<int64_t>();
    if (entry.contains("severity") && entry["severity"].is_string()) ev.severity = entry["severity"].get<std::string>();
    if (entry.contains("messages") && entry["messages"].is_object()) {
      for (const auto& [ver, text] : entry["messages"].items()) {
        if (text.is_string()) ev.messages[ver] = text.get<std::string>();
      }
    }
    // An entry without an integer code lands under "0"; of two entries with one code the later
    // visited stays.
    m[std::to_string(ev.code)] = std::move(ev);
  }
  *out = std::move(m);
  return {};
}

std::string ParseAndReplace(const std::string& text, const std::map<std::string, std::string>& keys) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = text.find("${", pos);
    if (start == std::string::npos) break;
    // The shortest "${...}" on one line.
    const size_t close = text.find('}', start + 2);
    const size_t nl = text.find('\n', start + 2);
    // No "}" before the line end: only "${" is copied, so the scan can still find placeholders
    // further on.
    if (close == std::string::npos || (nl != std::string::npos && nl < close)) {
      out += text.substr(pos, start + 2 - pos);
      pos = start + 2;
      continue;
    }
    out += text.substr(pos, start - pos);
    // For "DG${dg_id}" start is 2 and close is 9, so the key is the 5 characters from 4: "dg_id".
    const std::string key = text.substr(start + 2, close - start - 2);
    auto it = keys.find(key);
    out += it != keys.end() ? it->second : text.substr(start, close + 1 - start);
    pos = close + 1;
  }
  out += text.substr(std::min(pos, text.size()));
  return out;
}

std::string NumaNodeStr(int32_t node) { return node < 0 ? "N/A" : std::to_string(node); }

}  // namespace vorla::ctl
