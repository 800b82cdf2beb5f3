// Choosing and reading the LED configuration files.
#include "vorlaserver/led/led_config_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <regex>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "platform/paths.h"
#include "platform/win32_error.h"
#include "vorlaapi.pb.h"
#include "vorlaserver/common/log.h"
#include "vorlaserver/core/enum_text.h"
#include "vorlaserver/led/led_records.h"
#include "vorlaserver/os/os_utils.h"
#include "vorlaserver/os/pci_device.h"
#include "vorlaserver/os/sysinfo.h"

namespace vorla {
namespace {

// The limit applies to the sum of a pattern's rounded steps. It equals eight 125 ms ticks, and a
// sum of exactly 1000 is accepted.
constexpr uint32_t kMaxPatternPeriodMs = 1000;

// Adds a separator only when the folder does not already end in one, so configured folders work in
// both spellings.
std::string join(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == platform::path_separator()) return folder + name;
  return folder + platform::path_separator() + name;
}

// stat follows links, so a link to a folder counts as one. Any failure of stat, not just a missing
// path, gives false.
bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The entry names of a folder in the file system's order ("." and ".." included): 0, or the negated
// Windows error after "Failed to open {}: {}".
[[nodiscard]] int list_folder(const std::string& folder, std::vector<std::string>& names) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) {
    // errno is read before the logger is called, since that call may change it.
    uint32_t err = platform::win32_error_from_errno(errno);
    logger()->warn("Failed to open {}: {}", folder, err);
    // The number is a Windows error and not an errno value, so it cannot be compared with codes
    // such as -ENOENT.
    return -int(err);
  }
  while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  return 0;
}

// Optional keys of the root map. A missing key gives the default; in product mode it is warned about.
void warn_missing(bool default_mode, const char* key) {
  if (!default_mode) logger()->warn("Missing LED config key \"{}\"", key);
}

// The comma expression warns first and then yields the default. A value of the wrong kind makes
// as() throw, which parse_led_config_yaml turns into -EIO; the other readers below work the same
// way.
std::string led_yaml_string(const YAML::Node& root, bool default_mode, const char* key) {
  if (!root[key]) return warn_missing(default_mode, key), std::string();
  return root[key].as<std::string>();  // a null value reads "null"
}

bool led_yaml_bool(const YAML::Node& root, bool default_mode, const char* key) {
  if (!root[key]) return warn_missing(default_mode, key), false;
  return root[key].as<bool>();
}

// The key may be missing, but when present it must be a list: a null or single value throws and
// fails the whole file. Hexadecimal entries such as 0x000200 are accepted.
std::vector<uint64_t> led_yaml_uint_list(const YAML::Node& root, bool default_mode, const char* key) {
  if (!root[key]) return warn_missing(default_mode, key), std::vector<uint64_t>{};
  return root[key].as<std::vector<uint64_t>>();
}

