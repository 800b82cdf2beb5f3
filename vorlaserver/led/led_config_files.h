// The LED configuration files of the installation folder `led_conf`: `vendor.yaml` (maker texts per vendor
// folder), per vendor folder `default.yaml` and product files, and subfolders chosen through their
// `index.yaml` (conditions on the machine's facts, the processor's die class and brand string). One file
// fills one vlapi::LedConfig; the machine's maker and product choose the files.
//
// Results: 0; -ENOENT nothing found; -EIO a YAML file cannot be read or converted; -EINVAL an index of the wrong
// shape or a system fact that cannot be read; the negated Windows error when a folder cannot be listed.
#pragma once

#include <memory>
#include <string>

#include "vorlaserver/os/vorla_handle.h"

namespace YAML {
class Node;
}
namespace vlapi {
class LedConfig;
}

namespace vorla {

// The default file of this machine's vendor (default_mode) or its product file. 0 and the path.
[[nodiscard]] int find_led_config_file(const std::shared_ptr<VorlaHandle>& handle, std::string& path,
                                       bool default_mode);
// The vendor folder whose maker list holds sys_vendor (the first in byte order).
[[nodiscard]] int check_led_vendor(std::string& vendor, const std::string& sys_vendor);
// The file the subfolder's index.yaml chooses for this machine.
[[nodiscard]] int match_led_index(const std::shared_ptr<VorlaHandle>& handle, std::string& path,
                                  const std::string& subfolder);
// Reads one LED file into conf (auto_import set). 0 or -EIO ("Failed to parse {}: {}"); fields read before an
// error stay filled. In product mode a missing key is warned about.
[[nodiscard]] int parse_led_config_yaml(vlapi::LedConfig& conf, const std::string& path, bool default_mode);
// Reads the "special_pattern" map: malformed patterns are dropped with a warning, the others replace
// the entries of their pattern.
void parse_special_pattern(vlapi::LedConfig& conf, const YAML::Node& node);

// The default file, then the product file, into one configuration. 0 when usable, -ENOENT when nothing was
// found, -EIO when a chosen file could not be read.
[[nodiscard]] int load_led_config_files(const std::shared_ptr<VorlaHandle>& handle, vlapi::LedConfig& conf);

}  // namespace vorla
