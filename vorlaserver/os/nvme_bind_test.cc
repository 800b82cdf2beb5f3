// Driver binding against the simulated machine, with stand-in programs for the commands around a switch.
#include "vorlaserver/os/nvme_bind.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/sim/scoped_device_machine.h"
#include "vorlaserver/os/inventory.h"
#include "testing/log_capture.h"

namespace vorla {
namespace {

// Runs bind and unbind against a simulated four-controller machine and checks what a switch leaves
// behind: the driver, the commands run, the notifications sent and the log lines. SetUp puts
// recording shell scripts ahead of the real programs in PATH and hooks a notification sink; the
// tests read both back through commands() and events(). The machine is a fixture member, so each
// test starts afresh from this text.
constexpr const char* kMachine = R"(
nvme:
  - {name: nvme0, nqn: "nqn.b:0", pci_address: "0000:3b:00.0", driver: inbox}
  - {name: nvme1, nqn: "nqn.b:1", pci_address: "0000:3c:00.0", driver: inbox}
  - {name: nvme2, nqn: "nqn.b:2", pci_address: "0000:3d:00.0", driver: outside}
  - {name: nvme3, nqn: "nqn.b:3", pci_address: "0000:3e:00.0", driver: outside}
)";

// The tests compare the whole list, so order counts: -N first, -Y last and the two kills between.
// Binding and unbinding both expect it.
const std::vector<std::string> kSwitchCommands = {"diskperf.exe -N", "taskkill /F /IM taskmgr*",
                                                  "taskkill /F /IM wmiapsrv*", "diskperf.exe -Y"};

class BindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = m.dir() + "/bin";
    ::mkdir(bin_.c_str(), 0755);
    for (const char* name : {"diskperf.exe", "taskkill"}) {
      std::string p = bin_ + "/" + name;
      // The temporary stream closes at the end of this statement, so the script is complete on
      // disk before chmod and before anything runs it. Each run appends one line: the script's own
      // name, then its arguments.
      std::ofstream(p) << "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> \"$VORLA_CMD_LOG\"\n";
      ::chmod(p.c_str(), 0755);
    }
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin_ + ":" + old_path_).c_str(), 1);
    log_file_ = m.dir() + "/commands.log";
    ::setenv("VORLA_CMD_LOG", log_file_.c_str(), 1);
    // The lock pairs with events(), since switches can run on threads other than the one that
    // reads the list.
    m->set_notify_sink([this](const platform::DeviceNotification& n) {
      std::lock_guard<std::mutex> l(mu_);
      if (n.event_type == platform::kDbtCustomEvent) {
        // The payload is a 4-byte code followed by NUL-terminated text, so code 0 with nqn.b:0 is
        // recorded as "event 0 nqn.b:0".
        uint32_t code = 0;
        std::memcpy(&code, n.custom_data.data(), 4);
        events_.push_back("event " + std::to_string(code) + " " +
                          std::string(reinterpret_cast<const char*>(n.custom_data.data()) + 4));
      } else {
        events_.push_back((n.event_type == platform::kDbtDeviceArrival ? "arrival " : "removal ") +
                          std::string(n.name.begin(), n.name.end()));
      }
    });
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  std::vector<std::string> commands() {
    // If no script has run, the log does not exist, the stream fails to open and the result is
    // empty. The tests that expect no commands rely on this.
    std::ifstream f(log_file_);
    std::vector<std::string> out;
    for (std::string line; std::getline(f, line);) out.push_back(line);
    return out;
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> l(mu_);
    return events_;
  }
  std::set<std::string> list(bool outside) {
    std::set<std::string> s;
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_EQ(vorla_os_nvme_list(s, outside), 0);
    return s;
  }

  sim::ScopedDeviceMachine m{kMachine};
  std::string bin_, old_path_, log_file_;
  std::mutex mu_;
  std::vector<std::string> events_;
};

TEST_F(BindTest, BindMovesTheControllerWithCommandsAndNotifications) {
  LogCapture log;
  const std::string port = m->controller_path("nvme0");
  const std::string disk = m->disk_path("nvme0");
  ASSERT_EQ(list(false).count(port), 1u);
  ASSERT_EQ(bind_nvme_by_nqn("nqn.b:0"), 0);
  EXPECT_EQ(m->driver_of("nvme0"), "outside");
  EXPECT_EQ(list(false).count(port), 0u);
  EXPECT_EQ(list(true).count(port), 1u);
  EXPECT_EQ(commands(), kSwitchCommands);
  // The disk goes away before the event is sent. Unbinding expects the reverse: the event first,
  // then the arrival.
  EXPECT_EQ(events(), (std::vector<std::string>{"removal " + disk, "event 0 nqn.b:0"}));
  for (const char* line : {"debug: bind nqn.b:0", "debug: Current driver 'Standard NVM Express Controller'; "
                                                  "vorla_binded=false, bind to vorla",
                           "debug: Compat Driver: Standard NVM Express Controller",
                           "debug: Compat Driver: Vorla NVMe Controller", "debug: Set driver to Vorla NVMe Controller",
                           "debug: Setting driver done", "debug: bind nqn.b:0 done"})
    EXPECT_TRUE(log.has(line)) << line;
}

