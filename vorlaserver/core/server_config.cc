// Parsing of the server settings file and its defaults.
#include "vorlaserver/core/server_config.h"

#include "vorlaserver/common/log.h"
#include "vorlaserver/os/os_utils.h"

namespace vorla {

namespace {

// Compares with the six characters directly, so neither the locale nor a negative char matters, as
// they would with std::isspace.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

IniStore::IniStore(const IniDefaults& defaults) {
  for (const auto& [section, keys] : defaults)
    for (const auto& [key, value] : keys) values_[section + "-" + key] = value;
}

bool IniStore::parse(const std::string& path, std::map<std::string, std::string>& out) {
  std::string text;
  if (os_read_file(path, text, true) != 0) return false;
  std::string section;
  size_t start = 0;
  // The bound is inclusive, so text after the last newline is still read. Empty text takes one
  // pass with an empty line, after which start is 1 and the loop ends.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line;
    // White space goes from inside the line too: "t c c = f a l s e" becomes "tcc=false", and the
    // "\r" of a CRLF file disappears. A value cannot contain blanks.
    for (size_t i = start; i < end; i++)
      if (!is_space(text[i])) line += text[i];
    // Moved on before the checks below, so that each continue goes to the next line instead of
    // repeating this one.
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    size_t eq = line.find('=');
    // Only the first "=" splits: "x=a=b" gives key "x" and value "a=b". A line such as "=false"
    // has no key and is dropped.
    if (eq == std::string::npos || eq == 0) continue;
    out.emplace(section + "-" + line.substr(0, eq), line.substr(eq + 1));  // the first occurrence stays
  }
  return true;
}

bool IniStore::load(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  // Parsed into a map of its own because parse() keeps entries that are already there. Handed
  // values_ directly, it would leave the defaults in force; the assignment below lets the file
  // win.
  std::map<std::string, std::string> parsed;
  if (!parse(path, parsed)) return false;
  for (auto& [k, v] : parsed) values_[k] = v;
  return true;
}

bool IniStore::get_bool(const std::string& section, const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  // The lock covers a write even here, since operator[] inserts an absent key. Lower-casing works
  // on a copy, so get_string still returns the text as it was written.
  std::string v = values_[section + "-" + key];
  for (char& c : v)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return v == "true" || v == "1";
}

std::string IniStore::get_string(const std::string& section, const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  return values_[section + "-" + key];
}

const IniDefaults& VorlaServerConfig::defaults() {
  static const IniDefaults d = {{"global",
                                 {{"enable_ssl", "false"},
                                  {"root_ca", "/etc/vorla/ssl/ca.crt"},
                                  {"server_crt", "/etc/vorla/ssl/server.crt"},
                                  {"server_key", "/etc/vorla/ssl/server.key"},
                                  {"enable_ctlr_breaker", "false"},
                                  {"target_ctlr_id", "0"},
                                  {"intel_auto_dblfwd", "false"},
                                  {"all_auto_dblfwd", "false"},
                                  {"tcc", "true"},
                                  {"hags", "true"},
                                  // Folder whose image files "vorla.blk:" drives may name; empty: none.
                                  {"blk_image_dir", ""}}}};
  return d;
}

// store_ holds the defaults before the body runs, so a file that cannot be read costs only a debug
// line and the object stays usable.
VorlaServerConfig::VorlaServerConfig() : store_(defaults()) {
  if (!store_.load(get_server_conf_path())) logger()->debug("[VorlaServerConfig] fail to load config");
}

bool VorlaServerConfig::get_bool(const std::string& key) { return store_.get_bool("global", key); }

std::string VorlaServerConfig::get_string(const std::string& key) { return store_.get_string("global", key); }

}  // namespace vorla
