// The simulated machine's device tree, storage stack, WMI, registry and CPUID.
#include "sim/devtree/device_machine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "platform/device_io.h"
#include "platform/storage_records.h"
#include "platform/win32_error.h"
#include "sim/devtree/nvme_pages.h"
#include "sim/pci/pci_config_space.h"

namespace vorla::sim {

namespace win32 = platform::win32;
using platform::DevProperty;
using platform::DeviceNotification;
using platform::StorageHandle;

namespace {

constexpr const char* kVorlaDesc = "Vorla NVMe Controller";
constexpr const char* kVorlaInfPath = "C:\\Windows\\INF\\oem12.inf";
constexpr const char* kInboxDesc = "Standard NVM Express Controller";
constexpr const char* kInboxInfPath = "C:\\Windows\\INF\\stornvme.inf";
// Kept in lower case because registry_ is keyed by lower(key); get_dword and set_dword then find
// it in whatever case the caller writes it.
constexpr const char* kGraphicsKey = "system\\currentcontrolset\\control\\graphicsdrivers";
constexpr uint32_t kErrWriteProtect = 19;
constexpr uint32_t kFileDeviceDisk = 7;

// Device paths, instance ids, GUIDs and WMI names are matched without regard to case, as Windows
// does. The sizes are compared first, so strncasecmp covers both texts whole and a mere prefix
// never matches.
bool iequals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// FNV-1a in 32 bits; the multiplication is meant to wrap. Ids, paths and volume names are built
// from it, so the same configuration gives the same names at each start. Changing it changes all
// of them.
uint32_t fnv(const std::string& s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

// A product or vendor text as it appears in a hardware id: spaces to '_', at most n characters.
std::string hw_text(std::string s, size_t n) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  // The cut comes after the trailing spaces are dropped and before the replacement, so a space
  // that the cut leaves at the end turns into '_'. "SIM SCSI DISK" becomes "SIM_SCSI_DISK".
  if (s.size() > n) s.resize(n);
  for (auto& c : s)
    if (c == ' ') c = '_';
  return s;
}

// Reads hexadecimal and prints decimal: "0000:3a:00.0" gives "PCI bus 58, device 0, function 0",
// and a segment other than 0 is named first. Text without all four fields gives an empty string,
// which property() reports as kNotFound.
std::string location_text(const std::string& address) {
  unsigned d = 0, b = 0, dev = 0, f = 0;
  if (std::sscanf(address.c_str(), "%x:%x:%x.%x", &d, &b, &dev, &f) != 4) return {};
  if (d == 0) return fmt::format("PCI bus {}, device {}, function {}", b, dev, f);
  return fmt::format("PCI Segment {} bus {}, device {}, function {}", d, b, dev, f);
}

std::vector<uint8_t> ascii(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Two digits make a byte and an odd last digit is dropped. Empty text gives no bytes. The text
// must be hex: std::stoul throws on a pair without a hex digit.
std::vector<uint8_t> hex_bytes(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Also cuts: text longer than n loses its end. The identifiers in build() rely on this for the
// vendor field, which is exactly 8 characters wide.
std::string padded(std::string s, size_t n) {
  s.resize(n, ' ');
  return s;
}

// A plain value with no tie to disks_, so callers can collect events while they hold mu_ and hand
// them to notify() after letting go of it.
DeviceNotification interface_event(uint32_t type, const std::string& path) {
  DeviceNotification n;
  n.event_type = type;
  n.device_type = platform::kDbtDevtypDeviceInterface;
  n.class_guid = platform::kDiskInterfaceClass;
  n.name.assign(path.begin(), path.end());
  return n;
}

void put_u32(void* out, size_t off, uint32_t v) { std::memcpy(static_cast<uint8_t*>(out) + off, &v, 4); }

}  // namespace

// Payload: the 4-byte code in host byte order, the NQN, then a zero byte, so the NQN "nqn.x" gives
// 10 bytes. Code 0 tells that the outside driver has the controller, code 1 that it has let it go
// or the controller has left.
platform::DeviceNotification driver_event(uint32_t code, const std::string& nqn) {
  platform::DeviceNotification n;
  n.event_type = platform::kDbtCustomEvent;
  n.device_type = platform::kDbtDevtypHandle;
  n.event_guid = platform::kDriverEventGuid;
  n.custom_data.resize(4);
  std::memcpy(n.custom_data.data(), &code, 4);
  n.custom_data.insert(n.custom_data.end(), nqn.begin(), nqn.end());
  n.custom_data.push_back(0);
  return n;
}

// Live state of one NVMe controller; ctrls_[i] is built from cfg_.nvme[i]. Its disk is created
// with it and stays in disks_ whichever driver holds the controller; only the disk's present flag
// changes.
struct DeviceMachine::Controller {
  NvmeControllerConfig cfg;
  bool outside = false;
  bool present = true;
  // The current setting of the write cache. cfg.write_cache_enabled gives only the start value;
  // nvme_set changes this one and nvme_query reports it.
  bool vwc_enabled = true;
  std::string instance_id;
  std::string port_path;
  std::string parent_id;
  // The drivers install_driver accepts for this controller; a driver not in the list is refused.
  std::vector<platform::DriverInfo> compat;
  // An index into disks_, not a pointer, because add_disk can move the elements.
  size_t disk = 0;
};

// A disk of any kind. Entries are never erased, even after remove_disk, because controllers,
// volumes and open handles refer to disks by index.
struct DeviceMachine::Disk {
  std::string name, instance_id, path, friendly, vendor, product, revision, serial, pdo;
  std::vector<SimDiskIdentifier> ids;
  uint64_t size = 0;
  uint32_t block_size = 512;
  uint32_t numa = 0;
  uint32_t number = 0;
  std::string image;
  // When set, reads, writes and the clearing of the layout go through it instead of the image
  // file, and they do so without mu_ held.
  std::function<uint32_t(bool write, uint64_t offset, void* buf, uint32_t len)> io;  // see SimDiskSpec
  // Index into ctrls_ for the disk of an NVMe controller, -1 for the others. It decides the
  // reported bus type and parent, and whether NVMe protocol requests are answered.
  int ctrl = -1;
  // False while the outside driver holds the controller or after set_present took the disk away.
  // Unlike removed, it can become true again.
  bool present = true;
  bool offline = false;
  bool read_only = false;
  bool removed = false;  // taken away by remove_disk
};

struct DeviceMachine::Volume {
  std::string name;   // "\\?\Volume{...}\"
  std::string mount;  // "C:\" or empty
  size_t disk = 0;
  // Counts down with each refused lock request; at 0 the next request succeeds.
  uint32_t lock_failures = 0;
  bool locked = false;
  bool mounted = true;
};

// --- Construction

DeviceMachine::DeviceMachine(const MachineConfig& cfg, std::string state_dir)
    : cfg_(cfg), dir_(std::move(state_dir)), pci_(cfg), bmc_(cfg) {
  // No other thread can reach the object yet. The lock is taken because build() fills guarded
  // members and asserts that mu_ is held.
  platform::MutexLock l(mu_);
  build();
}

DeviceMachine::~DeviceMachine() = default;

// Fills the tables in a fixed order: controllers with their disks, SCSI disks, block disks, then
// volumes, which look up their disk by name and so need all disks in place. Disk numbers follow
// from this order.
void DeviceMachine::build() {
  // The returned reference is good only until the next call, since emplace_back can move the
  // elements. Each loop below finishes one disk before it asks for another.
  auto new_disk = [&](const std::string& name) -> Disk& {
    // Clang's thread safety analysis checks a lambda as a function of its own, so it has to be
    // told that build()'s caller holds the lock.
    mu_.assert_held();
    Disk& d = disks_.emplace_back();
    d.name = name;
    d.number = next_disk_number_++;
    // The device object's name follows the disk number: disk 0 is \Device\00000030, disk 10 is
    // \Device\0000003A.
    d.pdo = fmt::format("\\Device\\{:08X}", 0x30 + d.number);
    return d;
  };
  // Disk numbers and device objects follow the machine's drive order: NVMe, SCSI, block.
  for (size_t i = 0; i < cfg_.nvme.size(); ++i) {
    const auto& c = cfg_.nvme[i];
    Controller& ctrl = ctrls_.emplace_back();
    ctrl.cfg = c;
    ctrl.outside = c.driver == "outside";
    // A controller without a write cache starts with it off, whatever write_cache_enabled says.
    ctrl.vwc_enabled = c.write_cache && c.write_cache_enabled;
    // The hash of the name and the index i at the end of the ids keep two controllers of the same
    // model apart.
    std::string h = fmt::format("{:08x}", fnv(c.name));
    ctrl.instance_id = fmt::format("PCI\\VEN_{:04X}&DEV_0001&SUBSYS_0001{:04X}&REV_00\\4&{}&0&00{:02X}", c.vid,
                                   c.ssvid, h, i);
    // The interface path repeats the instance id in lower case with '#' for each backslash and the
    // interface class at the end, as Windows forms it. Change the two together.
    ctrl.port_path = fmt::format("\\\\?\\pci#ven_{:04x}&dev_0001&subsys_0001{:04x}&rev_00#4&{}&0&00{:02x}#{}", c.vid,
                                 c.ssvid, h, i, platform::kGuidDevinterfaceStoragePort);
    // Without a slot address the parent is the PCI root, an id that several controllers may then
    // share; property() has no location for it.
    ctrl.parent_id = c.slot_address.empty() ? std::string("ACPI\\PNP0A08\\0")
                                            : "PCI\\VEN_8086&DEV_2030&SUBSYS_00000000&REV_04\\3&" + c.slot_address;
    ctrl.compat = {{kInboxDesc, kInboxInfPath}, {kVorlaDesc, kVorlaInfPath}};

    Disk& d = new_disk(c.name);
    std::string prod = hw_text(c.model, 16);
    d.instance_id = fmt::format("SCSI\\DISK&VEN_NVME&PROD_{}\\5&{}&0&000000", prod, h);
    d.path = fmt::format("\\\\?\\scsi#disk&ven_nvme&prod_{}#5&{}&0&000000#{}", lower(prod), h,
                         platform::kGuidDevinterfaceDisk);
    d.friendly = "NVMe " + c.model;
    d.vendor = "NVMe";
    d.product = c.model;
    d.revision = c.firmware;
    d.serial = c.serial;
    // The first three numbers are code set, type and association in SCSI terms: ASCII, T10 vendor
    // id, the disk itself. The vendor field must be 8 characters wide, hence the padding of
    // "NVMe".
    d.ids.push_back({2, 1, 0, ascii(padded("NVMe", 8) + c.model + "_" + c.serial)});
    // A UTF-8 SCSI name string. The two hashes make up the 16 hex digits after "eui.", the second
    // one taking in the serial, so controllers that differ only in serial get different names.
    d.ids.push_back({3, 8, 0, ascii(fmt::format("eui.{:08X}{:08X}", fnv(c.nqn), fnv(c.nqn + c.serial)))});
    d.size = c.capacity;
    d.block_size = c.block_size;
    d.numa = c.numa_node;
    d.image = image_path(dir_, c.image);
    d.ctrl = static_cast<int>(i);
    // While the outside driver holds the controller Windows sees no disk. The entry is created all
    // the same, so its number and path are settled before install_driver brings it out.
    d.present = !ctrl.outside;
    ctrl.disk = disks_.size() - 1;
  }
  for (const auto& s : cfg_.scsi) {
    Disk& d = new_disk(s.name);
    std::string h = fmt::format("{:08x}", fnv(s.name));
    std::string ven = hw_text(s.vendor, 8), prod = hw_text(s.product, 16);
    d.instance_id = fmt::format("SCSI\\DISK&VEN_{}&PROD_{}\\4&{}&0&000100", ven, prod, h);
    d.path = fmt::format("\\\\?\\scsi#disk&ven_{}&prod_{}#4&{}&0&000100#{}", lower(ven), lower(prod), h,
                         platform::kGuidDevinterfaceDisk);
    d.friendly = s.vendor + " " + s.product + " SCSI Disk Device";
    d.vendor = s.vendor;
    d.product = s.product;
    d.serial = s.serial;
    d.ids.push_back({2, 1, 0, ascii(padded(s.vendor, 8) + s.product + " " + s.serial)});
    auto naa = hex_bytes(s.wwid);
    // A binary NAA identifier has 8 or 16 bytes. A wwid of another length, or none, leaves the
    // disk with the T10 identifier alone.
    if (naa.size() == 8 || naa.size() == 16) d.ids.push_back({1, 3, 0, naa});
    d.size = s.capacity;
    d.block_size = s.block_size;
    d.numa = s.numa_node;
    d.image = image_path(dir_, s.image);
  }
  for (const auto& b : cfg_.block) {
    Disk& d = new_disk(b.name);
    std::string h = fmt::format("{:08x}", fnv(b.name));
    std::string prod = hw_text(b.model, 16);
    d.instance_id = fmt::format("SCSI\\DISK&VEN_SIM&PROD_{}\\4&{}&0&000000", prod, h);
    d.path = fmt::format("\\\\?\\scsi#disk&ven_sim&prod_{}#4&{}&0&000000#{}", lower(prod), h,
                         platform::kGuidDevinterfaceDisk);
    d.friendly = b.model;
    d.vendor = "SIM";
    d.product = b.model;
    d.serial = b.serial;
    d.ids.push_back({2, 1, 0, ascii(padded("SIM", 8) + b.model + " " + b.serial)});
    d.size = b.capacity;
    d.block_size = b.block_size;
    d.image = image_path(dir_, b.image);
    // The name stays empty here and is filled in once all volumes are known, since it depends on
    // the volume's index.
    if (b.boot) volumes_.push_back({"", "C:\\", disks_.size() - 1, 0});
  }
  // A volume whose disk name matches no drive is left out without an error.
  for (const auto& v : cfg_.volumes) {
    for (size_t i = 0; i < disks_.size(); ++i)
      if (disks_[i].name == v.disk) volumes_.push_back({"", v.mount, i, v.lock_failures});
  }
  for (size_t i = 0; i < volumes_.size(); ++i) {
    // The index is part of the hashed text, so two volumes on one disk get different names:
    // "scsi0#1" and "scsi0#2" hash apart.
    uint32_t a = fnv(disks_[volumes_[i].disk].name + "#" + std::to_string(i));
    // The name ends in a backslash, as Windows lists volumes; open() also takes it without. The
    // last group always has 12 hex digits, since a 32-bit hash added to the constant changes only
    // its lower 8.
    volumes_[i].name = fmt::format("\\\\?\\Volume{{{:08x}-{:04x}-11f0-9a3c-{:012x}}}\\", a, i, 0x5a0000000000ull + a);
  }
  // Creates the key with no values, because set_dword refuses a key that does not exist. A
  // negative hwschmode leaves the value absent, and get_dword then answers kFileNotFound.
  registry_[kGraphicsKey];
  if (cfg_.facts.hwschmode >= 0) registry_[kGraphicsKey]["hwschmode"] = static_cast<uint32_t>(cfg_.facts.hwschmode);
}

// Uses shared_from_this(), so the machine must already be owned by a shared_ptr; this cannot be
// called from the constructor.
void DeviceMachine::install() {
  auto self = shared_from_this();
  // The resolver holds the machine weakly, so it does not keep it alive. Once the machine is gone,
  // paths are opened as plain files.
  std::weak_ptr<DeviceMachine> weak = self;
  platform::set_device_path_resolver([weak](const std::string& path, bool write) -> int {
    auto m = weak.lock();
    std::string image;
    // A path that names none of the machine's disks, or a disk that is not present, goes to the
    // plain file opener.
    if (!m || !m->find_disk_path(path)) return platform::open_device_path_as_file(path, write);
    // A read-only disk opens, as on Windows, but refuses writes: its image is opened for reading only.
    if (write && m->disk_image(path, true, &image) == kErrWriteProtect) write = false;
    // Offline disks and disks without an image end here. The disk is looked up again under a new
    // lock, so one that left since the check above is refused too. Errors are returned as negative
    // errno values.
    if (m->disk_image(path, write, &image) != 0) return -EACCES;
    // Only a writer creates the image. A read-only open of an image that does not exist yet gives
    // -ENOENT.
    int fd = ::open(image.c_str(), (write ? O_RDWR | O_CREAT : O_RDONLY) | O_CLOEXEC, 0644);
    return fd >= 0 ? fd : -errno;
  });
  platform::set_devtree(self);
  platform::set_storage(self);
  platform::set_wmi(self);
  platform::set_registry(self);
  platform::set_cpu(self);
}

// Clears the same six hooks that install() sets.
void DeviceMachine::uninstall() {
  platform::set_device_path_resolver(nullptr);
  platform::set_devtree(nullptr);
  platform::set_storage(nullptr);
  platform::set_wmi(nullptr);
  platform::set_registry(nullptr);
  platform::set_cpu(nullptr);
}

void DeviceMachine::set_notify_sink(NotifySink sink) {
  platform::MutexLock l(mu_);
  sink_ = std::move(sink);
}

void DeviceMachine::set_driver_listener(DriverListener listener) {
  platform::MutexLock l(mu_);
  driver_listener_ = std::move(listener);
}

void DeviceMachine::set_disk_fault_hook(DiskFaultHook h) {
  platform::MutexLock l(mu_);
  disk_fault_hook_ = std::move(h);
}

// The sink is copied under the lock and called without it, so it may call back into the machine.
// Callers must release mu_ first, since it is taken here. Events go out in order; without a sink
// they are dropped.
void DeviceMachine::notify(const std::vector<DeviceNotification>& ns) {
  NotifySink sink;
  {
    platform::MutexLock l(mu_);
    sink = sink_;
  }
  if (!sink) return;
  for (const auto& n : ns) sink(n);
}

// --- Device tree

uint32_t DeviceMachine::interfaces(const std::string& class_guid, std::vector<platform::DeviceInterface>* out) {
  platform::MutexLock l(mu_);
  out->clear();
  if (iequals(class_guid, platform::kGuidDevinterfaceDisk)) {
    for (const auto& d : disks_)
      if (d.present && !d.removed) out->push_back({d.path, d.instance_id, true});
  } else if (iequals(class_guid, platform::kGuidDevinterfaceStoragePort)) {
    for (const auto& c : ctrls_)
      if (c.present) out->push_back({c.port_path, c.instance_id, true});
  }
  // An unknown class is no error: the caller gets an empty list.
  return 0;
}

// Only devices that are present have an interface. The comma in the returns sets the result and
// then yields 0.
uint32_t DeviceMachine::interface_device(const std::string& path, std::string* instance_id) {
  platform::MutexLock l(mu_);
  for (const auto& c : ctrls_)
    if (c.present && iequals(c.port_path, path)) return *instance_id = c.instance_id, 0;
  for (const auto& d : disks_)
    if (d.present && !d.removed && iequals(d.path, path)) return *instance_id = d.instance_id, 0;
  return win32::kFileNotFound;
}

// Unlike interface_device, this does not look at present: a controller or disk that is away still
// has a device node, and only a removed disk loses it. The id of a controller's parent opens as
// well, so a caller can walk up the tree.
uint32_t DeviceMachine::open_device(const std::string& instance_id) {
  platform::MutexLock l(mu_);
  for (const auto& c : ctrls_)
    if (iequals(c.instance_id, instance_id) || iequals(c.parent_id, instance_id)) return 0;
  for (const auto& d : disks_)
    if (iequals(d.instance_id, instance_id) && !d.removed) return 0;
  return win32::kNoSuchDevinst;
}

uint32_t DeviceMachine::property(const std::string& instance_id, DevProperty key, std::string* out) {
  platform::MutexLock l(mu_);
  for (const auto& c : ctrls_) {
    if (iequals(c.instance_id, instance_id)) {
      switch (key) {
        case DevProperty::kFriendlyName:
        // Name, description and INF follow the driver that holds the controller now, so they
        // change after install_driver switches it.
        case DevProperty::kDriverDesc: *out = c.outside ? kVorlaDesc : kInboxDesc; return 0;
        case DevProperty::kDriverInfPath: *out = c.outside ? "oem12.inf" : "stornvme.inf"; return 0;
        case DevProperty::kLocationInfo:
          *out = location_text(c.cfg.pci_address);
          return out->empty() ? win32::kNotFound : 0;
        case DevProperty::kParent: *out = c.parent_id; return 0;
        // The number is the controller's index in ctrls_: the first one is \Device\NTPNP_PCI0000.
        case DevProperty::kPdoName: *out = fmt::format("\\Device\\NTPNP_PCI{:04d}", &c - ctrls_.data()); return 0;
      }
    }
    // The parent port has no entry of its own. It is answered from the first controller that names
    // it, with a location and a friendly name and nothing else.
    if (iequals(c.parent_id, instance_id)) {
      if (key == DevProperty::kLocationInfo && !c.cfg.slot_address.empty()) {
        *out = location_text(c.cfg.slot_address);
        return out->empty() ? win32::kNotFound : 0;
      }
      if (key == DevProperty::kFriendlyName) return *out = "PCI Express Downstream Switch Port", 0;
      return win32::kNotFound;
    }
  }
  for (const auto& d : disks_) {
    if (d.removed || !iequals(d.instance_id, instance_id)) continue;
    switch (key) {
      case DevProperty::kFriendlyName: *out = d.friendly; return 0;
      case DevProperty::kDriverInfPath: *out = "disk.inf"; return 0;
      case DevProperty::kDriverDesc: *out = "Disk drive"; return 0;
      case DevProperty::kPdoName: *out = d.pdo; return 0;
      case DevProperty::kParent:
        // Only the disk of an NVMe controller has a parent here, which leads from the disk to its
        // controller and from there to the slot.
        if (d.ctrl < 0) return win32::kNotFound;
        *out = ctrls_[d.ctrl].instance_id;
        return 0;
      case DevProperty::kLocationInfo: *out = "Bus Number 0, Target Id 0, LUN 0"; return 0;
    }
  }
  return win32::kNoSuchDevinst;
}

uint32_t DeviceMachine::compatible_drivers(const std::string& instance_id, std::vector<platform::DriverInfo>* out) {
  platform::MutexLock l(mu_);
  for (const auto& c : ctrls_)
    if (iequals(c.instance_id, instance_id)) return *out = c.compat, 0;
  return win32::kNoSuchDevinst;
}

// Switches a controller between the two drivers. The state changes under mu_, while the listener
// and the notifications are gathered there and called after it is released, as both may call back
// into the machine.
uint32_t DeviceMachine::install_driver(const std::string& instance_id, const platform::DriverInfo& driver,
                                       bool* reboot) {
  std::vector<DeviceNotification> events;
  DriverListener listener;
  std::string name;
  bool outside = false;
  {
    platform::MutexLock l(mu_);
    auto it = std::find_if(ctrls_.begin(), ctrls_.end(),
                           [&](const Controller& c) { return iequals(c.instance_id, instance_id); });
    if (it == ctrls_.end() || !it->present) return win32::kNoSuchDevinst;
    Controller& c = *it;
    // Written before the checks below, so an attempt that is then refused is in the journal too.
    // An unknown or absent controller leaves no entry.
    journal_.push_back("install " + c.cfg.name + " " + driver.description);
    // The error set by set_install_result serves one call: it is cleared before it is returned, so
    // the next install goes ahead.
    if (uint32_t err = install_error_; err != 0) {
      install_error_ = 0;
      return err;
    }
    // Description and INF path must both match the same entry; the right description with another
    // INF is refused.
    bool listed = std::any_of(c.compat.begin(), c.compat.end(), [&](const platform::DriverInfo& d) {
      return iequals(d.description, driver.description) && iequals(d.inf_path, driver.inf_path);
    });
    if (!listed) return win32::kInvalidParameter;
    outside = iequals(driver.description, kVorlaDesc);
    *reboot = install_reboot_;
    install_reboot_ = false;
    // Installing the driver that is already there succeeds without events or a listener call, but
    // the reboot flag has been handed over by then.
    if (outside == c.outside) return 0;
    c.outside = outside;
    Disk& d = disks_[c.disk];
    // Windows' order: inbox -> outside removes the disk, then the outside driver announces the controller;
    // outside -> inbox: the driver lets it go, then the disk arrives.
    if (outside) {
      d.present = false;
      events.push_back(interface_event(platform::kDbtDeviceRemoveComplete, d.path));
      events.push_back(driver_event(0, c.cfg.nqn));
    } else {
      events.push_back(driver_event(1, c.cfg.nqn));
      d.present = true;
      events.push_back(interface_event(platform::kDbtDeviceArrival, d.path));
    }
    name = c.cfg.name;
    listener = driver_listener_;
  }
  // The listener comes first, so whatever follows the driver change has been told before
  // subscribers hear of the controller or the disk. It works from copies, as c may not be touched
  // without the lock.
  if (listener) listener(name, outside);
  notify(events);
  return 0;
}

// --- Storage stack

DeviceMachine::Disk* DeviceMachine::find_disk_by_path(const std::string& path) {
  // The pointer returned leads into disks_ and is good only while mu_ is held.
  for (auto& d : disks_)
    if (d.present && !d.removed && iequals(d.path, path)) return &d;
  // The other accepted form is the drive number: \\.\PhysicalDrive2, in any case, finds the disk
  // with number 2.
  std::string prefix = "\\\\.\\PHYSICALDRIVE";
  if (path.size() > prefix.size() && iequals(path.substr(0, prefix.size()), prefix)) {
    std::string num = path.substr(prefix.size());
    // The number is compared as text, so it needs no conversion that could overflow. "02" matches
    // no disk.
    if (num.find_first_not_of("0123456789") != std::string::npos) return nullptr;
    for (auto& d : disks_)
      if (d.present && !d.removed && std::to_string(d.number) == num) return &d;
  }
  return nullptr;
}

bool DeviceMachine::find_disk_path(const std::string& path) {
  platform::MutexLock l(mu_);
  return find_disk_by_path(path) != nullptr;
}

// Checks in this order: no such disk or no image, then offline, then read-only, which matters only
// for writing. The image is set only when the result is 0.
uint32_t DeviceMachine::disk_image(const std::string& path, bool write, std::string* image) {
  platform::MutexLock l(mu_);
  Disk* d = find_disk_by_path(path);
  if (!d || d->image.empty()) return win32::kFileNotFound;
  if (d->offline) return win32::kNotReady;
  if (write && d->read_only) return kErrWriteProtect;
  *image = d->image;
  return 0;
}

// Tries the path as a disk, then as a controller's port, then as a volume name. The two unnamed
// arguments have no effect. The handle records kind and index only, so later calls check for
// themselves whether the device is still there.
uint32_t DeviceMachine::open(const std::string& path, uint32_t, uint32_t, StorageHandle* out) {
  platform::MutexLock l(mu_);
  auto add = [&](Handle::Kind k, size_t i) {
    mu_.assert_held();
    *out = next_handle_++;
    handles_[*out] = {k, i};
    return 0u;
  };
  // Stores the index rather than the pointer, because add_disk can move the elements while the
  // handle is open.
  if (Disk* d = find_disk_by_path(path)) return add(Handle::kDisk, static_cast<size_t>(d - disks_.data()));
  for (size_t i = 0; i < ctrls_.size(); ++i)
    if (ctrls_[i].present && iequals(ctrls_[i].port_path, path)) return add(Handle::kController, i);
  std::string vol = path;
  // Volume names are listed with a trailing backslash, but Windows programs open them without it,
  // so both forms are accepted.
  if (!vol.empty() && vol.back() == '\\') vol.pop_back();
  for (size_t i = 0; i < volumes_.size(); ++i) {
    std::string name = volumes_[i].name.substr(0, volumes_[i].name.size() - 1);
    if (iequals(name, vol) && disks_[volumes_[i].disk].present) return add(Handle::kVolume, i);
  }
  return win32::kFileNotFound;
}

void DeviceMachine::close(StorageHandle h) {
  platform::MutexLock l(mu_);
  handles_.erase(h);
}

uint32_t DeviceMachine::ioctl(StorageHandle h, uint32_t code, const void* in, uint32_t in_len, void* out,
                              uint32_t out_len, uint32_t* returned) {
  uint32_t dummy = 0;
  // Callers may pass null for returned. The handlers can then store through it without a check,
  // and a failed request reports 0 bytes unless a handler says otherwise.
  if (!returned) returned = &dummy;
  *returned = 0;
  platform::MutexLock l(mu_);
  auto it = handles_.find(h);
  if (it == handles_.end()) return win32::kInvalidHandle;
  // Copies the small handle record, so nothing below depends on the map entry.
  Handle hd = it->second;
  switch (hd.kind) {
    case Handle::kController: {
      Controller& c = ctrls_[hd.index];
      if (!c.present) return win32::kDeviceNotConnected;
      // No disk is passed for a port handle, so only the protocol-specific property is answered;
      // disk descriptors are refused.
      if (code == platform::kIoctlStorageQueryProperty) return query_property(nullptr, &c, in, in_len, out, out_len, returned);
      if (code == platform::kIoctlStorageSetProperty) return nvme_set(c, in, in_len, out, out_len, returned);
      return win32::kInvalidFunction;
    }
    case Handle::kVolume: {
      Volume& v = volumes_[hd.index];
      // These four requests concern the volume itself. They work even while the disk is not
      // present, since that check comes only for requests passed on to the disk.
      if (code == platform::kIoctlVolumeGetVolumeDiskExtents || code == platform::kFsctlLockVolume ||
          code == platform::kFsctlUnlockVolume || code == platform::kFsctlDismountVolume)
        return volume_ioctl(v, code, out, out_len, returned);
      // Storage requests on a single-extent volume reach its disk.
      Disk& d = disks_[v.disk];
      if (!d.present) return win32::kDeviceNotConnected;
      return disk_ioctl(d, code, in, in_len, out, out_len, returned);
    }
    case Handle::kDisk: {
      Disk& d = disks_[hd.index];
      if (!d.present || d.removed) return win32::kDeviceNotConnected;
      if (code == platform::kIoctlDiskDeleteDriveLayout) {
        if (d.offline) return win32::kNotReady;
        // A disk with neither an image nor an io function has nowhere to write and counts as write
        // protected, as in write().
        if (d.read_only || (d.image.empty() && !d.io)) return kErrWriteProtect;
        journal_.push_back("delete layout " + d.name);
        // All that is needed after the unlock is copied here: without the lock the disk entry may
        // be moved or changed by another thread.
        const std::string image = d.image;
        const auto io = d.io;
        const uint64_t size = d.size;
        const uint32_t block = d.block_size;
        const DiskFaultHook hook = disk_fault_hook_;
        l.unlock();  // a served disk's I/O runs without the tree's lock
        // A result other than 0 from the hook ends the request before anything is written; the
        // journal entry above remains.
        if (uint32_t e = hook ? hook(code) : 0) return e;
        return delete_drive_layout(image, io, size, block);
      }
      return disk_ioctl(d, code, in, in_len, out, out_len, returned);
    }
  }
  return win32::kInvalidFunction;
}

// What Windows clears when a disk's layout is deleted: the master boot record (its partition table and
// boot signature) and both GPT copies, the primary header and entries after it and the backup entries and
// header at the end of the disk (128 entries of 128 bytes).
uint32_t DeviceMachine::delete_drive_layout(const std::string& image,
                                            const std::function<uint32_t(bool, uint64_t, void*, uint32_t)>& io,
                                            uint64_t size, uint32_t block) {
  constexpr uint64_t kGptEntriesBytes = 128 * 128;
  // Rounded up to whole blocks. With 512-byte blocks the entries take 32 blocks, so 34 are cleared
  // at the start and 33 at the end; with 4096-byte blocks it is 4, giving 6 and 5.
  const uint64_t entry_blocks = (kGptEntriesBytes + block - 1) / block;
  const uint64_t blocks = size / block;
  const uint64_t head = std::min<uint64_t>(blocks, 2 + entry_blocks);       // MBR, GPT header, entries
  // Limited to what head leaves, so the two ranges never overlap. A disk of 40 blocks of 512 bytes
  // has 34 cleared at the start and the remaining 6 at the end.
  const uint64_t tail = std::min<uint64_t>(blocks - head, 1 + entry_blocks);  // backup entries and header
  // One buffer serves both ranges, so it has the size of the larger.
  std::vector<uint8_t> zeros(static_cast<size_t>(std::max(head, tail) * block), 0);
  auto zero = [&](uint64_t first, uint64_t count) -> uint32_t {
    if (count == 0) return 0;
    const auto len = static_cast<uint32_t>(count * block);
    if (io) return io(true, first * block, zeros.data(), len);
    // Opened without O_CREAT, so clearing the layout never creates an image.
    int fd = ::open(image.c_str(), O_WRONLY);
    if (fd < 0) return 0;  // no image yet: the disk reads zeros
    ssize_t n = ::pwrite(fd, zeros.data(), len, static_cast<off_t>(first * block));
    ::close(fd);
    return n == static_cast<ssize_t>(len) ? 0 : win32::kGenFailure;
  };
  // The start goes first. If that fails, the backup copy at the end is left as it was.
  if (uint32_t e = zero(0, head)) return e;
  return zero(blocks - tail, tail);
}

uint32_t DeviceMachine::volume_ioctl(Volume& v, uint32_t code, void* out, uint32_t out_len, uint32_t* returned) {
  const std::string& disk = disks_[v.disk].name;
  switch (code) {
    case platform::kIoctlVolumeGetVolumeDiskExtents: {
      uint32_t need = platform::kVolumeExtentsFirst + sizeof(platform::DiskExtent);
      if (out_len < need) return win32::kMoreData;
      std::memset(out, 0, need);
      // The number of extents. Each volume here has one, so the reply has a fixed size.
      put_u32(out, 0, 1);
      // The extent begins 1 MiB into the disk and runs to its end: on a 1 GiB disk it is
      // 1073741824 - 1048576 = 1072693248 bytes long.
      platform::DiskExtent e{disks_[v.disk].number, 0, 1u << 20, disks_[v.disk].size - (1u << 20)};
      std::memcpy(static_cast<uint8_t*>(out) + platform::kVolumeExtentsFirst, &e, sizeof(e));
      *returned = need;
      return 0;
    }
    case platform::kFsctlLockVolume:
      // Each refusal uses up one failure. With lock_failures at 2, the first two requests get
      // kAccessDenied and the third succeeds. The refusals are journalled as well, so retries can
      // be counted.
      if (v.lock_failures > 0) {
        --v.lock_failures;
        journal_.push_back("lock-failed " + disk);
        return win32::kAccessDenied;
      }
      // Unlock and dismount do not look at this flag and succeed without a lock; the order of the
      // calls can be seen in the journal.
      v.locked = true;
      journal_.push_back("lock " + disk);
      return 0;
    case platform::kFsctlUnlockVolume:
      v.locked = false;
      journal_.push_back("unlock " + disk);
      return 0;
    case platform::kFsctlDismountVolume:
      v.mounted = false;
      journal_.push_back("dismount " + disk);
      return 0;
  }
  return win32::kInvalidFunction;
}

uint32_t DeviceMachine::disk_ioctl(Disk& d, uint32_t code, const void* in, uint32_t in_len, void* out,
                                   uint32_t out_len, uint32_t* returned) {
  switch (code) {
    case platform::kIoctlStorageQueryProperty:
      return query_property(&d, d.ctrl >= 0 ? &ctrls_[d.ctrl] : nullptr, in, in_len, out, out_len, returned);
    case platform::kIoctlStorageSetProperty:
      // The only settable property is an NVMe feature, so a disk without a controller has none.
      if (d.ctrl < 0) return win32::kNotSupported;
      return nvme_set(ctrls_[d.ctrl], in, in_len, out, out_len, returned);
    case platform::kIoctlStorageManageDataSetAttributes: {
      if (in_len < sizeof(platform::DataSetAttributes)) return win32::kInvalidParameter;
      platform::DataSetAttributes a{};
      std::memcpy(&a, in, sizeof(a));
      // Only a trim of the whole disk is taken; a request that lists ranges is refused.
      if (a.action != platform::kDataSetActionTrim || a.flags != platform::kDataSetFlagsWholeTrim)
        return win32::kInvalidParameter;
      // Punching a hole frees the image's space but keeps its length, so the disk then reads
      // zeros. When the image cannot be opened, for example because it does not exist yet, the
      // trim still succeeds and is journalled.
      int fd = ::open(d.image.c_str(), O_RDWR);
      if (fd >= 0) {
        ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(d.size));
        ::close(fd);
      }
      journal_.push_back("trim " + d.name);
      // The attributes are copied back only when the caller gave room for them; otherwise returned
      // stays 0 and the call still succeeds.
      if (out && out_len >= sizeof(a)) std::memcpy(out, &a, sizeof(a)), *returned = sizeof(a);
      return 0;
    }
    case platform::kIoctlStorageGetDeviceNumber: {
      if (out_len < sizeof(platform::StorageDeviceNumber)) return win32::kInsufficientBuffer;
      platform::StorageDeviceNumber n{kFileDeviceDisk, d.number, 0};
      std::memcpy(out, &n, sizeof(n));
      *returned = sizeof(n);
      return 0;
    }
    case platform::kIoctlStorageReadCapacity: {
      if (out_len < sizeof(platform::StorageReadCapacity)) return win32::kInsufficientBuffer;
      platform::StorageReadCapacity r{32, 32, d.block_size, 0, d.size / d.block_size, d.size};
      std::memcpy(out, &r, sizeof(r));
      *returned = sizeof(r);
      return 0;
    }
    case platform::kIoctlDiskGetLengthInfo:
      if (out_len < 8) return win32::kInsufficientBuffer;
      std::memcpy(out, &d.size, 8);
      *returned = 8;
      return 0;
    case platform::kIoctlDiskSetDiskAttributes: {
      if (in_len != sizeof(platform::SetDiskAttributes)) return win32::kInvalidParameter;
      platform::SetDiskAttributes a{};
      std::memcpy(&a, in, sizeof(a));
      // The version field must hold the size of the structure, the way Windows versions it.
      if (a.version != sizeof(a)) return win32::kInvalidParameter;
      // The mask picks what changes and the attributes give the new value. A mask of read-only
      // with attributes 0 makes the disk writable and leaves offline alone.
      if (a.attributes_mask & platform::kDiskAttributeReadOnly) {
        d.read_only = (a.attributes & platform::kDiskAttributeReadOnly) != 0;
        journal_.push_back(fmt::format("readonly {} {}", d.name, int(d.read_only)));
      }
      if (a.attributes_mask & platform::kDiskAttributeOffline) {
        d.offline = (a.attributes & platform::kDiskAttributeOffline) != 0;
        journal_.push_back(fmt::format("offline {} {}", d.name, int(d.offline)));
      }
      return 0;
    }
    case platform::kIoctlDiskSetCacheInformation: {
      if (in_len != sizeof(platform::DiskCacheInformation)) return win32::kInvalidParameter;
      platform::DiskCacheInformation c{};
      std::memcpy(&c, in, sizeof(c));
      // The request is only recorded; the write cache state that nvme_query reports does not
      // change.
      journal_.push_back(fmt::format("cache {} read {} write {}", d.name, int(c.ReadCacheEnabled),
                                     int(c.WriteCacheEnabled)));
      return 0;
    }
  }
  return win32::kInvalidFunction;
}

uint32_t DeviceMachine::query_property(Disk* d, Controller* c, const void* in, uint32_t in_len, void* out,
                                       uint32_t out_len, uint32_t* returned) {
  // The shortest query is 8 bytes, the property id and the query type. Here d is null for a port
  // handle and c is null for a disk without an NVMe controller.
  if (in_len < 8 || !in) return win32::kInvalidParameter;
  uint32_t property_id = 0;
  std::memcpy(&property_id, in, 4);
  if (property_id == platform::kStorageAdapterProtocolSpecificProperty) {
    if (!c) return win32::kNotSupported;
    return nvme_query(c->cfg, *c, in, in_len, out, out_len, returned);
  }
  if (!d) return win32::kInvalidFunction;
  std::vector<uint8_t> reply;
  if (property_id == platform::kStorageDeviceProperty) {
    reply.assign(sizeof(platform::StorageDeviceDescriptor), 0);
    // Appends a zero-terminated text and returns its offset from the start of the reply. With
    // "NVMe" as the vendor, the product follows 5 bytes later.
    auto add_text = [&](const std::string& s) {
      uint32_t off = static_cast<uint32_t>(reply.size());
      reply.insert(reply.end(), s.begin(), s.end());
      reply.push_back(0);
      return off;
    };
    platform::StorageDeviceDescriptor desc{};
    desc.version = platform::kDeviceDescriptorVersion;
    desc.vendor_id_offset = add_text(d->vendor);
    desc.product_id_offset = add_text(d->product);
    desc.product_revision_offset = add_text(d->revision);
    desc.serial_number_offset = add_text(d->serial);
    desc.bus_type = d->ctrl >= 0 ? 17 : 1;  // NVMe : SCSI
    // Filled in and copied last: only now is the full size known, and the appends above may have
    // moved the buffer.
    desc.size = static_cast<uint32_t>(reply.size());
    std::memcpy(reply.data(), &desc, sizeof(desc));
  } else if (property_id == platform::kStorageDeviceIdProperty) {
    reply.assign(platform::kDeviceIdFirstIdentifier, 0);
    for (const auto& id : d->ids) {
      size_t at = reply.size();
      // Each identifier is padded to a multiple of 4 so the next one is aligned: a sum of 45 gives
      // 48. A reader steps through the list by this value, not by the length of the bytes.
      uint32_t next = (sizeof(platform::StorageIdentifier) + id.bytes.size() + 3) & ~3u;
      reply.resize(at + next, 0);
      platform::StorageIdentifier si{id.code_set, id.type, static_cast<uint16_t>(id.bytes.size()),
                                     static_cast<uint16_t>(next), id.association};
      std::memcpy(reply.data() + at, &si, sizeof(si));
      std::memcpy(reply.data() + at + sizeof(si), id.bytes.data(), id.bytes.size());
    }
    put_u32(reply.data(), 0, platform::kDeviceIdDescriptorVersion);
    put_u32(reply.data(), 4, static_cast<uint32_t>(reply.size()));
    put_u32(reply.data(), 8, static_cast<uint32_t>(d->ids.size()));
  } else {
    return win32::kNotSupported;
  }
  // A short buffer is no error from 8 bytes up: the caller gets the start of the reply, where the
  // second field holds the full size, and can ask again with enough room.
  if (out_len < 8) return win32::kInsufficientBuffer;
  uint32_t n = std::min<uint32_t>(out_len, static_cast<uint32_t>(reply.size()));
  std::memcpy(out, reply.data(), n);
  *returned = n;
  return 0;
}

uint32_t DeviceMachine::nvme_query(const NvmeControllerConfig& cfg, Controller& ctrl, const void* in, uint32_t in_len,
                                   void* out, uint32_t out_len, uint32_t* returned) {
  if (in_len < sizeof(platform::StorageProtocolQuery)) return win32::kInvalidParameter;
  platform::StorageProtocolQuery q{};
  std::memcpy(&q, in, sizeof(q));
  const auto& p = q.protocol;
  if (q.query_type != 0 || p.protocol_type != platform::kProtocolTypeNvme ||
      p.data_offset != sizeof(platform::StorageProtocolSpecificData))
    return win32::kInvalidParameter;
  if (out_len < sizeof(platform::StorageProtocolDataDescriptor) + p.data_length) return win32::kInsufficientBuffer;
  std::vector<uint8_t> data;
  uint32_t cdw0 = 0;
  switch (p.data_type) {
    case platform::kNvmeDataTypeIdentify:
      if (p.data_length < kIdentifyPageSize) return win32::kInvalidParameter;
      data.resize(kIdentifyPageSize);
      // Identify takes its CNS value here: 1 is the controller page, 0 with sub-value 1 is
      // namespace 1, the only namespace there is.
      if (p.request_value == 1) {
        build_identify_ctrl(cfg, data.data());
      } else if (p.request_value == 0 && p.request_sub_value == 1) {
        build_identify_ns(cfg, data.data());
      } else {
        return win32::kInvalidParameter;
      }
      break;
    case platform::kNvmeDataTypeLogPage:
      // Log page 2 is the SMART / health log, the only one answered.
      if (p.request_value != 2 || p.data_length < kSmartPageSize) return win32::kNotSupported;
      data.resize(kSmartPageSize);
      build_smart_log(cfg, data.data());
      break;
    case platform::kNvmeDataTypeFeature:
      // Feature 6 is the volatile write cache. It reports the current state, not the configured
      // one, and a controller without a cache refuses it.
      if (p.request_value == 6) {
        if (!cfg.write_cache) return win32::kInvalidParameter;
        cdw0 = ctrl.vwc_enabled ? 1 : 0;
      } else if (p.request_value == 7) {
        // Feature 7 is the number of queues, counted from zero, with submission queues in the low
        // half and completion queues in the high half: 72 queues give 71 in each, 0x00470047.
        uint32_t q1 = cfg.max_io_queues - 1;
        cdw0 = q1 | (q1 << 16);
      }
      // The value travels in fixed_return_data, so the four data bytes stay zero. Feature ids
      // other than 6 and 7 succeed with the value 0.
      data.resize(4);
      break;
    default:
      return win32::kInvalidParameter;
  }
  platform::StorageProtocolDataDescriptor reply{};
  reply.version = platform::kProtocolDescriptorVersion;
  reply.size = platform::kProtocolDescriptorVersion;
  reply.protocol = p;
  reply.protocol.data_length = static_cast<uint32_t>(data.size());
  reply.protocol.fixed_return_data = cdw0;
  // Clears all the caller asked for, while returned counts only what was produced: a request for
  // 8192 bytes of Identify data gets 4096 and zeros after them.
  std::memset(out, 0, sizeof(reply) + p.data_length);
  std::memcpy(out, &reply, sizeof(reply));
  std::memcpy(static_cast<uint8_t*>(out) + sizeof(reply), data.data(), data.size());
  *returned = static_cast<uint32_t>(sizeof(reply) + data.size());
  return 0;
}

uint32_t DeviceMachine::nvme_set(Controller& ctrl, const void* in, uint32_t in_len, void* out, uint32_t out_len,
                                 uint32_t* returned) {
  if (in_len < sizeof(platform::StorageFeatureSet) || out_len < 8) return win32::kInvalidParameter;
  platform::StorageFeatureSet s{};
  std::memcpy(&s, in, sizeof(s));
  if (s.property_id != platform::kStorageAdapterProtocolSpecificProperty ||
      s.protocol_type != platform::kProtocolTypeNvme || s.data_type != platform::kNvmeDataTypeFeature)
    return win32::kInvalidParameter;
  // Only the write cache has an effect, through bit 0 of the value. Other features are accepted
  // and change nothing.
  if (s.feature_id == 6) {
    if (!ctrl.cfg.write_cache) return win32::kInvalidParameter;
    ctrl.vwc_enabled = (s.value & 1) != 0;
    journal_.push_back(fmt::format("vwc {} {}", ctrl.cfg.name, int(ctrl.vwc_enabled)));
  }
  put_u32(out, 0, platform::kProtocolDescriptorVersion);
  put_u32(out, 4, platform::kProtocolDescriptorVersion);
  *returned = 8;
  return 0;
}

uint32_t DeviceMachine::read(StorageHandle h, uint64_t offset, void* buf, uint32_t len, uint32_t* done) {
  std::string image;
  // The image name and the io function are copied under the lock and used after it, so slow I/O
  // does not hold up the rest of the machine. Only disk handles can be read or written.
  std::function<uint32_t(bool, uint64_t, void*, uint32_t)> io;
  {
    platform::MutexLock l(mu_);
    auto it = handles_.find(h);
    if (it == handles_.end() || it->second.kind != Handle::kDisk) return win32::kInvalidHandle;
    const Disk& d = disks_[it->second.index];
    if (!d.present || d.removed) return win32::kDeviceNotConnected;
    if (d.offline) return win32::kNotReady;
    // Offset and length must be whole blocks, as for an unbuffered disk handle on Windows.
    if (offset % d.block_size || len % d.block_size || offset + len > d.size) return win32::kInvalidParameter;
    image = d.image;
    io = d.io;
  }
  if (io) {
    uint32_t e = io(false, offset, buf, len);
    if (e == 0 && done) *done = len;
    return e;
  }
  // Zeros come first, so whatever the image does not hold reads as zeros: a missing image, or the
  // part past its end. If the image ends 512 bytes into a 4096-byte read, the other 3584 bytes are
  // 0.
  std::memset(buf, 0, len);
  int fd = ::open(image.c_str(), O_RDONLY);
  if (fd >= 0) {
    ssize_t n = ::pread(fd, buf, len, static_cast<off_t>(offset));
    ::close(fd);
    if (n < 0) return win32::kGenFailure;
  }
  // The full length is reported even when the image was shorter, because the rest was filled with
  // zeros.
  if (done) *done = len;
  return 0;
}

uint32_t DeviceMachine::write(StorageHandle h, uint64_t offset, const void* buf, uint32_t len, uint32_t* done) {
  std::string image;
  uint64_t size = 0;
  std::function<uint32_t(bool, uint64_t, void*, uint32_t)> io;
  {
    platform::MutexLock l(mu_);
    auto it = handles_.find(h);
    if (it == handles_.end() || it->second.kind != Handle::kDisk) return win32::kInvalidHandle;
    const Disk& d = disks_[it->second.index];
    if (!d.present || d.removed) return win32::kDeviceNotConnected;
    if (d.offline) return win32::kNotReady;
    // A disk with no image and no io function has nowhere to keep data, so it refuses writes as if
    // protected, while read() gives zeros.
    if (d.read_only || (d.image.empty() && !d.io)) return kErrWriteProtect;
    if (offset % d.block_size || len % d.block_size || offset + len > d.size) return win32::kInvalidParameter;
    image = d.image;
    size = d.size;
    io = d.io;
  }
  if (io) {
    // One function type serves both directions, hence the const_cast. An io function must not
    // change the buffer when write is true.
    uint32_t e = io(true, offset, const_cast<void*>(buf), len);
    if (e == 0 && done) *done = len;
    return e;
  }
  int fd = ::open(image.c_str(), O_RDWR | O_CREAT, 0644);
  if (fd < 0) return win32::kAccessDenied;
  struct stat st {};
  // A new or short image is grown to the disk's size before the write. The added part is a hole,
  // so it takes no space and reads zeros. A longer file is never cut.
  if (::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) < size) (void)::ftruncate(fd, static_cast<off_t>(size));
  ssize_t n = ::pwrite(fd, buf, len, static_cast<off_t>(offset));
  ::close(fd);
  // A partial write is reported as a failure, and done is then left unset.
  if (n != static_cast<ssize_t>(len)) return win32::kGenFailure;
  if (done) *done = len;
  return 0;
}

uint32_t DeviceMachine::numa_node(StorageHandle h, uint16_t* node) {
  platform::MutexLock l(mu_);
  auto it = handles_.find(h);
  if (it == handles_.end()) return win32::kInvalidHandle;
  switch (it->second.kind) {
    case Handle::kDisk: *node = static_cast<uint16_t>(disks_[it->second.index].numa); break;
    case Handle::kController: *node = static_cast<uint16_t>(ctrls_[it->second.index].cfg.numa_node); break;
    // A volume has no node of its own and takes that of its disk.
    case Handle::kVolume: *node = static_cast<uint16_t>(disks_[volumes_[it->second.index].disk].numa); break;
  }
  return 0;
}

uint32_t DeviceMachine::volumes(std::vector<std::string>* out) {
  platform::MutexLock l(mu_);
  // Volumes on a disk that is absent or removed are left out, but they keep their entry and come
  // back when the disk does.
  out->clear();
  for (const auto& v : volumes_)
    if (disks_[v.disk].present && !disks_[v.disk].removed) out->push_back(v.name);
  return 0;
}

uint32_t DeviceMachine::windows_directory(std::string* out) {
  *out = "C:\\Windows";
  return 0;
}

uint32_t DeviceMachine::volume_path_name(const std::string& path, std::string* out) {
  platform::MutexLock l(mu_);
  // Gives the first volume whose mount point begins the path, so "D:\data\x" gives "D:\". Volumes
  // without a mount point are skipped, as an empty text would begin any path.
  for (const auto& v : volumes_)
    if (!v.mount.empty() && path.size() >= v.mount.size() && iequals(path.substr(0, v.mount.size()), v.mount))
      return *out = v.mount, 0;
  return win32::kPathNotFound;
}

uint32_t DeviceMachine::volume_name_for_mount_point(const std::string& mount_point, std::string* out) {
  platform::MutexLock l(mu_);
  for (const auto& v : volumes_)
    if (!v.mount.empty() && iequals(v.mount, mount_point)) return *out = v.name, 0;
  return win32::kFileNotFound;
}

uint32_t DeviceMachine::logical_drives() {
  platform::MutexLock l(mu_);
  uint32_t mask = 0;
  for (const auto& v : volumes_) {
    // Bit 0 stands for A:, so C: alone gives 4, and C: with D: gives 12. A volume without a mount
    // point adds nothing.
    if (v.mount.size() >= 2 && v.mount[1] == ':' && std::isalpha(static_cast<unsigned char>(v.mount[0])))
      mask |= 1u << (std::toupper(static_cast<unsigned char>(v.mount[0])) - 'A');
  }
  return mask;
}

// --- WMI

class DeviceMachine::Connection : public platform::WmiConnection {
 public:
  explicit Connection(std::shared_ptr<DeviceMachine> m) : m_(std::move(m)) {}
  // Has to succeed before the other calls, which give kWbemEFailed until then. The namespace is
  // kept because the class, instance and method calls depend on it.
  uint32_t connect(const std::string& ns) override {
    uint32_t hr = m_->wmi_connect_step(ns);
    connected_ = hr == 0;
    ns_ = ns;
    return hr;
  }
  uint32_t set_proxy_blanket() override { return connected_ ? m_->wmi_blanket_step() : platform::kWbemEFailed; }
  uint32_t exec_query(const std::string& query, std::vector<platform::WmiObject>* out) override {
    return connected_ ? m_->wmi_query_step(query, out) : platform::kWbemEFailed;
  }
  uint32_t get_class(const std::string& class_name) override {
    return connected_ ? m_->wmi_class_step(ns_, class_name) : platform::kWbemEFailed;
  }
  uint32_t instances(const std::string& class_name, std::vector<platform::WmiObject>* out) override {
    return connected_ ? m_->wmi_instances_step(ns_, class_name, out) : platform::kWbemEFailed;
  }
  uint32_t exec_method(const std::string& object_path, const std::string& method, const platform::WmiParams& in,
                       platform::WmiParams* out) override {
    return connected_ ? m_->wmi_method_step(ns_, object_path, method, in, out) : platform::kWbemEFailed;
  }

