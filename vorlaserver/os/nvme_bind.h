// Switching an NVMe controller between the inbox driver (INF "stornvme.inf") and the outside driver
// ("Vorla NVMe Controller"). Switches are serialised by one process-wide lock and surrounded by the
// commands that make Windows let go of the disk (performance counters off, Task Manager and the WMI
// provider host ended, counters on again).
//
// Results: 0 or a negative errno (-ENOENT for the device-information steps and for a switch with no qualifying
// driver, -EINVAL for the property, driver-list and install steps).
#pragma once

#include <set>
#include <string>

namespace vorla {

inline constexpr const char* kInboxNvmeInfPath = "C:\\Windows\\INF\\stornvme.inf";

// Switches the controller behind a storage-port path to the outside driver (bind) or the inbox driver.
// Already there: 0. No compatible driver of the wanted kind: -ENOENT (nothing installed).
[[nodiscard]] int os_set_nvme_driver(const std::string& path, bool bind);
// Binds the inbox-driven controller with that NQN; 0 at once when the outside driver already has it.
[[nodiscard]] int bind_nvme_by_nqn(const std::string& nqn);
// Gives the controller at path back to the inbox driver; name is for the log lines (callers pass the NQN).
[[nodiscard]] int unbind_nvme_by_path(const std::string& name, const std::string& path);
// Gives the outside-driven controller with that NQN back to the inbox driver.
[[nodiscard]] int unbind_nvme_by_nqn(const std::string& nqn);
// Gives back every outside-driven controller whose NQN is not configured. 0 or a listing failure. When
// released is given, it receives the NQNs of the controllers given back (their driver's "removed" events follow).
[[nodiscard]] int unbind_unconfigured_nvme(const std::set<std::string>& configured_nqns,
                                           std::set<std::string>* released = nullptr);

}  // namespace vorla
