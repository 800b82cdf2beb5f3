// The LED configuration files: the file chosen for a maker and product (vendor list, product files,
// subfolders with their index), what one file fills, refusals of malformed files, and the default tree.
#include "vorlaserver/led/led_config_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/led/led_test_support.h"
#include "vorlaserver/led/led_conf_tree.h"
#include "vorlaserver/os/os_utils.h"
#include "testing/log_capture.h"

namespace vorla::ledtest {
namespace {

// Checks how a machine's maker and model lead to a configuration file, what the files fill in, and
// how unusable ones are refused. The tests put a YAML tree below the bench's folder, and
// set_machine decides which part of it applies. Lookups are tested through find_led_config_file,
// contents through parse_led_config_yaml and load_led_config_files; a manager is made only to show
// that a failed load leaves its profile alone. Results are compared as numbers: -2 is -ENOENT, -5
// is -EIO and -22 is -EINVAL.
class LedConfigFilesTest : public LedBench {
 protected:
  // The machine's maker and model as WMI reports them from now on.
  void set_machine(const std::string& maker, const std::string& model) {
    machine->devtree().add_wmi_instance("Win32_ComputerSystem", {{"Manufacturer", maker}, {"Model", model}});
  }
  std::string conf_path(const std::string& rel) { return (dir.path / "Ostrana" / "led_conf" / rel).string(); }
  void write_tree() {
    // beta stands before acme on purpose: both list "Shared Maker", so getting acme shows that
    // byte order decides and not the order in the file.
    write_file("vendor.yaml", R"(vendors:
  beta: ["Beta Inc", "Shared Maker"]
  acme: ["Acme Corp", "Shared Maker"]
)");
    // The steps write the state both quoted and bare (on); both spellings have to read as the same
    // state.
    write_file("acme/default.yaml", R"(vendor: "Acme"
product: ""
enabled_cmd: "raw 6 1"
init_all_led: true
slot_id_offset: 1
use_conf_addr: false
use_conf_pattern: false
led_bdf: [0x3a0000, 0x5d0000]
special_pattern:
  locate:
    - ATTN: ["on", 250]
    - ATTN: ["off", 250]
  rebuild:
    - PWR: [on, 500]
)");
    // Leaves out init_all_led, the attn blink value and the attn half of locate, which the
    // missing-key warnings are checked against. The mixed case of "Off", "ON" and "BLINK" shows
    // that state names ignore case. A led_bdf value carries the domain above its low 24 bits:
    // 0x17a0000 is domain 1 with 0x7a0000, and 0x10000010000 is domain 0x10000 with 0x010000.
    write_file("acme/X200.yaml", R"(vendor: "Acme"
product: "X200"
enabled_cmd:
slot_id_offset: 10
use_conf_addr: true
use_conf_pattern: true
led_bdf: [0x17a0000, 0x10000010000]
led_state:
  pwr: {off: 3, on: 1, blink: 2}
  attn: {off: 0xc0, on: 0x40}
led_pattern:
  normal: {pwr: "off", attn: "off"}
  failure: {pwr: "Off", attn: "On"}
  rebuild: {pwr: "ON", attn: "blink"}
  locate: {pwr: "on"}
  hotspare: {pwr: "BLINK", attn: "off"}
special_pattern:
  locate:
    - ATTN: [on, 125]
reset_pattern_before_set: "Locate"
)");
    // "Rack7 Gold" meets the conditions of r7-gold and of r7-any, and the one listed earlier is
    // expected. Plain "Rack7" lacks the space that "Rack7 .*" asks for and so falls through to
    // r7-any. The simulated processor is not of the xcc class, which rules out the first entry.
    write_file("acme/Rack7/index.yaml", R"(index:
  r7-xcc: {cpu_sku: "xcc"}
  r7-gold:
    sysinfo: {product_name: "Rack7 .*"}
    cpu_gen: ".*Simulated.*"
  r7-any: {sysinfo: {sys_vendor: "Acme Corp"}}
)");
    write_file("acme/Rack7/r7-gold.yaml", "vendor: Acme\n");
    write_file("acme/Rack7/r7-any.yaml", "vendor: Acme\n");
    write_file("beta/default.yaml", "vendor: Beta\n");
  }
};

TEST_F(LedConfigFilesTest, FileChosenByMakerAndProduct) {
  struct Case {
    std::string maker, model;
    int default_rc;
    std::string default_file;
    int product_rc;
    std::string product_file;
  };
  // A product file is looked for in the maker's own folder only: "Beta Inc" with X200 gets -2
  // although acme has an X200.yaml. The model need only contain the file or folder name, as
  // "Server X200 Plus" does.
  const Case cases[] = {
      {"Acme Corp", "Server X200 Plus", 0, "acme/default.yaml", 0, "acme/X200.yaml"},
      {"Acme Corp", "server x200", 0, "acme/default.yaml", -2, ""},  // names compare case-sensitively
      {"Acme Corp", "Rack7 Gold", 0, "acme/default.yaml", 0, "acme/Rack7/r7-gold.yaml"},
      {"Acme Corp", "Rack7", 0, "acme/default.yaml", 0, "acme/Rack7/r7-any.yaml"},  // whole-text match
      {"Shared Maker", "Thing", 0, "acme/default.yaml", -2, ""},  // the folder that sorts first
      {"Beta Inc", "X200", 0, "beta/default.yaml", -2, ""},
      {"Nobody", "X200", -2, "", -2, ""},
  };
  write_tree();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maker + " / " + c.model);
    set_machine(c.maker, c.model);
    std::string path;
    EXPECT_EQ(find_led_config_file(handle, path, true), c.default_rc);
    if (c.default_rc == 0) {
      EXPECT_EQ(path, conf_path(c.default_file));
    }
    // Cleared so that the second comparison can see only what the product lookup wrote.
    path.clear();
    EXPECT_EQ(find_led_config_file(handle, path, false), c.product_rc);
    if (c.product_rc == 0) {
      EXPECT_EQ(path, conf_path(c.product_file));
    }
  }
}