 private:
  // Keeps the machine alive as long as a client holds the connection.
  std::shared_ptr<DeviceMachine> m_;
  bool connected_ = false;
  std::string ns_;
};

uint32_t DeviceMachine::wmi_connect_step(const std::string& ns) {
  uint32_t hr = 0;
  if (take_wmi_fault("connect", &hr)) return hr;
  return iequals(ns, "ROOT\\CIMV2") || iequals(ns, "ROOT\\WMI") ? 0 : platform::kWbemEInvalidNamespace;
}

namespace {
constexpr const char* kIpmiClass = "Microsoft_IPMI";
// WMI doubles each backslash inside the quoted value of an object path, so this text has two where
// the InstanceName property has one.
constexpr const char* kIpmiInstancePath = "Microsoft_IPMI.InstanceName=\"ROOT\\\\SYSTEM\\\\0001_0\"";
}  // namespace

uint32_t DeviceMachine::wmi_class_step(const std::string& ns, const std::string& class_name) {
  uint32_t hr = 0;
  // A fault can be set for the step or for the class. The step is tried first, and only one is
  // used up per call, so the other waits for a later one.
  if (take_wmi_fault("class", &hr) || take_wmi_fault(lower(class_name), &hr)) return hr;
  if (!iequals(ns, "ROOT\\WMI") || !iequals(class_name, kIpmiClass) || !bmc_.present()) return platform::kWbemENotFound;
  return 0;
}

uint32_t DeviceMachine::wmi_instances_step(const std::string& ns, const std::string& class_name,
                                           std::vector<platform::WmiObject>* out) {
  uint32_t hr = 0;
  if (take_wmi_fault("instances", &hr) || take_wmi_fault(lower(class_name), &hr)) return hr;
  if (!iequals(ns, "ROOT\\WMI") || !iequals(class_name, kIpmiClass)) return platform::kWbemEInvalidClass;
  out->clear();
  // Without a controller the list is empty and the call succeeds, whereas wmi_class_step answers
  // kWbemENotFound for the same machine.
  if (bmc_.present())
    out->push_back({{"__RelPath", std::string(kIpmiInstancePath)}, {"InstanceName", "ROOT\\SYSTEM\\0001_0"}});
  return 0;
}

uint32_t DeviceMachine::wmi_method_step(const std::string& ns, const std::string& object_path,
                                        const std::string& method, const platform::WmiParams& in,
                                        platform::WmiParams* out) {
  uint32_t hr = 0;
  if (take_wmi_fault("method", &hr) || take_wmi_fault(lower(kIpmiClass), &hr)) return hr;
  // The path must match exactly, case included, so callers should pass back the __RelPath that
  // wmi_instances_step gave them.
  if (!iequals(ns, "ROOT\\WMI") || object_path != kIpmiInstancePath || !bmc_.present())
    return platform::kWbemENotFound;
  if (method != "RequestResponse") return platform::kWbemEInvalidParameter;
  auto num = [&](const char* k, uint32_t* v) {
    auto it = in.numbers.find(k);
    if (it == in.numbers.end()) return false;
    *v = it->second;
    return true;
  };
  uint32_t cmd = 0, netfn = 0, lun = 0, responder = 0, size = 0;
  auto data = in.arrays.find("RequestData");
  // All five numbers and the data must be there, and the stated size must equal the length of the
  // data. The range checks matter because the values are cast to bytes below, where 0x101 would
  // turn into 1.
  if (!num("Command", &cmd) || !num("NetworkFunction", &netfn) || !num("Lun", &lun) ||
      !num("ResponderAddress", &responder) || !num("RequestDataSize", &size) || data == in.arrays.end() ||
      data->second.size() != size || cmd > 0xFF || netfn > 0xFF || lun > 0xFF || responder > 0xFF) {
    return platform::kWbemEInvalidParameter;
  }
  std::vector<uint8_t> resp;
  uint8_t cc = bmc_.request(uint8_t(netfn), uint8_t(cmd), uint8_t(lun), uint8_t(responder), data->second, &resp);
  // The size counts the completion code, which is put in front of the data below: 3 bytes from the
  // controller give a size of 4.
  out->numbers = {{"CompletionCode", cc}, {"ResponseDataSize", uint32_t(resp.size() + 1)}};
  resp.insert(resp.begin(), cc);
  out->arrays = {{"ResponseData", std::move(resp)}};
  return 0;
}

uint32_t DeviceMachine::wmi_blanket_step() {
  uint32_t hr = 0;
  return take_wmi_fault("blanket", &hr) ? hr : 0;
}

uint32_t DeviceMachine::wmi_query_step(const std::string& query, std::vector<platform::WmiObject>* out) {
  uint32_t hr = 0;
  const std::string prefix = "SELECT * FROM ";
  // Only the plain form without a WHERE clause is understood. All that follows the prefix is taken
  // as the class name, so a condition would make it an unknown class.
  if (query.size() <= prefix.size() || !iequals(query.substr(0, prefix.size()), prefix)) return platform::kWbemEFailed;
  std::string cls = query.substr(prefix.size());
  // Must come before the lock below, since take_wmi_fault takes mu_ itself.
  if (take_wmi_fault("query", &hr) || take_wmi_fault(lower(cls), &hr)) return hr;
  const MachineFacts& f = cfg_.facts;
  platform::MutexLock l(mu_);
  out->clear();
  if (iequals(cls, "Win32_ComputerSystem")) {
    out->push_back({{"Manufacturer", f.maker}, {"Model", f.product}, {"Name", f.host_name},
                    {"NumberOfProcessors", std::to_string(cfg_.processors)}, {"PrimaryOwnerName", std::nullopt}});
  } else if (iequals(cls, "Win32_ComputerSystemProduct")) {
    out->push_back({{"Version", f.product_version}, {"Name", f.product}, {"Vendor", f.maker}});
  } else if (iequals(cls, "Win32_BIOS")) {
    out->push_back({{"SMBIOSBIOSVersion", f.bios_version}, {"Manufacturer", f.maker}});
  } else if (iequals(cls, "Win32_Processor")) {
    out->push_back({{"Name", f.cpu_brand}});
  } else if (!wmi_extra_.count(lower(cls))) {
    return platform::kWbemEInvalidClass;
  }
  // Instances from add_wmi_instance follow the built-in one of the same class. For other classes
  // they are the whole answer.
  auto it = wmi_extra_.find(lower(cls));
  if (it != wmi_extra_.end()) out->insert(out->end(), it->second.begin(), it->second.end());
  return 0;
}

uint32_t DeviceMachine::create_locator(std::unique_ptr<platform::WmiConnection>* out) {
  uint32_t hr = 0;
  if (take_wmi_fault("locator", &hr)) return hr;
  *out = std::make_unique<Connection>(shared_from_this());
  return 0;
}

// A fault serves one call and is erased when taken. This takes mu_ itself, so callers must not
// hold it.
bool DeviceMachine::take_wmi_fault(const std::string& key, uint32_t* hr) {
  platform::MutexLock l(mu_);
  auto it = wmi_faults_.find(key);
  if (it == wmi_faults_.end()) return false;
  *hr = it->second;
  wmi_faults_.erase(it);
  return true;
}

void DeviceMachine::set_wmi_fault(const std::string& step_or_class, uint32_t hresult) {
  platform::MutexLock l(mu_);
  // Stored in lower case to match the lookups, which use lower-case step names and lower(class).
  // Setting the same key again replaces the fault.
  wmi_faults_[lower(step_or_class)] = hresult;
}

void DeviceMachine::add_wmi_instance(const std::string& class_name, platform::WmiObject obj) {
  platform::MutexLock l(mu_);
  wmi_extra_[lower(class_name)].push_back(std::move(obj));
}

// --- Registry

bool DeviceMachine::take_registry_fault(const std::string& op, uint32_t* rc) {
  // Unlike take_wmi_fault, this runs with mu_ already held by the caller. The fault is likewise
  // used up by one call.
  auto it = registry_faults_.find(op);
  if (it == registry_faults_.end()) return false;
  *rc = it->second;
  registry_faults_.erase(it);
  return true;
}

uint32_t DeviceMachine::get_dword(const std::string& key, const std::string& value, uint32_t* out) {
  platform::MutexLock l(mu_);
  uint32_t rc = 0;
  if (take_registry_fault("get", &rc)) return rc;
  auto k = registry_.find(lower(key));
  if (k == registry_.end()) return win32::kFileNotFound;
  auto v = k->second.find(lower(value));
  if (v == k->second.end()) return win32::kFileNotFound;
  *out = v->second;
  return 0;
}

uint32_t DeviceMachine::create_key(const std::string& key) {
  platform::MutexLock l(mu_);
  uint32_t rc = 0;
  if (take_registry_fault("create", &rc)) return rc;
  // Creates the key when it is missing; an existing key keeps its values.
  registry_[lower(key)];
  return 0;
}

uint32_t DeviceMachine::set_dword(const std::string& key, const std::string& value, uint32_t data) {
  platform::MutexLock l(mu_);
  uint32_t rc = 0;
  if (take_registry_fault("set", &rc)) return rc;
  auto k = registry_.find(lower(key));
  // A value can be set only under an existing key, so create_key has to come first. Nothing is
  // journalled for a refused set.
  if (k == registry_.end()) return win32::kFileNotFound;
  k->second[lower(value)] = data;
  journal_.push_back(fmt::format("reg {}\\{} {}", key, value, data));
  return 0;
}

void DeviceMachine::set_registry_fault(const std::string& op, uint32_t rc) {
  platform::MutexLock l(mu_);
  // The operation is matched exactly: "get", "create" or "set".
  registry_faults_[op] = rc;
}

// --- CPUID

platform::CpuidRegs DeviceMachine::cpuid(uint32_t leaf, uint32_t) {
  platform::CpuidRegs r;
  if (leaf == 0x80000000u) {
    // The highest extended leaf, which tells a caller that the three brand text leaves exist.
    r.eax = 0x80000004u;
  } else if (leaf >= 0x80000002u && leaf <= 0x80000004u) {
    // The brand text is 48 bytes, 16 for each of three leaves. At most 47 characters are copied,
    // so a zero byte always ends it.
    char brand[48] = {};
    std::memcpy(brand, cfg_.facts.cpu_brand.data(), std::min<size_t>(47, cfg_.facts.cpu_brand.size()));
    // Relies on the four registers lying in order in the structure. Leaf 0x80000003 takes the
    // bytes from 16 to 31.
    std::memcpy(&r, brand + 16 * (leaf - 0x80000002u), 16);
  }
  return r;
}

// --- Controls

std::string DeviceMachine::driver_of(const std::string& name) const {
  platform::MutexLock l(mu_);
  for (const auto& c : ctrls_)
    if (c.cfg.name == name) return c.outside ? "outside" : "inbox";
  return {};
}

std::string DeviceMachine::controller_path(const std::string& name) const {
  platform::MutexLock l(mu_);
  for (const auto& c : ctrls_)
    if (c.cfg.name == name) return c.port_path;
  return {};
}

std::string DeviceMachine::disk_path(const std::string& name) const {
  platform::MutexLock l(mu_);
  // Gives the path even while the disk is not present; only removed disks are skipped, so a name
  // used again after remove_disk finds the new disk.
  for (const auto& d : disks_)
    if (d.name == name && !d.removed) return d.path;
  return {};
}

std::optional<SimDiskState> DeviceMachine::disk_state(const std::string& name) const {
  platform::MutexLock l(mu_);
  for (const auto& d : disks_)
    if (d.name == name && !d.removed) return SimDiskState{d.present, d.offline, d.read_only, d.number, d.path};
  return std::nullopt;
}

std::vector<std::string> DeviceMachine::volumes_on(const std::string& name) const {
  platform::MutexLock l(mu_);
  std::vector<std::string> out;
  for (const auto& v : volumes_)
    if (disks_[v.disk].name == name) out.push_back(v.name);
  return out;
}

void DeviceMachine::set_compatible_drivers(const std::string& name, std::vector<platform::DriverInfo> drivers) {
  platform::MutexLock l(mu_);
  for (auto& c : ctrls_)
    if (c.cfg.name == name) c.compat = drivers;
}

void DeviceMachine::set_install_result(uint32_t error, bool reboot) {
  platform::MutexLock l(mu_);
  install_error_ = error;
  install_reboot_ = reboot;
}

// Plugs a drive in or pulls it out. False when no drive has the name or it is already in that
// state; no event is sent then.
bool DeviceMachine::set_present(const std::string& name, bool present) {
  std::vector<DeviceNotification> events;
  {
    platform::MutexLock l(mu_);
    bool found = false;
    for (auto& c : ctrls_) {
      if (c.cfg.name != name || c.present == present) continue;
      found = true;
      c.present = present;
      Disk& d = disks_[c.disk];
      // While the outside driver holds the controller, that driver announces the change and the
      // disk stays hidden. Otherwise the disk comes or goes with the controller.
      if (c.outside) {
        events.push_back(driver_event(present ? 0 : 1, c.cfg.nqn));
      } else {
        d.present = present;
        events.push_back(interface_event(present ? platform::kDbtDeviceArrival : platform::kDbtDeviceRemoveComplete, d.path));
      }
    }
    for (auto& d : disks_) {
      // Disks of NVMe controllers are skipped, since the loop above has dealt with them.
      if (d.name != name || d.ctrl >= 0 || d.removed || d.present == present) continue;
      found = true;
      d.present = present;
      events.push_back(interface_event(present ? platform::kDbtDeviceArrival : platform::kDbtDeviceRemoveComplete, d.path));
    }
    if (!found) return false;
  }
  notify(events);
  return true;
}

void DeviceMachine::add_disk(const SimDiskSpec& spec) {
  {
    platform::MutexLock l(mu_);
    Disk& d = disks_.emplace_back();
    d.name = spec.name;
    d.instance_id = spec.instance_id;
    d.path = spec.path;
    d.friendly = spec.friendly_name;
    d.vendor = spec.vendor;
    d.product = spec.product;
    d.ids = spec.identifiers;
    d.size = spec.size;
    // A size of 0 means 512, which also keeps the divisions and remainders elsewhere away from
    // zero.
    d.block_size = spec.block_size ? spec.block_size : 512;
    d.numa = spec.numa_node;
    d.image = spec.image;
    d.io = spec.io;
    // Numbers only go up, so a disk added after a removal does not take over the old one's number
    // or device object name.
    d.number = next_disk_number_++;
    d.pdo = fmt::format("\\Device\\{:08X}", 0x30 + d.number);
  }
  // Sent after the lock is released, when the disk can already be found and opened by a
  // subscriber.
  notify({interface_event(platform::kDbtDeviceArrival, spec.path)});
}

void DeviceMachine::remove_disk(const std::string& name) {
  std::string path;
  {
    platform::MutexLock l(mu_);
    for (auto& d : disks_)
      if (d.name == name && d.ctrl < 0 && !d.removed) {
        // The entry stays in the list, marked, so indexes held by handles and volumes remain
        // valid. The disk of an NVMe controller cannot be removed this way.
        d.removed = true;
        path = d.path;
      }
  }
  // An empty path means that no disk matched, so there is nothing to announce.
  if (!path.empty()) notify({interface_event(platform::kDbtDeviceRemoveComplete, path)});
}

std::vector<std::string> DeviceMachine::journal() const {
  platform::MutexLock l(mu_);
  return journal_;
}

void DeviceMachine::clear_journal() {
  platform::MutexLock l(mu_);
  journal_.clear();
}

}  // namespace vorla::sim
