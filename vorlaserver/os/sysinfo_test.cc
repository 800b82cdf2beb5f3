// WMI system facts, the processor brand string and the GPU scheduling registry value.
#include "vorlaserver/os/sysinfo.h"

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "testing/log_capture.h"
#include "testing/sim/scoped_device_machine.h"

namespace vorla {
namespace {

// Describes the machine whose facts the tests expect back. Fixture tests query it through the WMI,
// CPUID and registry services, then inject faults into single steps to check the results and log
// lines. The scheduling tests also use the machine's journal to tell a write from a mere read.
constexpr const char* kMachine = R"(
machine: {maker: "Contoso", product: "R760 Test", product_version: "2.1", bios_version: "B.07",
          host_name: "HOST-7", cpu_brand: "Intel(R) Xeon(R) Gold 6338 CPU @ 2.00GHz"}
)";

class SysinfoTest : public ::testing::Test {
 protected:
  sim::ScopedDeviceMachine m{kMachine};
};

TEST_F(SysinfoTest, FactsComeFromTheMachine) {
  struct Case {
    const char* key;
    const char* want;
  } cases[] = {{"sys_vendor", "Contoso"},   {"product_name", "R760 Test"}, {"product_version", "2.1"},
               {"bios_version", "B.07"},    {"Name", "HOST-7"},            {"PrimaryOwnerName", ""},
               {"NoSuchProperty", ""}};
  for (const auto& c : cases) {
    // A filler text, so that the empty results expected for null or unknown properties prove out
    // was written.
    std::string out = "x";
    EXPECT_EQ(os_get_sysinfo(out, c.key), 0) << c.key;
    EXPECT_EQ(out, c.want) << c.key;
  }
}

TEST_F(SysinfoTest, SeveralInstancesGiveTheLast) {
  // Adds a further instance after the machine's own, whose model is "R760 Test"; the later one
  // must win.
  m->add_wmi_instance("Win32_ComputerSystem", {{"Model", std::string("Second")}});
  std::string out;
  ASSERT_EQ(os_get_sysinfo(out, "product_name"), 0);
  EXPECT_EQ(out, "Second");
}

TEST_F(SysinfoTest, FailingStepsAreLogged) {
  struct Case {
    const char* step;
    const char* line;
  } cases[] = {
      {"locator", "error: Failed to create IWbemLocator object. Error code = 0x80041001"},
      {"connect", "error: Could not connect. Error code = 0x80041001"},
      {"blanket", "error: Could not set proxy blanket. Error code = 0x80041001"},
      {"query", "error: Query for operating system name failed.. Error code = 0x80041001"},
      {"Win32_BIOS", "error: Query for operating system name failed.. Error code = 0x80041001"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    // The step is named either by stage or, in the last case, by the class being queried.
    m->set_wmi_fault(c.step, 0x80041001u);
    std::string out = "kept";
    EXPECT_EQ(os_get_sysinfo(out, "bios_version"), -1) << c.step;
    // A failing step must leave the caller's text alone.
    EXPECT_EQ(out, "kept");
    EXPECT_TRUE(log.has(c.line)) << c.step;
    // This line prints the code in decimal: 0x80041001 is 2147749889.
    EXPECT_TRUE(log.has("error: Failed to get sysinfo bios_version error: 2147749889")) << c.step;
  }
}

// The 40 characters need all three CPUID leaves: 16, 16 and 8.
TEST_F(SysinfoTest, BrandString) { EXPECT_EQ(cpu_brand_string(), "Intel(R) Xeon(R) Gold 6338 CPU @ 2.00GHz"); }

TEST_F(SysinfoTest, EnableHagsWritesOnlyWhenNeeded) {
  LogCapture log;
  bool changed = false;
  os_enable_hags(changed);
  EXPECT_TRUE(changed);
  // The value does not exist yet; rc=2 (file not found) is only a debug line and the write still
  // follows.
  EXPECT_TRUE(log.has("debug: Failed to read reg HwSchMode. rc=2"));
  uint32_t v = 0;
  ASSERT_EQ(platform::registry()->get_dword(kGraphicsDriversKey, kHwSchModeValue, &v), 0u);
  EXPECT_EQ(v, 2u);
  // Emptied so that the check below sees only the second call, which must write nothing.
  m->clear_journal();
  os_enable_hags(changed);
  EXPECT_FALSE(changed);
  EXPECT_TRUE(m->journal().empty());
}

TEST_F(SysinfoTest, EnableHagsFailures) {
  LogCapture log;
  // Starts as true to show that a failing call resets it.
  bool changed = true;
  m->set_registry_fault("create", 5);
  os_enable_hags(changed);
  EXPECT_FALSE(changed);
  EXPECT_TRUE(log.has("error: Failed to open reg HwSchMode. rc=5"));
  // Key creation must work again here, or the set step would never be reached.
  m->set_registry_fault("set", 5);
  os_enable_hags(changed);
  EXPECT_FALSE(changed);
  EXPECT_TRUE(log.has("error: Failed to set reg HwSchMode. rc=5"));
}

TEST(SysinfoMachineFile, HwSchModeAlreadyOn) {
  sim::ScopedDeviceMachine m("machine: {hwschmode: 2}\n");
  // Starts as true, so the result shows that a value already at 2 clears the flag.
  bool changed = true;
  os_enable_hags(changed);
  EXPECT_FALSE(changed);
}

}  // namespace
}  // namespace vorla
