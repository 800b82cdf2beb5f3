// NVMe driver binding through the device tree's compatible-driver list.
#include "vorlaserver/os/nvme_bind.h"

#include <strings.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "platform/devtree.h"
#include "vorlaserver/common/log.h"
#include "vorlaserver/os/inventory.h"
#include "vorlaserver/os/nvme_query.h"
#include "vorlaserver/os/os_utils.h"

namespace vorla {
namespace {

// Serialises guarded switches with their commands.
std::mutex g_bind_lock;

// Sizes are compared first because strncasecmp stops at a NUL and would otherwise accept a mere
// prefix.
bool iequals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

void run_quiet(const std::vector<std::string>& argv) {
  std::string out;
  (void)os_exec(argv, out);  // exit statuses are not looked at
}

// Holds the lock from the first command to the last, so that one switch cannot turn the counters
// on again in the middle of another. os_set_nvme_driver takes no lock itself, which is why it can
// be called here.
[[nodiscard]] int switch_driver(const std::string& path, bool bind) {
  std::lock_guard<std::mutex> lock(g_bind_lock);
  run_quiet({"diskperf.exe", "-N"});
  run_quiet({"taskkill", "/F", "/IM", "taskmgr*"});
  run_quiet({"taskkill", "/F", "/IM", "wmiapsrv*"});
  int rc = os_set_nvme_driver(path, bind);
  // Runs whatever rc is, so a failed switch does not leave the counters off.
  run_quiet({"diskperf.exe", "-Y"});
  return rc;
}

// Finds the device, reads its current driver, and installs the first compatible driver of the
// wanted kind. It returns at the first step that fails.
[[nodiscard]] int set_driver(const std::string& path, bool bind) {
  auto tree = platform::devtree();
  std::string instance;
  if (uint32_t err = tree->interface_device(path, &instance); err != 0) {
    logger()->error("SetupDiOpenDeviceInterface failed: {}", err);
    return -ENOENT;
  }
  std::string desc;
  if (uint32_t err = tree->property(instance, platform::DevProperty::kDriverDesc, &desc); err != 0) {
    logger()->error("SetupDiGetDeviceProperty failed: {}", err);
    return -EINVAL;
  }
  bool bound = iequals(desc, kVorlaNvmeDriverDesc);
  logger()->debug("Current driver '{}'; vorla_binded={}, {}", desc, bound, bind ? "bind to vorla" : "unbind from vorla");
  // Unbound means any driver other than the outside one. Unbinding a controller that runs some
  // third driver therefore also returns 0 and installs nothing.
  if (bind == bound) {
    logger()->debug("Driver already binded");
    return 0;
  }
  std::vector<platform::DriverInfo> drivers;
  if (uint32_t err = tree->compatible_drivers(instance, &drivers); err != 0) {
    logger()->error("SetupDiBuildDriverInfoList failed: {}", err);
    return -EINVAL;
  }
  for (const auto& d : drivers) {
    logger()->debug("Compat Driver: {}", d.description);
    // The outside driver is recognised by its description and the inbox driver by its INF path,
    // both without regard to case.
    bool wanted = bind ? iequals(d.description, kVorlaNvmeDriverDesc) : iequals(d.inf_path, kInboxNvmeInfPath);
    if (!wanted) continue;
    logger()->debug("Set driver to {}", d.description);
    bool reboot = false;
    // A failed install ends the search; later entries in the list are not tried.
    if (uint32_t err = tree->install_driver(instance, d, &reboot); err != 0) {
      logger()->error("DiInstallDevice failed: {}", err);
      return -EINVAL;
    }
    // A pending reboot still counts as success, so the caller gets 0 before the new driver is
    // fully in place.
    if (reboot) logger()->info("Please reboot to finish!!!\n");
    return 0;
  }
  // Nothing installed: the controller keeps its driver, which the caller must not take for a switch.
  logger()->error("No compatible driver to {} {}", bind ? "bind" : "unbind", path);
  return -ENOENT;
}

}  // namespace

// Switches without the lock or the surrounding commands; switch_driver adds both.
int os_set_nvme_driver(const std::string& path, bool bind) {
  int rc = set_driver(path, bind);
  logger()->debug(rc == 0 ? "Setting driver done" : "Setting driver failed");
  return rc;
}

// Looks first among inbox-driven controllers (false), then among outside-driven ones (true). When
// neither lookup finds the NQN, the error of the first is returned.
int bind_nvme_by_nqn(const std::string& nqn) {
  logger()->debug("bind {}", nqn);
  std::string path;
  int rc = get_devpath_by_nqn(nqn, path, false);
  if (rc == 0) {
    int result = switch_driver(path, true);
    if (result < 0)
      logger()->error("bind {} failed", nqn);
    else
      logger()->debug("bind {} done", nqn);
    return result;
  }
  std::string outside_path;
  if (get_devpath_by_nqn(nqn, outside_path, true) == 0) {
    logger()->debug("nqn {} binded to vorla", nqn);
    return 0;
  }
  logger()->error("Failed to get devpath of nqn {}", nqn);
  return rc;
}

int unbind_nvme_by_path(const std::string& name, const std::string& path) {
  logger()->debug("unbind {}", name);
  int rc = switch_driver(path, false);
  if (rc < 0)
    logger()->error("unbind {} failed", name);
  else
    logger()->debug("unbind {} done", name);
  return rc;
}

// Unlike binding, there is no second lookup: an NQN not found among outside-driven controllers is
// an error, even if the inbox driver already has it.
int unbind_nvme_by_nqn(const std::string& nqn) {
  logger()->debug("unbind {}", nqn);
  std::string path;
  if (int rc = get_devpath_by_nqn(nqn, path, true); rc != 0) {
    logger()->error("Failed to get devpath of nqn {}", nqn);
    return rc;
  }
  int rc = switch_driver(path, false);
  if (rc < 0)
    logger()->error("unbind {} failed", nqn);
  else
    logger()->debug("unbind {} done", nqn);
  return rc;
}

// Compares by path: the paths of configured NQNs are collected first, then each outside-driven
// path not among them is switched.
int unbind_unconfigured_nvme(const std::set<std::string>& configured_nqns, std::set<std::string>* released) {
  std::set<std::string> keep;
  for (const auto& nqn : configured_nqns) {
    std::string path;
    if (get_devpath_by_nqn(nqn, path, true) == 0) keep.insert(path);
  }
  std::set<std::string> bound;
  // A listing failure returns before any controller has been touched.
  if (int rc = vorla_os_nvme_list(bound, true); rc < 0) return rc;
  // The lock keeps an arrival handler that already runs from switching the same controller meanwhile.
  std::lock_guard<std::mutex> lock(g_bind_lock);
  for (const auto& path : bound) {
    if (keep.count(path)) continue;
    std::string nqn, model, serial, fw, transport;
    uint64_t capacity = 0;
    // The NQN is read before the switch, while the path still comes from the current listing. If
    // this fails the controller is switched all the same, but not reported.
    const bool named = vorla_os_nvme_get_info(path, nqn, model, serial, fw, capacity, transport) == 0;
    // Calls os_set_nvme_driver directly because the lock is already held and switch_driver would
    // lock it a second time. The switch stands first in the condition so that it runs even without
    // a name or a released set.
    if (os_set_nvme_driver(path, false) == 0 && named && released) {
      while (!nqn.empty() && nqn.back() == ' ') nqn.pop_back();  // the identify data pads it
      released->insert(nqn);
    }
  }
  // A controller that could not be switched is left out of released but does not change the
  // result.
  return 0;
}

}  // namespace vorla