TEST_F(LedConfigFilesTest, DefaultAndProductFillOneConfiguration) {
  write_tree();
  set_machine("Acme Corp", "Server X200 Plus");
  LogCapture log;
  vlapi::LedConfig c;
  ASSERT_EQ(load_led_config_files(handle, c), 0);
  EXPECT_TRUE(log.has("info: Read Acme Corp default LED config"));
  EXPECT_TRUE(log.has("info: Read product LED config: " + conf_path("acme/X200.yaml")));
  EXPECT_TRUE(log.has("warning: Missing LED config key \"init_all_led\""));
  EXPECT_TRUE(log.has("warning: Missing LED config key \"[led_state][attn][blink]\""));
  EXPECT_TRUE(log.has("warning: Missing LED config key \"[led_pattern][locate][attn]\""));
  EXPECT_TRUE(c.auto_import());
  EXPECT_EQ(c.product(), "X200");
  EXPECT_EQ(c.enabled_cmd(), "null");  // present without a value
  EXPECT_FALSE(c.init_all_led());      // missing from the product file: back to false
  // The product's 10 replaces the default's 1: single values are overwritten, while the led_bdf
  // list below grows with each file.
  EXPECT_EQ(c.slot_id_offset(), 10u);
  ASSERT_EQ(c.led_bdf_size(), 4);      // the default's two, then the product's two
  EXPECT_EQ(c.led_bdf(2), 0x7a0000u);
  EXPECT_EQ(c.led_domain(2), 1u);
  EXPECT_EQ(c.led_domain(3), 0x10000u);
  // A state without a value in the file reads as 0, so the key is there when set_config asks for
  // it.
  EXPECT_EQ(c.attn_state().at(vlapi::LS_BLINK), 0u);
  EXPECT_EQ(c.attn_state().at(vlapi::LS_OFF), 0xC0u);
  EXPECT_EQ(c.pattern().at(vlapi::LP_REBUILD).pwr(), vlapi::LS_ON);
  EXPECT_EQ(c.pattern().at(vlapi::LP_REBUILD).attn(), vlapi::LS_BLINK);
  EXPECT_EQ(c.pattern().at(vlapi::LP_FAILURE).pwr(), vlapi::LS_OFF);
  EXPECT_EQ(c.pattern().at(vlapi::LP_LOCATE).attn(), vlapi::LS_OFF);
  // The default gave locate two steps; one step left means that the product's list took their
  // place and was not appended.
  EXPECT_EQ(c.special_pattern().at(vlapi::LP_LOCATE).pattern_steps_size(), 1);   // replaced
  EXPECT_EQ(c.special_pattern().at(vlapi::LP_REBUILD).pattern_steps(0).ms(), 500u);  // kept
  EXPECT_EQ(c.reset_pattern_before_set(), "Locate");
}

