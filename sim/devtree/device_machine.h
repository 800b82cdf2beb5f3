// The simulated machine's device tree, storage stack, WMI, registry and processor: what Windows' SetupAPI,
// disk and volume stack, WMI and registry would answer on a machine built from machine.yaml. It keeps the
// state the server changes (which driver holds each NVMe controller, disk attributes, volume locks, the
// registry) and raises the device notifications a real driver switch produces, in Windows' order.
//
// Devices: per NVMe controller a storage-port interface (both drivers) and, while the inbox driver holds
// it, a disk "\\?\scsi#disk&ven_nvme&prod_..."; per SCSI and block disk a disk interface; the boot disk holds
// the C: volume and the Windows directory. Other components (the miniport's logical units) add disks with
// add_disk. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/control_device.h"
#include "platform/cpu.h"
#include "platform/devtree.h"
#include "platform/mutex.h"
#include "platform/registry.h"
#include "platform/storage.h"
#include "platform/wmi.h"
#include "sim/bmc/bmc.h"
#include "sim/bmc/led_panel.h"
#include "sim/common/machine_config.h"
#include "sim/pci/pci_config_space.h"

namespace vorla::sim {

// One identifier of a disk's device-id descriptor.
struct SimDiskIdentifier {
  uint32_t code_set = 1;  // 1 binary, 2 ASCII
  uint32_t type = 0;      // 1 vendor id, 2 EUI-64, 3 NAA, 8 SCSI name
  uint32_t association = 0;
  std::vector<uint8_t> bytes;
};

// A disk another component presents (the miniport's logical units).
struct SimDiskSpec {
  std::string name;           // unique console name
  std::string path;           // disk interface path
  std::string instance_id;
  std::string friendly_name;
  std::string vendor;
  std::string product;
  std::vector<SimDiskIdentifier> identifiers;
  uint64_t size = 0;
  uint32_t block_size = 512;
  uint32_t numa_node = 0;
  std::string image;          // backing file; empty: reads zeros, writes are refused (unless io is set)
  // Block I/O of a disk served by a component (a logical unit of the miniport): offset and length are
  // whole blocks inside the disk; returns 0 or a Win32 error. Called without the device tree's lock.
  std::function<uint32_t(bool write, uint64_t offset, void* buf, uint32_t len)> io;
};

// The disk attributes and volume state tests and the console read.
struct SimDiskState {
  bool present = false;
  bool offline = false;
  bool read_only = false;
  uint32_t number = 0;  // PHYSICALDRIVE number
  std::string path;
};

// The outside driver's custom event `code` (0 added, 1 removed) for the controller `nqn`, as the device
// tree delivers it.
platform::DeviceNotification driver_event(uint32_t code, const std::string& nqn);

class DeviceMachine : public platform::DeviceTree,
                      public platform::Storage,
                      public platform::Wmi,
                      public platform::Registry,
                      public platform::Cpu,
                      public std::enable_shared_from_this<DeviceMachine> {
 public:
  using NotifySink = std::function<void(const platform::DeviceNotification&)>;
  // Called after a controller changed drivers (outside true: the outside driver now holds it).
  using DriverListener = std::function<void(const std::string& name, bool outside)>;
  // The fault table's say on a disk control request, before it is carried out: it may wait, and answers
  // the Win32 error to give instead (0: carry the request out).
  using DiskFaultHook = std::function<uint32_t(uint32_t code)>;

  // state_dir resolves relative image names.
  DeviceMachine(const MachineConfig& cfg, std::string state_dir);
  ~DeviceMachine() override;

  // Installs this machine as the process-wide device tree, storage stack, WMI, registry and processor.
  void install();
  // Restores the defaults of all five.
  static void uninstall();

  // Notifications go to the sink (the machine's dispatcher), switches to the listener (the outside driver
  // follows them).
  void set_notify_sink(NotifySink sink);
  void set_driver_listener(DriverListener l);
  // Consulted for a disk's layout deletion (the one disk request a rule may delay or fail).
  void set_disk_fault_hook(DiskFaultHook h);

  // --- platform::DeviceTree
  uint32_t interfaces(const std::string& class_guid, std::vector<platform::DeviceInterface>* out) override;
  uint32_t interface_device(const std::string& interface_path, std::string* instance_id) override;
  uint32_t open_device(const std::string& instance_id) override;
  uint32_t property(const std::string& instance_id, platform::DevProperty key, std::string* out) override;
  uint32_t compatible_drivers(const std::string& instance_id, std::vector<platform::DriverInfo>* out) override;
  uint32_t install_driver(const std::string& instance_id, const platform::DriverInfo& driver, bool* reboot) override;

  // --- platform::Storage
  uint32_t open(const std::string& path, uint32_t access, uint32_t flags, platform::StorageHandle* out) override;
  void close(platform::StorageHandle h) override;
  uint32_t ioctl(platform::StorageHandle h, uint32_t code, const void* in, uint32_t in_len, void* out,
                 uint32_t out_len, uint32_t* returned) override;
  uint32_t read(platform::StorageHandle h, uint64_t offset, void* buf, uint32_t len, uint32_t* done) override;
  uint32_t write(platform::StorageHandle h, uint64_t offset, const void* buf, uint32_t len, uint32_t* done) override;
  uint32_t numa_node(platform::StorageHandle h, uint16_t* node) override;
  uint32_t volumes(std::vector<std::string>* out) override;
  uint32_t windows_directory(std::string* out) override;
  uint32_t volume_path_name(const std::string& path, std::string* out) override;
  uint32_t volume_name_for_mount_point(const std::string& mount_point, std::string* out) override;
  uint32_t logical_drives() override;

  // --- platform::Wmi
  uint32_t initialize() override { return 0; }
  uint32_t initialize_security() override { return 0; }
  void uninitialize() override {}
  uint32_t create_locator(std::unique_ptr<platform::WmiConnection>* out) override;

  // The steps of a WMI connection, as the locator's connections take them (also served to other
  // processes). HRESULTs.
  uint32_t wmi_connect_step(const std::string& name_space);
  uint32_t wmi_blanket_step();
  uint32_t wmi_query_step(const std::string& query, std::vector<platform::WmiObject>* out);
  // ROOT\WMI: the class Microsoft_IPMI (while the management controller is present), its one instance,
  // and its method RequestResponse, answered by the controller.
  uint32_t wmi_class_step(const std::string& name_space, const std::string& class_name);
  uint32_t wmi_instances_step(const std::string& name_space, const std::string& class_name,
                              std::vector<platform::WmiObject>* out);
  uint32_t wmi_method_step(const std::string& name_space, const std::string& object_path, const std::string& method,
                           const platform::WmiParams& in, platform::WmiParams* out);

  // --- platform::Registry
  uint32_t get_dword(const std::string& key, const std::string& value, uint32_t* out) override;
  uint32_t create_key(const std::string& key) override;
  uint32_t set_dword(const std::string& key, const std::string& value, uint32_t data) override;

  // --- platform::Cpu
  platform::CpuidRegs cpuid(uint32_t leaf, uint32_t subleaf) override;

  // The image file behind a disk path (interface path or "\\.\PHYSICALDRIVEn") for raw transfers: 0, or
  // kFileNotFound, kNotReady (offline), kWriteProtect (a write to a read-only disk).
  uint32_t disk_image(const std::string& path, bool write, std::string* image);

  // --- The machine's own controls (tests and the operator console).
  // "outside", "inbox", or "" for an unknown controller.
  std::string driver_of(const std::string& ctrl_name) const;
  // Storage-port interface path of a controller; its disk interface path while the inbox driver holds it.
  std::string controller_path(const std::string& ctrl_name) const;
  std::string disk_path(const std::string& disk_name) const;
  std::optional<SimDiskState> disk_state(const std::string& disk_name) const;
  // Whether a volume lies on the disk, and whether it is now dismounted or locked.
  std::vector<std::string> volumes_on(const std::string& disk_name) const;
  // Overrides a controller's compatible-driver list (e.g. without the outside driver).
  void set_compatible_drivers(const std::string& ctrl_name, std::vector<platform::DriverInfo> drivers);
  // The next driver installation fails with error (0 clears), or asks for a restart.
  void set_install_result(uint32_t error, bool reboot);
  // Hot removal and insertion of a controller or disk (notifications as Windows sends them).
  bool set_present(const std::string& name, bool present);
  // Adds or removes a disk another component presents; arrival and removal are notified.
  void add_disk(const SimDiskSpec& spec);
  void remove_disk(const std::string& name);
  // The next WMI step of that name ("locator", "connect", "blanket", "query", "class", "instances",
  // "method") or step on that class fails.
  void set_wmi_fault(const std::string& step_or_class, uint32_t hresult);
  // Adds one more instance of a WMI class (several instances: queries see all in order).
  void add_wmi_instance(const std::string& class_name, platform::WmiObject obj);
  // The next registry operation of that name ("get", "create", "set") fails with rc.
  void set_registry_fault(const std::string& op, uint32_t rc);
  // Volume lock and dismount requests, attribute changes and installs, in order ("lock <vol>", ...).
  std::vector<std::string> journal() const;
  void clear_journal();
  const MachineConfig& config() const { return cfg_; }
  // The machine's PCI configuration space (the outside driver serves its two configuration codes from it).
  PciConfigSpace& pci() { return pci_; }
  // The management controller behind Microsoft_IPMI, and the slots' indicators as an observer sees them.
  SimBmc& bmc() { return bmc_; }
  LedPanel& leds() { return leds_; }

 private:
  struct Controller;
  struct Disk;
  struct Volume;
  struct Handle {
    enum Kind { kDisk, kController, kVolume } kind;
    size_t index;
  };
  class Connection;

  void build() REQUIRES(mu_);
  Disk* find_disk_by_path(const std::string& path) REQUIRES(mu_);
  bool find_disk_path(const std::string& path);
  static uint32_t delete_drive_layout(const std::string& image,
                                     const std::function<uint32_t(bool, uint64_t, void*, uint32_t)>& io,
                                     uint64_t size, uint32_t block);
  uint32_t disk_ioctl(Disk& d, uint32_t code, const void* in, uint32_t in_len, void* out, uint32_t out_len,
                      uint32_t* returned) REQUIRES(mu_);
  uint32_t nvme_query(const NvmeControllerConfig& c, Controller& ctrl, const void* in, uint32_t in_len, void* out,
                      uint32_t out_len, uint32_t* returned) REQUIRES(mu_);
  uint32_t nvme_set(Controller& ctrl, const void* in, uint32_t in_len, void* out, uint32_t out_len,
                    uint32_t* returned) REQUIRES(mu_);
  uint32_t query_property(Disk* d, Controller* c, const void* in, uint32_t in_len, void* out, uint32_t out_len,
                          uint32_t* returned) REQUIRES(mu_);
  uint32_t volume_ioctl(Volume& v, uint32_t code, void* out, uint32_t out_len, uint32_t* returned) REQUIRES(mu_);
  bool take_wmi_fault(const std::string& key, uint32_t* hr);
  bool take_registry_fault(const std::string& op, uint32_t* rc);
  void notify(const std::vector<platform::DeviceNotification>& ns);

  MachineConfig cfg_;
  std::string dir_;
  PciConfigSpace pci_;
  SimBmc bmc_;
  LedPanel leds_{pci_};
  mutable platform::Mutex mu_;
  std::vector<Controller> ctrls_ GUARDED_BY(mu_);
  std::vector<Disk> disks_ GUARDED_BY(mu_);
  std::vector<Volume> volumes_ GUARDED_BY(mu_);
  std::map<uint64_t, Handle> handles_ GUARDED_BY(mu_);
  uint64_t next_handle_ = 0x100;
  uint32_t next_disk_number_ = 0;
  uint32_t install_error_ = 0;
  bool install_reboot_ = false;
  std::map<std::string, uint32_t> wmi_faults_;
  std::map<std::string, std::vector<platform::WmiObject>> wmi_extra_;
  std::map<std::string, uint32_t> registry_faults_;
  std::map<std::string, std::map<std::string, uint32_t>> registry_;  // lower-case key -> value -> data
  std::vector<std::string> journal_;
  NotifySink sink_;
  DriverListener driver_listener_;
  DiskFaultHook disk_fault_hook_;
};

}  // namespace vorla::sim
