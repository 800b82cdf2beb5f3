// The Plug-and-Play device tree as the system sees it in place of SetupAPI and the configuration manager:
// device interfaces of a class, device properties, and the driver switch of one device (its compatible
// drivers and their installation). Every call answers with a Win32 error number (0 on success).
//
// Texts are UTF-8; interface paths and instance ids are Windows texts ("\\?\pci#ven_144d&...#{2accfe60-...}",
// "PCI\VEN_144D&DEV_A808\4&1a2b3c4d&0&0000") used as opaque keys. The process-wide instance is the simulated
// machine's (installed in-process by tests, or the client of vorla_simd).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vorla::platform {

// Device interface classes the system walks (lower case, with braces, as they appear in interface paths).
inline constexpr const char* kGuidDevinterfaceDisk = "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
inline constexpr const char* kGuidDevinterfaceStoragePort = "{2accfe60-c130-11d2-b082-00a0c91efb8b}";
inline constexpr const char* kGuidDevinterfaceKernelDriver = "{952826e2-f467-4f78-bb22-a3efc86c4a1d}";

// The device properties the system reads.
enum class DevProperty {
  kFriendlyName,   // DEVPKEY_Device_FriendlyName
  kDriverInfPath,  // DEVPKEY_Device_DriverInfPath, e.g. "stornvme.inf"
  kDriverDesc,     // DEVPKEY_Device_DriverDesc, e.g. "Vorla NVMe Controller"
  kLocationInfo,   // DEVPKEY_Device_LocationInfo, e.g. "PCI bus 59, device 0, function 0"
  kParent,         // DEVPKEY_Device_Parent: the parent's instance id
  kPdoName,        // DEVPKEY_Device_PDOName, e.g. "\Device\00000042"
};

// One present device of a class with its first interface of that class.
struct DeviceInterface {
  std::string path;         // the interface path
  std::string instance_id;  // the device's instance id
  bool active = true;       // the interface's active flag
};

// One entry of a device's compatible-driver list.
struct DriverInfo {
  std::string description;  // "Vorla NVMe Controller", "Standard NVM Express Controller"
  std::string inf_path;     // "C:\Windows\INF\stornvme.inf"
};

class DeviceTree {
 public:
  virtual ~DeviceTree() = default;

  // The present devices of the interface class, in enumeration order, each with its first interface.
  virtual uint32_t interfaces(const std::string& class_guid, std::vector<DeviceInterface>* out) = 0;
  // The instance id of the device behind an interface path (SetupDiOpenDeviceInterface).
  // ERROR_NO_SUCH_DEVICE_INTERFACE-like failure: kFileNotFound.
  virtual uint32_t interface_device(const std::string& interface_path, std::string* instance_id) = 0;
  // Whether a device instance exists (SetupDiOpenDeviceInfo). kNoSuchDevinst when it does not.
  virtual uint32_t open_device(const std::string& instance_id) = 0;
  // One property of a device as text. kNotFound when the device has no such property.
  virtual uint32_t property(const std::string& instance_id, DevProperty key, std::string* out) = 0;
  // The device's compatible-driver list, in the order the installer ranks them.
  virtual uint32_t compatible_drivers(const std::string& instance_id, std::vector<DriverInfo>* out) = 0;
  // Installs one driver of that list on the device (DiInstallDevice). On success *reboot tells whether
  // Windows can only finish the switch at the next restart.
  virtual uint32_t install_driver(const std::string& instance_id, const DriverInfo& driver, bool* reboot) = 0;
};

// The process-wide device tree. Never null: an installed one, else the machine of $VORLA_SIM over its
// socket (with no machine running: no devices, every lookup fails).
std::shared_ptr<DeviceTree> devtree();
// Installs the device tree (tests: the in-process simulated machine); nullptr restores the default.
void set_devtree(std::shared_ptr<DeviceTree> tree);

}  // namespace vorla::platform