TEST_F(LedConfigFilesTest, SpecialPatternSteps) {
  struct Case {
    const char* yaml;
    std::vector<uint32_t> kept_ms;  // steps of "locate" after reading; empty: dropped
    const char* warning;
  };
  // Durations are rounded up to whole ticks of 125 ms before they are added: 100 and 300 become
  // 125 and 375. So 100 with 900 gives 125 + 1000 = 1125 and is refused, although the written
  // numbers add up to just 1000. The last row is a number beyond 32 bits, which must count as too
  // long and not wrap to a short time.
  const Case cases[] = {
      {"- ATTN: [on, 100]\n    - ATTN: [off, 300]", {125, 375}, nullptr},
      {"- ATTN: [on, 100]\n    - ATTN: [off, 900]", {}, "warning: \"locate\" special pattern period exceed 1000ms"},
      {"- ATTN: [on, 100, 3]", {}, "warning: Unmatched arg number of \"locate\" special pattern step0"},
      {"- ATTN: [on, 0]", {}, "warning: Invalid duration of \"locate\" special pattern step0"},
      {"- ATTN: [on, 250]\n      PWR: [on, 250]", {}, "warning: Unknown format of \"locate\" special pattern"},
      {"- ATTN: [on, 99999999999999999]", {}, "warning: \"locate\" special pattern period exceed 1000ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    // The case text goes in at an indent of four spaces, so its later lines must bring their own.
    // hotspare comes after locate to show that reading goes on past a dropped pattern.
    write_file("one.yaml", std::string("special_pattern:\n  locate:\n    ") + c.yaml +
                               "\n  hotspare:\n    - PWR: [blink, 250]\n");
    LogCapture log;
    vlapi::LedConfig conf;
    // A malformed pattern costs only itself; the file as a whole still reads with 0.
    ASSERT_EQ(parse_led_config_yaml(conf, conf_path("one.yaml"), true), 0);
    EXPECT_EQ(conf.special_pattern().count(vlapi::LP_HOTSPARE), 1u);  // the other pattern stays
    if (c.kept_ms.empty()) {
      EXPECT_EQ(conf.special_pattern().count(vlapi::LP_LOCATE), 0u);
      EXPECT_TRUE(log.has(c.warning)) << ::testing::PrintToString(log.lines());
    } else {
      std::vector<uint32_t> ms;
      for (const auto& s : conf.special_pattern().at(vlapi::LP_LOCATE).pattern_steps()) ms.push_back(s.ms());
      EXPECT_EQ(ms, c.kept_ms);
    }
  }
}

// A malformed file is an error, not a configuration: the manager keeps the one it has.
TEST_F(LedConfigFilesTest, MalformedFilesAreErrorsAndTheProfileStays) {
  // One broken syntax, then values of the wrong type or sign, then a list where a map is needed,
  // inside the file and at its top.
  const char* cases[] = {
      "vendor: [unclosed",
      "led_bdf: [abc]",
      "slot_id_offset: -1",
      "init_all_led: maybe",
      "use_conf_addr: true\nled_state:\n  pwr: {off: x}",
      "special_pattern: [1, 2]",
      "- just a list",
  };
  write_tree();
  set_machine("Acme Corp", "Server X200 Plus");
  make_manager();
  vlapi::LedConfig good;
  ASSERT_EQ(load_led_config_files(handle, good), 0);
  // The good profile has to be in place first, as the loop compares against its product X200 and
  // offset 10 after each failure.
  ASSERT_EQ(mgr->set_config(good), 0);
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    write_file("acme/X200.yaml", text);
    LogCapture log;
    vlapi::LedConfig conf;
    EXPECT_EQ(mgr->load_led_config(conf), -5);
    EXPECT_TRUE(log.contains("error: Failed to parse " + conf_path("acme/X200.yaml") + ": "));
    EXPECT_EQ(mgr->profile().product, "X200");
    EXPECT_EQ(mgr->profile().slot_id_offset, 10u);
  }
  // A broken default file fails the load as well, even when the product file reads.
  write_file("acme/default.yaml", "led_bdf: {");
  // This product file is well formed, so the -5 can only come from the default file.
  write_file("acme/X200.yaml", "vendor: Acme\n");
  vlapi::LedConfig conf;
  EXPECT_EQ(mgr->load_led_config(conf), -5);
}

