// The default LED configuration tree installed into the product folder's `led_conf`; the folder
// data/led_conf of the source tree holds the same files.
#include "vorlaserver/led/led_conf_tree.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "platform/file_write.h"
#include "platform/paths.h"
#include "vorlaserver/common/log.h"
#include "vorlaserver/os/os_utils.h"

namespace vorla {

// Built on the first call and kept until the process ends. A folder named in vendor.yaml must
// equal the folder part of the paths here, since find_led_config_file joins the two. A product
// file is found by its name without ".yaml" being part of the product name, as "Sim" is in "Vorla
// Sim Server".
const std::vector<LedConfFile>& builtin_led_conf_files() {
  static const std::vector<LedConfFile> files = {
      {"vendor.yaml", R"yaml(# Makers whose machines have LED configurations: vendor folder -> the maker texts the machine reports.
vendors:
  dell:
    - "Dell Inc."
  ostrana:
    - "Ostrana"
)yaml"},
      {"dell/default.yaml", R"yaml(# Machines of this maker: drive states go to the management controller through IPMI.
vendor: "Dell Inc."
product: ""
enabled_cmd:
init_all_led: false
slot_id_offset: 0
use_conf_addr: false
use_conf_pattern: false
led_bdf: []
)yaml"},
      {"ostrana/default.yaml", R"yaml(# Every Ostrana machine: slot power and attention indicators with the built-in encodings and patterns;
# locate blinks the attention indicator, rebuild alternates the two indicators.
vendor: "Ostrana"
product: ""
enabled_cmd:
init_all_led: true
slot_id_offset: 0
use_conf_addr: false
use_conf_pattern: false
led_bdf: []
special_pattern:
  locate:
    - ATTN: ["on", 250]
    - ATTN: ["off", 250]
  rebuild:
    - PWR: ["on", 500]
    - ATTN: ["on", 500]
)yaml"},
      {"ostrana/Sim.yaml", R"yaml(# Vorla Sim Server: six NVMe bays behind the downstream ports 0000:00:02.0 to 0000:00:07.0, slots 1 to 6.
vendor: "Ostrana"
product: "Vorla Sim Server"
enabled_cmd:
init_all_led: true
slot_id_offset: 1
use_conf_addr: false
use_conf_pattern: false
led_bdf: [0x000200, 0x000300, 0x000400, 0x000500, 0x000600, 0x000700]
)yaml"},
  };
  return files;
}

int install_led_conf_tree() {
  namespace fs = std::filesystem;
  // Trailing separators are removed so that adding ".tmp" names a sibling of the folder and not an
  // entry inside it.
  std::string dir = get_led_conf_dir();
  while (!dir.empty() && dir.back() == platform::path_separator()) dir.pop_back();
  std::error_code ec;
  if (fs::exists(dir, ec)) return 0;
  // Built beside and renamed in: the server never reads half a tree.
  const std::string tmp = dir + ".tmp";
  // Clears what an interrupted earlier installation may have left, so that no old file ends up in
  // the new tree.
  fs::remove_all(tmp, ec);
  int rc = 0;
  for (const auto& f : builtin_led_conf_files()) {
    const fs::path p = fs::path(tmp) / platform::native_path(f.path);
    // A folder that already exists is no error, which matters for the second file of the same
    // maker.
    fs::create_directories(p.parent_path(), ec);
    if (ec) {
      rc = -ec.value();
      break;
    }
    if ((rc = platform::write_file_whole(p.string(), f.text)) != 0) break;
  }
  // Both names share one parent folder, so this is a plain rename and not a copy across file
  // systems.
  if (rc == 0 && ::rename(tmp.c_str(), dir.c_str()) != 0) rc = -errno;
  if (rc != 0) {
    // The cleanup's own error goes to ec and is ignored, so rc still reports the first failure.
    fs::remove_all(tmp, ec);
    logger()->error("Failed to install {}: {}", dir, rc);
  }
  return rc;
}

}  // namespace vorla
