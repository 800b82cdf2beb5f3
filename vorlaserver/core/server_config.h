// The server settings file conf/vorlaserver.conf: INI text over built-in defaults of section `global`.
// Read afresh each time a VorlaServerConfig is made, never written back.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace vorla {

using IniDefaults = std::map<std::string, std::map<std::string, std::string>>;  // section -> key -> value

// A thread-safe flat store of text values under "section-key".
class IniStore {
 public:
  explicit IniStore(const IniDefaults& defaults);
  // Reads and parses the file; its entries replace or add to the store's. False (store unchanged) when the
  // file cannot be read.
  bool load(const std::string& path);
  // True when the file could be read; `out` gets its values under "section-key" (the first occurrence of a
  // key wins). Lines: "#" comment, "[name]" section, "key=value"; all white space is dropped; others ignored.
  static bool parse(const std::string& path, std::map<std::string, std::string>& out);
  // True when the value, lower-cased, is "true" or "1". An absent key is added empty (false).
  bool get_bool(const std::string& section, const std::string& key);
  // The value as stored; an absent key is added empty.
  std::string get_string(const std::string& section, const std::string& key);

 private:
  std::mutex mu_;
  std::map<std::string, std::string> values_;
};

class VorlaServerConfig {
 public:
  // The defaults of section `global`, then conf/vorlaserver.conf over them when it can be read.
  VorlaServerConfig();
  // get_bool of section `global`.
  bool get_bool(const std::string& key);
  // get_string of section `global`.
  std::string get_string(const std::string& key);

  static const IniDefaults& defaults();

 private:
  IniStore store_;
};

}  // namespace vorla