TEST_F(LedConfigFilesTest, VendorListAndIndexProblems) {
  set_machine("Acme Corp", "Rack7 Gold");
  std::string path;
  {
    // Must run before the first write_file. Without the tree a missing vendor list means nothing
    // found, but once a file exists there the same gap is a read error.
    LogCapture log;
    EXPECT_EQ(find_led_config_file(handle, path, true), -2);
    EXPECT_TRUE(log.contains("info: Missing vendor list in "));
  }
  write_file("acme/default.yaml", "vendor: Acme\n");
  {
    LogCapture log;
    EXPECT_EQ(find_led_config_file(handle, path, true), -5);  // led_conf exists without vendor.yaml
    EXPECT_TRUE(log.contains("error: Failed to parse " + conf_path("vendor.yaml")));
  }
  write_file("vendor.yaml", "vendors:\n  acme: [\"Acme Corp\"]\n");
  struct Case {
    const char* index;
    int rc;
    const char* message;
  };
  // Each row gets one step further than a plain missing index: wrong top key, index not a map,
  // entry without conditions, bad regular expression, unreadable fact, and last a valid index that
  // fits no machine fact.
  const Case cases[] = {
      {nullptr, -2, "warning: Missing index.yaml in "},
      {"other: 1", -22, "warning: Invalid index.yaml header format in "},
      {"index: [a, b]", -22, "warning: Invalid index.yaml index format in "},
      {"index: {a: {}}", -22, "warning: Invalid index.yaml attribute format in "},
      {"index: {a: {cpu_gen: \"(\"}}", -5, "error: Failed to parse "},
      {"index: {a: {sysinfo: {bios_version: x}}}", -22, "warning: Failed to get sysinfo attr bios_version, "},
      {"index: {a: {cpu_sku: xcc}}", -2, "warning: No matched LED config in "},
  };
  // Made by hand because the first case writes no index.yaml, and the lookup needs the folder to
  // exist to complain about it.
  std::filesystem::create_directories(dir.path / "Ostrana" / "led_conf" / "acme" / "Rack7");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index ? c.index : "(none)");
    // Takes away the previous row's index; removing a file that is not there is no error.
    std::filesystem::remove(conf_path("acme/Rack7/index.yaml"));
    if (c.index) write_file("acme/Rack7/index.yaml", c.index);
    machine->devtree().set_wmi_fault("win32_bios", 0x80041001u);  // only the BIOS fact cannot be read
    LogCapture log;
    EXPECT_EQ(find_led_config_file(handle, path, false), c.rc);
    EXPECT_TRUE(log.contains(c.message)) << ::testing::PrintToString(log.lines());
  }
}

// The default tree: installed once, equal to the source tree's data/led_conf, and read for the simulated
// server's maker and model.
TEST_F(LedConfigFilesTest, DefaultTreeIsInstalledAndChosen) {
  ASSERT_EQ(install_led_conf_tree(), 0);
  for (const auto& f : builtin_led_conf_files()) {
    std::ifstream in(conf_path(f.path));
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), f.text) << f.path;
    // The comparison with the source tree runs only where VORLA_SOURCE is set; elsewhere the
    // installed files are compared with the built-in text alone.
    if (const char* src = getenv("VORLA_SOURCE")) {
      std::ifstream repo(std::string(src) + "/data/led_conf/" + f.path);
      std::stringstream rt;
      rt << repo.rdbuf();
      EXPECT_EQ(rt.str(), f.text) << "data/led_conf/" << f.path;
    }
  }
  // The edited list names no vendors, so the load below finds nothing.
  write_file("vendor.yaml", "edited: true\n");
  ASSERT_EQ(install_led_conf_tree(), 0);  // an existing tree is left alone
  vlapi::LedConfig c;
  EXPECT_EQ(load_led_config_files(handle, c), -2);
  // The whole folder has to go, because the install leaves an existing tree as it is.
  std::filesystem::remove_all(dir.path / "Ostrana" / "led_conf");
  ASSERT_EQ(install_led_conf_tree(), 0);

  set_machine("Ostrana", "Vorla Sim Server");
  ASSERT_EQ(load_led_config_files(handle, c), 0);
  EXPECT_EQ(c.vendor(), "Ostrana");
  EXPECT_EQ(c.slot_id_offset(), 1u);
  EXPECT_TRUE(c.init_all_led());
  // c was already passed to the failed load. As led_bdf grows with each file read, a count of
  // exactly 6 also shows that the failure added nothing.
  ASSERT_EQ(c.led_bdf_size(), 6);
  EXPECT_EQ(c.led_bdf(0), 0x000200u);
  EXPECT_EQ(c.special_pattern().count(vlapi::LP_LOCATE), 1u);
  set_machine("Dell Inc.", "PowerEdge");
  // A fresh configuration, so that no slots of the previous machine are carried over.
  vlapi::LedConfig d;
  ASSERT_EQ(load_led_config_files(handle, d), 0);
  // This is the vendor text the manager compares with to send patterns by device address instead
  // of by slot.
  EXPECT_EQ(d.vendor(), kLedVendorIpmi);
}

}  // namespace
}  // namespace vorla::ledtest