// Each level is checked to be a map before it is indexed, because yaml-cpp throws when a scalar is
// indexed. A gap at any level thus looks to callers like a missing key. Each level gets a new Node
// because assigning to an existing one would alter the loaded tree.
const YAML::Node leaf(const YAML::Node& root, const char* k1, const char* k2, const char* k3) {
  const YAML::Node a = root[k1];
  if (!a || !a.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
  const YAML::Node b = a[k2];
  if (!b || !b.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
  return b[k3];
}

// A missing key gives 0, while a present value that is not a number throws.
uint32_t led_yaml_uint_at(const YAML::Node& root, bool default_mode, const char* k1, const char* k2, const char* k3) {
  const YAML::Node n = leaf(root, k1, k2, k3);
  if (!n) {
    if (!default_mode) logger()->warn("Missing LED config key \"[{}][{}][{}]\"", k1, k2, k3);
    return 0;
  }
  return n.as<uint32_t>();
}

// A missing key gives an empty string, which parse_led_config_yaml passes on to parse_led_state.
std::string led_yaml_string_at(const YAML::Node& root, bool default_mode, const char* k1, const char* k2,
                               const char* k3) {
  const YAML::Node n = leaf(root, k1, k2, k3);
  if (!n) {
    if (!default_mode) logger()->warn("Missing LED config key \"[{}][{}][{}]\"", k1, k2, k3);
    return {};
  }
  return n.as<std::string>();
}

// Reads one special pattern's steps into out; false (with the warning) when the pattern is dropped.
bool parse_steps(const std::string& name, const YAML::Node& steps, vlapi::LedPatternSteps& out) {
  // The accepted form is a list of one-key maps, each giving an indicator, a state and a duration,
  // as in ATTN: ["on", 250]. A wrong shape drops only this pattern, but a duration that is not an
  // integer throws and fails the file.
  if (!steps.IsSequence()) {
    logger()->warn("Unknown format of \"{}\" special pattern", name);
    return false;
  }
  uint64_t sum = 0;
  int pos = 0;
  for (const auto& step : steps) {
    // Exactly one key is required, so that begin() below is valid and no further key is silently
    // ignored.
    if (!step.IsMap() || step.size() != 1) {
      logger()->warn("Unknown format of \"{}\" special pattern", name);
      return false;
    }
    const auto entry = *step.begin();
    if (!entry.second.IsSequence() || entry.second.size() != 2) {
      logger()->warn("Unmatched arg number of \"{}\" special pattern step{}", name, pos);
      return false;
    }
    // A duration must give at least one 125 ms tick: 0 ms would leave the pattern nothing to play.
    int64_t ms = entry.second[1].as<int64_t>();
    if (ms <= 0) {
      logger()->warn("Invalid duration of \"{}\" special pattern step{}", name, pos);
      return false;
    }
    // Anything above the period is over it once rounded; cut before rounding so nothing overflows.
    uint32_t rounded = ms > int64_t(kMaxPatternPeriodMs) ? kMaxPatternPeriodMs + kLedTickMs
                                                         : uint32_t((ms + kLedTickMs - 1) / kLedTickMs * kLedTickMs);
    auto* s = out.add_pattern_steps();
    s->set_type(parse_led_type(entry.first.as<std::string>()));
    s->set_stat(parse_led_state(entry.second[0].as<std::string>()));
    // Durations are rounded up to whole ticks: 130 gives (130 + 124) / 125 = 2 ticks, so 250,
    // while 250 stays 250.
    s->set_ms(rounded);
    sum += rounded;
    // The rounded values count, not the written ones: steps of 490, 490 and 10 ms become 500, 500
    // and 125, and the pattern is dropped at 1125. out already holds steps by then, so callers
    // must discard it on false.
    if (sum > kMaxPatternPeriodMs) {
      logger()->warn("\"{}\" special pattern period exceed {}ms", name, kMaxPatternPeriodMs);
      return false;
    }
    // Counts from 0, so the warnings call the first step step0.
    ++pos;
  }
  // An empty list reaches this point without a warning and is dropped as well.
  return out.pattern_steps_size() > 0;
}

// The fact reader's failure as text.
std::string error_text(int rc) { return rc < 0 ? std::strerror(-rc) : std::to_string(rc); }

}  // namespace

// A special_pattern that is not a map, including a key with no value, throws and fails the file,
// whereas a malformed step list costs only its own pattern. When two names parse to the same
// pattern, the later one replaces the earlier.
void parse_special_pattern(vlapi::LedConfig& conf, const YAML::Node& node) {
  if (!node.IsMap()) throw YAML::Exception(node.Mark(), "special_pattern is not a map");
  for (const auto& kv : node) {
    const std::string name = kv.first.as<std::string>();
    vlapi::LedPatternSteps steps;
    // steps is local to each round, so a rejected pattern's partial steps never reach conf.
    if (!parse_steps(name, kv.second, steps)) continue;
    (*conf.mutable_special_pattern())[parse_led_pattern(name)] = steps;
  }
}

// Writes into conf as it reads and does not clear it, neither first nor on failure. On a conf that
// is already filled, single values are overwritten, even by the default of a missing key; led_bdf
// entries are appended; map entries are replaced key by key. load_led_config_files relies on this
// when it reads two files into one conf.
int parse_led_config_yaml(vlapi::LedConfig& conf, const std::string& path, bool default_mode) {
  try {
    YAML::Node root = YAML::LoadFile(path);
    if (!root.IsMap()) throw YAML::Exception(root.Mark(), "the file is not a map");
    conf.set_auto_import(true);
    conf.set_vendor(led_yaml_string(root, default_mode, "vendor"));
    conf.set_product(led_yaml_string(root, default_mode, "product"));
    conf.set_enabled_cmd(led_yaml_string(root, default_mode, "enabled_cmd"));
    conf.set_init_all_led(led_yaml_bool(root, default_mode, "init_all_led"));
    conf.set_slot_id_offset(root["slot_id_offset"] ? root["slot_id_offset"].as<uint32_t>()
                                                   : (warn_missing(default_mode, "slot_id_offset"), 0u));
    conf.set_use_conf_addr(led_yaml_bool(root, default_mode, "use_conf_addr"));
    conf.set_use_conf_pattern(led_yaml_bool(root, default_mode, "use_conf_pattern"));
    for (uint64_t v : led_yaml_uint_list(root, default_mode, "led_bdf")) {
      // The low 24 bits are bus, device and function, and the bits above them are the domain:
      // 0x1000200 gives address 0x000200 in domain 1. Both lists grow together, so equal indexes
      // belong to the same port.
      conf.add_led_bdf(uint32_t(v & 0xFFFFFFu));
      conf.add_led_domain(uint32_t(v >> 24));
    }
    // The led_state section is read only when the file asks for it, so a file without it causes no
    // warnings. The led_pattern section below is handled the same way.
    if (conf.use_conf_addr()) {
      const std::pair<const char*, vlapi::LedState> states[] = {
          {"off", vlapi::LS_OFF}, {"on", vlapi::LS_ON}, {"blink", vlapi::LS_BLINK}};
      // Every state gets an entry in both maps, with 0 for a missing key.
      for (const auto& [key, s] : states) {
        (*conf.mutable_pwr_state())[s] = led_yaml_uint_at(root, default_mode, "led_state", "pwr", key);
        (*conf.mutable_attn_state())[s] = led_yaml_uint_at(root, default_mode, "led_state", "attn", key);
      }
    }
    if (conf.use_conf_pattern()) {
      const std::pair<const char*, vlapi::LedPattern> patterns[] = {{"normal", vlapi::LP_NORMAL},
                                                                    {"failure", vlapi::LP_FAILURE},
                                                                    {"rebuild", vlapi::LP_REBUILD},
                                                                    {"locate", vlapi::LP_LOCATE},
                                                                    {"hotspare", vlapi::LP_HOTSPARE}};
      for (const auto& [key, p] : patterns) {
        vlapi::LedPairState pair;
        pair.set_pwr(parse_led_state(led_yaml_string_at(root, default_mode, "led_pattern", key, "pwr")));
        pair.set_attn(parse_led_state(led_yaml_string_at(root, default_mode, "led_pattern", key, "attn")));
        (*conf.mutable_pattern())[p] = pair;
      }
    }
    // This key and the next are optional in both modes, so their absence is not warned about.
    if (root["special_pattern"]) parse_special_pattern(conf, root["special_pattern"]);
    conf.set_reset_pattern_before_set(
        root["reset_pattern_before_set"] ? root["reset_pattern_before_set"].as<std::string>() : std::string());
  } catch (const YAML::Exception& e) {
    // A file that is missing or unreadable also ends up here, since LoadFile reports that by an
    // exception of the same family.
    logger()->error("Failed to parse {}: {}", path, e.what());
    return -EIO;
  }
  return 0;
}

// The maker text must be equal to a listed one, including case. The map is sorted, so a maker
// listed under two folders gets the alphabetically first. vendor is written only on a match.
int check_led_vendor(std::string& vendor, const std::string& sys_vendor) {
  const std::string dir = get_led_conf_dir();
  if (!is_dir(dir)) {
    logger()->info("Missing vendor list in {}", dir);
    return -ENOENT;
  }
  const std::string file = get_led_vendor_file_path();
  std::map<std::string, std::vector<std::string>> vendors;
  try {
    YAML::Node root = YAML::LoadFile(file);
    // Without a "vendors" key the map stays empty, and the machine is reported as unsupported
    // instead of the file as broken.
    if (root["vendors"]) vendors = root["vendors"].as<std::map<std::string, std::vector<std::string>>>();
  } catch (const YAML::Exception& e) {
    logger()->error("Failed to parse {}: {}", file, e.what());
    return -EIO;
  }
  for (const auto& [folder, makers] : vendors) {
    for (const auto& m : makers)
      if (m == sys_vendor) return vendor = folder, 0;
  }
  logger()->info("Not a LED supported vendor \"{}\"", sys_vendor);
  return -ENOENT;
}

// The first index entry whose conditions all hold wins, and its key is the configuration's file
// name without ".yaml". path is written only on a match.
int match_led_index(const std::shared_ptr<VorlaHandle>& handle, std::string& path, const std::string& subfolder) {
  const std::string file = join(subfolder, "index.yaml");
  if (!exists(file)) {
    logger()->warn("Missing index.yaml in {}", subfolder);
    return -ENOENT;
  }
  try {
    YAML::Node root = YAML::LoadFile(file);
    if (!root.IsMap() || !root["index"]) {
      logger()->warn("Invalid index.yaml header format in {}", subfolder);
      return -EINVAL;
    }
    const YAML::Node index = root["index"];
    if (!index.IsMap()) {
      logger()->warn("Invalid index.yaml index format in {}", subfolder);
      return -EINVAL;
    }
    for (const auto& entry : index) {
      const YAML::Node cond = entry.second;
      // An entry without conditions is refused, and with it the whole index, rather than being
      // taken as a match for every machine.
      if (!cond.IsMap() || cond.size() == 0) {
        logger()->warn("Invalid index.yaml attribute format in {}", subfolder);
        return -EINVAL;
      }
      // Each condition present can only turn this to false, so an entry's conditions are combined
      // with "and".
      bool match = true;
      if (cond["sysinfo"]) {
        for (const auto& kv : cond["sysinfo"]) {
          const std::string key = kv.first.as<std::string>();
          std::string fact;
          // A fact that cannot be read ends the whole search, because whether this entry matches
          // cannot be decided.
          if (int rc = os_get_sysinfo(fact, key); rc != 0) {
            logger()->warn("Failed to get sysinfo attr {}, {}", key, error_text(rc));
            return -EINVAL;
          }
          // regex_match must cover the entire fact: the expression "R7" does not match "R750", but
          // "R7.*" does.
          if (!std::regex_match(fact, std::regex(kv.second.as<std::string>(), std::regex::ECMAScript))) {
            match = false;
            break;
          }
        }
      }
      if (match && cond["cpu_sku"]) {
        std::string sku;
        // A SKU that cannot be read leaves match unchanged, so this condition then does not rule
        // the entry out.
        if (int rc = get_cpu_sku(handle, sku); rc != 0)
          logger()->debug("Failed to get cpu sku {}", error_text(rc));
        else
          match = cond["cpu_sku"].as<std::string>() == sku;
      }
      if (match && cond["cpu_gen"]) {
        // A regular expression over the whole brand string, unlike cpu_sku, which is compared as
        // plain text.
        match = std::regex_match(cpu_brand_string(), std::regex(cond["cpu_gen"].as<std::string>(), std::regex::ECMAScript));
      }
      if (match) {
        // The file's existence is not checked here; a missing one shows up as -EIO when
        // parse_led_config_yaml loads it.
        path = join(subfolder, entry.first.as<std::string>() + ".yaml");
        return 0;
      }
    }
  } catch (const YAML::Exception& e) {
    logger()->error("Failed to parse {}: {}", file, e.what());
    return -EIO;
  } catch (const std::regex_error& e) {
    // An invalid expression in the index throws std::regex_error, which is not a YAML::Exception
    // and so needs its own handler.
    logger()->error("Failed to parse {}: {}", file, e.what());
    return -EIO;
  }
  logger()->warn("No matched LED config in {}", subfolder);
  return -ENOENT;
}

// In default mode the answer is the maker folder's default.yaml. Otherwise the folder is searched
// for an entry whose name is part of the product name. path is written only on success.
int find_led_config_file(const std::shared_ptr<VorlaHandle>& handle, std::string& path, bool default_mode) {
  std::string sys_vendor, product;
  if (int rc = os_get_sysinfo(sys_vendor, "sys_vendor"); rc != 0) return rc;
  if (int rc = os_get_sysinfo(product, "product_name"); rc != 0) return rc;
  std::string vendor;
  if (int rc = check_led_vendor(vendor, sys_vendor); rc != 0) return rc;
  const std::string conf_dir = get_led_conf_dir();
  std::vector<std::string> names;
  if (int rc = list_folder(conf_dir, names); rc != 0) return rc;
  bool found = false;
  // The folder name is compared exactly with the names the file system lists, so a difference in
  // case counts as missing.
  for (const auto& n : names) found = found || n == vendor;
  if (!found) return -ENOENT;
  const std::string folder = join(conf_dir, vendor);
  if (default_mode) {
    const std::string file = join(folder, "default.yaml");
    if (!exists(file)) return -ENOENT;
    path = file;
    return 0;
  }
  // list_folder appends, so the names of the outer folder must be removed first.
  names.clear();
  if (int rc = list_folder(folder, names); rc != 0) return rc;
  // The first fitting entry in the file system's order wins, so names that fit the same product
  // should not sit side by side. default.yaml is listed too, but is passed over unless the product
  // name contains "default".
  for (const auto& n : names) {
    const std::string entry = join(folder, n);
    struct stat st {};
    if (::stat(entry.c_str(), &st) != 0) {
      logger()->warn("Failed to stat {}: {}", entry, std::strerror(errno));
      // One unreadable entry does not end the search.
      continue;
    }
    // A fitting folder settles the search: the result of its index is returned even when that is
    // an error, and the remaining entries are not tried.
    if (S_ISDIR(st.st_mode) && product.find(n) != std::string::npos) return match_led_index(handle, path, entry);
    size_t dot = n.find(".yaml");
    if (S_ISREG(st.st_mode) && n.size() > 4 && dot != std::string::npos &&
        product.find(n.substr(0, dot)) != std::string::npos) {
      path = entry;
      return 0;
    }
  }
  return -ENOENT;
}

// Reads the maker's default file first and the product's file over it into the same conf, so the
// product's values take precedence. Having only one of the two files is enough.
int load_led_config_files(const std::shared_ptr<VorlaHandle>& handle, vlapi::LedConfig& conf) {
  std::string path;
  bool have_default = false;
  int default_rc = 0;
  if (find_led_config_file(handle, path, true) == 0) {
    have_default = true;
    std::string sys_vendor;
    // The maker's name is fetched for the message, but the default file is read only when this
    // succeeds.
    if (os_get_sysinfo(sys_vendor, "sys_vendor") == 0) {
      logger()->info("Read {} default LED config", sys_vendor);
      default_rc = parse_led_config_yaml(conf, path, true);
    }
  }
  // Reuses path, whose default file has been read by now.
  int rc = find_led_config_file(handle, path, false);
  if (rc == 0) {
    logger()->info("Read product LED config: {}", path);
    rc = parse_led_config_yaml(conf, path, false);
    // A default file that could not be read leaves the configuration half filled: not usable.
    return rc != 0 ? rc : default_rc;
  }
  // Any failure of the product search, not just a missing file, falls back to the default file's
  // result. The search's own error is returned only when there is no default file.
  return have_default ? default_rc : rc;
}

}  // namespace vorla