TEST_F(BindTest, UnbindGivesTheControllerBack) {
  LogCapture log;
  const std::string disk = m->disk_path("nvme2");
  ASSERT_EQ(unbind_nvme_by_nqn("nqn.b:2"), 0);
  EXPECT_EQ(m->driver_of("nvme2"), "inbox");
  EXPECT_EQ(commands(), kSwitchCommands);
  EXPECT_EQ(events(), (std::vector<std::string>{"event 1 nqn.b:2", "arrival " + disk}));
  EXPECT_TRUE(log.has("debug: unbind nqn.b:2 done"));
  EXPECT_EQ(list(false).count(m->controller_path("nvme2")), 1u);
}

TEST_F(BindTest, AlreadyBoundRunsNothing) {
  LogCapture log;
  // nvme2 starts on the outside driver, so success must come without a command or a notification.
  EXPECT_EQ(bind_nvme_by_nqn("nqn.b:2"), 0);
  EXPECT_TRUE(log.has("debug: nqn nqn.b:2 binded to vorla"));
  EXPECT_TRUE(commands().empty());
  EXPECT_TRUE(events().empty());
}

TEST_F(BindTest, UnknownNqn) {
  LogCapture log;
  EXPECT_EQ(bind_nvme_by_nqn("nqn.none"), -2);
  EXPECT_TRUE(log.has("error: Failed to get devpath of nqn nqn.none"));
  EXPECT_EQ(unbind_nvme_by_nqn("nqn.none"), -2);
  EXPECT_TRUE(commands().empty());
}

TEST_F(BindTest, SwitchOutcomes) {
  const std::string p0 = m->controller_path("nvme0");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool bind;
    // An install error is not passed on as it is: Win32 error 5 is logged and comes back as -22. A
    // needed reboot still counts as success with 0.
    int rc;
    const char* line;
    const char* driver_after;
  } cases[] = {
      {"already there", [] {}, false, 0, "debug: Driver already binded", "inbox"},
      {"no qualifying driver",
       [&] { m->set_compatible_drivers("nvme0", {{"Standard NVM Express Controller", "C:\\Windows\\INF\\stornvme.inf"}}); },
       true, -2, "debug: Setting driver failed", "inbox"},
      {"install fails",
       [&] {
         m->set_compatible_drivers("nvme0", {{"Vorla NVMe Controller", "C:\\Windows\\INF\\oem12.inf"}});
         m->set_install_result(5, false);
       },
       true, -22, "error: DiInstallDevice failed: 5", "inbox"},
      {"reboot needed", [&] { m->set_install_result(0, true); }, true, 0, "info: Please reboot to finish!!!\n",
       "outside"},
  };
  // The cases share one machine and run in order, so state carries over. The last one sets only
  // the install result and depends on the driver list left by the case before it; nvme0 has to
  // stay on inbox until then.
  for (const auto& c : cases) {
    LogCapture log;
    c.arrange();
    EXPECT_EQ(os_set_nvme_driver(p0, c.bind), c.rc) << c.name;
    EXPECT_TRUE(log.has(c.line)) << c.name;
    EXPECT_EQ(m->driver_of("nvme0"), c.driver_after) << c.name;
  }
}

TEST_F(BindTest, BindWithoutTheOutsideDriverFails) {
  LogCapture log;
  m->set_compatible_drivers("nvme1", {{"Standard NVM Express Controller", "C:\\Windows\\INF\\stornvme.inf"}});
  EXPECT_LT(bind_nvme_by_nqn("nqn.b:1"), 0);
  EXPECT_TRUE(log.has("error: bind nqn.b:1 failed"));
  EXPECT_EQ(m->driver_of("nvme1"), "inbox");
  EXPECT_EQ(commands(), kSwitchCommands);  // counters are switched back on after a failed switch
}

TEST_F(BindTest, StartUpReleasesOnlyUnconfiguredControllers) {
  // nqn.b:2 is listed and on the outside driver, so it stays. nqn.b:3 is not listed and goes back
  // to inbox. nqn.b:0 is listed but on inbox, and this call must not bind it.
  ASSERT_EQ(unbind_unconfigured_nvme({"nqn.b:2", "nqn.b:0"}), 0);
  EXPECT_EQ(m->driver_of("nvme2"), "outside");
  EXPECT_EQ(m->driver_of("nvme3"), "inbox");
  EXPECT_EQ(m->driver_of("nvme0"), "inbox");
  EXPECT_TRUE(commands().empty());
}

TEST_F(BindTest, ConcurrentSwitchesNeverInterleave) {
  std::thread a([] { EXPECT_EQ(bind_nvme_by_nqn("nqn.b:0"), 0); });
  std::thread b([] { EXPECT_EQ(bind_nvme_by_nqn("nqn.b:1"), 0); });
  a.join();
  b.join();
  auto cmds = commands();
  // Both threads log the same four commands, so two whole lists back to back is the expected
  // result whichever thread goes first. Overlapping switches could show up as two -N lines in a
  // row.
  std::vector<std::string> twice = kSwitchCommands;
  twice.insert(twice.end(), kSwitchCommands.begin(), kSwitchCommands.end());
  EXPECT_EQ(cmds, twice);
  EXPECT_EQ(m->driver_of("nvme0"), "outside");
  EXPECT_EQ(m->driver_of("nvme1"), "outside");
}

}  // namespace
}  // namespace vorla
