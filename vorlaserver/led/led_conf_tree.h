// The default LED configuration tree (vendor list, vendor defaults, the simulated server's product file)
// and its installation into the product folder, like the event catalogue's localisation file.
#pragma once

#include <string>
#include <vector>

namespace vorla {

struct LedConfFile {
  const char* path;  // relative to led_conf, '/'-separated
  const char* text;
};

// The files of the default tree; data/led_conf holds the same.
const std::vector<LedConfFile>& builtin_led_conf_files();

// Installs the default tree as <product folder>/led_conf when that folder does not exist (an existing tree,
// possibly edited by the administrator, is left alone). Called by the run sequence at start-up.
// 0 or a negative error.
[[nodiscard]] int install_led_conf_tree();

}  // namespace vorla
