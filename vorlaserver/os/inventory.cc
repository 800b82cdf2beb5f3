// Disk and NVMe controller inventory over the device tree and the storage stack.
#include "vorlaserver/os/inventory.h"

#include <strings.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "platform/devtree.h"
#include "platform/storage_records.h"
#include "vorlaserver/common/log.h"
#include "vorlaserver/os/disk_volume.h"
#include "vorlaserver/os/nvme_query.h"
#include "vorlaserver/os/storage_util.h"
#include "platform/mutex.h"

namespace vorla {
namespace {

using platform::DevProperty;

// Lists disks and NVMe controllers from the device tree and identifies them through the storage
// stack. The listings filter device interfaces by friendly name, path or driver. Lookups by NQN
// then identify the listed controllers until one matches, and go from its path to the device
// instance and on to its PCI location or its parent's. list_nvme_subsystems joins these steps into
// one record per NQN, skipping disks it cannot read. Boot disk identifiers are cached behind a
// mutex; the other lookups query the system on each call.
bool iequals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// The length test comes first, so a text shorter than the prefix never matches.
bool iprefix(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && strncasecmp(text.c_str(), prefix.c_str(), prefix.size()) == 0;
}

bool is_own_disk_name(const std::string& friendly) { return iprefix(friendly, "vorla"); }

// Finds the vendor token in all lower or all upper case only; a mixed-case spelling is not taken
// for NVMe.
bool is_nvme_disk_path(const std::string& path) {
  return path.find("ven_nvme") != std::string::npos || path.find("VEN_NVME") != std::string::npos;
}

// Walks the present devices of an interface class; keep decides from the device's instance id and path.
template <class Keep>
[[nodiscard]] int walk_class(const char* class_guid, bool skip_inactive, Keep&& keep) {
  std::vector<platform::DeviceInterface> ifs;
  uint32_t err = platform::devtree()->interfaces(class_guid, &ifs);
  // Only a failed listing is an error, returned as the negated Win32 code. What keep does with a
  // single device cannot end the walk or change the result.
  if (err != 0) return -static_cast<int>(err);
  for (const auto& i : ifs) {
    if (skip_inactive && !i.active) {
      logger()->debug("Skip inactive interface");
      continue;
    }
    keep(i.instance_id, i.path);
  }
  return 0;
}

std::string trim_trailing_spaces(std::string s) {
  detail::rtrim_spaces(s);
  return s;
}

// The location address of a device instance, or the Win32 error of the property read.
uint32_t location_of(const std::string& instance, PCIAddress& addr) {
  std::string loc;
  uint32_t err = platform::devtree()->property(instance, DevProperty::kLocationInfo, &loc);
  if (err == 0) parse_pci_location(loc, addr);
  return err;
}

platform::Mutex g_boot_mutex;
// Filled by the first successful get_boot_disk_ids. An empty set means not known yet.
std::set<std::string> g_boot_disk_ids GUARDED_BY(g_boot_mutex);

}  // namespace

std::string NVMeSubsystemInfo::ctrl_address() const {
  // The first controller in name order speaks for the subsystem; with none the address is empty
  // and the NUMA node below is -1.
  return controllers.empty() ? std::string() : controllers.begin()->second.address;
}

int32_t NVMeSubsystemInfo::ctrl_numa_node() const {
  return controllers.empty() ? -1 : controllers.begin()->second.numa_node;
}

bool NVMeSubsystemInfo::is_fabric_only() const {
  // One PCIe controller is enough to make the answer false. A subsystem with no controllers counts
  // as fabric only.
  for (const auto& [name, c] : controllers)
    if (c.transport == "pcie") return false;
  return true;
}

int os_list_disks(std::set<std::string>& paths, bool own, bool nvme) {
  return walk_class(platform::kGuidDevinterfaceDisk, false, [&](const std::string& inst, const std::string& path) {
    std::string friendly;
    // A device whose friendly name cannot be read is left out of every listing, since it cannot be
    // told whether it is one of our own.
    if (platform::devtree()->property(inst, DevProperty::kFriendlyName, &friendly) != 0) return;
    // Both flags must match exactly, so the four combinations split the disks into separate
    // groups. With own true and nvme false, for example, only disks with a "vorla" name and no
    // NVMe vendor token are added.
    if (is_own_disk_name(friendly) == own && is_nvme_disk_path(path) == nvme) paths.insert(path);
  });
}

int scsi_list_disks(std::set<std::string>& paths) { return os_list_disks(paths, false, false); }

// The flag outside picks controllers by the description of the Vorla driver; otherwise they are
// picked by the inf file of the inbox driver. Interfaces that are not active are skipped.
int vorla_os_nvme_list(std::set<std::string>& paths, bool outside) {
  return walk_class(platform::kGuidDevinterfaceStoragePort, true,
                    [&](const std::string& inst, const std::string& path) {
                      std::string inf, desc;
                      auto tree = platform::devtree();
                      if (tree->property(inst, DevProperty::kDriverInfPath, &inf) != 0) return;
                      // Both properties must be readable, although only one of them is compared.
                      if (tree->property(inst, DevProperty::kDriverDesc, &desc) != 0) return;
                      bool keep = outside ? iequals(desc, kVorlaNvmeDriverDesc) : iequals(inf, kInboxNvmeInf);
                      if (keep) paths.insert(path);
                    });
}

int get_devpath_by_nqn(const std::string& nqn, std::string& path, bool outside) {
  // Only the wanted NQN is trimmed here; the comparison below is exact and case-sensitive.
  std::string wanted = trim_trailing_spaces(nqn);
  std::set<std::string> ctrls;
  if (int rc = vorla_os_nvme_list(ctrls, outside); rc < 0) {
    logger()->error("vorla_os_nvme_list failed: {}", rc);
    return rc;
  }
  for (const auto& p : ctrls) {
    std::string id_nqn, model, serial, fw, transport;
    uint64_t cap = 0;
    if (int rc = vorla_os_nvme_get_info(p, id_nqn, model, serial, fw, cap, transport); rc != 0) {
      logger()->debug("vorla_os_nvme_get_info failed: {}", rc);
      // A controller that does not answer is passed over, so it cannot hide a match further on.
      continue;
    }
    // The first match in path order wins, and path is written only then.
    if (id_nqn == wanted) {
      path = p;
      return 0;
    }
  }
  return -ENOENT;
}

namespace {

// The device instance behind a controller path (the device-information steps of a lookup).
[[nodiscard]] int open_interface(const std::string& path, std::string& instance) {
  uint32_t err = platform::devtree()->interface_device(path, &instance);
  if (err != 0) {
    logger()->error("SetupDiOpenDeviceInterface failed: {}", err);
    return -ENOENT;
  }
  return 0;
}

}  // namespace

// Gives the address of the controller itself. get_slot_bdf_by_nqn climbs one level further, to the
// port above it.
int get_bdf_by_nqn(const std::string& nqn, PCIAddress& addr, bool outside) {
  std::string path;
  if (int rc = get_devpath_by_nqn(nqn, path, outside); rc != 0) {
    logger()->error("Failed to get devpath of nqn {}", nqn);
    return rc;
  }
  std::string instance;
  if (int rc = open_interface(path, instance); rc != 0) return rc;
  if (uint32_t err = location_of(instance, addr); err != 0) {
    logger()->error("SetupDiGetDeviceProperty failed: {}", err);
    // Both bdf lookups return -ENOENT when a device cannot be found or opened, and -EINVAL when
    // one of its properties cannot be read.
    return -EINVAL;
  }
  return 0;
}

int get_slot_bdf_by_nqn(const std::string& nqn, PCIAddress& addr, bool outside) {
  std::string path;
  if (int rc = get_devpath_by_nqn(nqn, path, outside); rc != 0) {
    logger()->error("[get_slot_bdf_by_nqn]Failed to get devpath of nqn {}", nqn);
    return rc;
  }
  std::string instance;
  if (int rc = open_interface(path, instance); rc != 0) return rc;
  auto tree = platform::devtree();
  std::string parent;
  // The parent of the controller in the device tree is the port whose slot holds the drive, so its
  // location is the slot address.
  if (uint32_t err = tree->property(instance, DevProperty::kParent, &parent); err != 0) {
    logger()->warn("SetupDiGetDeviceProperty failed: {}", err);
    return -EINVAL;
  }
  // The parent has to be opened before its location is read; a failure here ends the lookup with
  // addr untouched.
  if (uint32_t err = tree->open_device(parent); err != 0) {
    logger()->error("SetupDiOpenDeviceInfoW failed: {}", err);
    return -ENOENT;
  }
  if (uint32_t err = location_of(parent, addr); err != 0) {
    logger()->warn("Get parent device location info failed: {}", err);
    return -EINVAL;
  }
  return 0;
}

int get_numa_node_by_nqn(const std::string& nqn, int32_t& node) {
  std::string path;
  // Tries the inbox driver first and the Vorla driver only if that fails. Whatever the two errors
  // were, the caller gets -ENOENT.
  if (get_devpath_by_nqn(nqn, path, false) != 0 && get_devpath_by_nqn(nqn, path, true) != 0) {
    logger()->error("Failed to get devpath of nqn {}", nqn);
    return -ENOENT;
  }
  return os_get_numa_node(path, node);
}

// Adds to or refreshes the inventory it is given. Entries of disks that have since gone are not
// removed, so a caller who wants only present disks must pass an empty one.
int list_nvme_subsystems(NVMeInventory& inventory) {
  std::set<std::string> disks;
  if (int rc = os_list_disks(disks, false, true); rc < 0) {
    logger()->error("Failed to list disks");
    return rc;
  }
  for (const auto& disk : disks) {
    std::string nqn, model, serial, fw, transport;
    uint64_t capacity = 0;
    if (vorla_os_nvme_get_info(disk, nqn, model, serial, fw, capacity, transport) != 0) {
      logger()->debug("Failed to identify nvme ctrl/ns: {}", disk);
      // A disk that fails any required step is dropped and the loop goes on; the function fails
      // only when the listing does.
      continue;
    }
    PCIAddress addr = 0;
    // Looks only among controllers on the inbox driver, so a disk whose NQN is not found there is
    // left out.
    if (get_bdf_by_nqn(nqn, addr, false) != 0) {
      logger()->warn("Failed to get slot bdf: {}", nqn);
      continue;
    }
    int32_t numa = -1;
    (void)get_numa_node_by_nqn(nqn, numa);  // stays -1 (unknown) when it cannot be read
    NVMeControllerInfo ctrl;
    ctrl.address = pci_addr_to_string(addr);
    ctrl.transport = transport;
    ctrl.dev_path = disk;
    ctrl.numa_node = numa;

    std::string wwid, disk_model;
    uint64_t size = 0;
    bool rotational = false;
    if (disk_get_dev_info(disk, wwid, disk_model, size, rotational) != 0) {
      logger()->warn("Failed to get disk info: {}", disk);
      continue;
    }
    // The model from the disk query replaces the one from the identify data, unless the disk gave
    // none.
    if (!disk_model.empty()) model = disk_model;
    NVMeNamespaceInfo ns;
    ns.nsid = 1;
    ns.wwid = wwid;
    ns.capacity = size;
    ns.dev_path = disk;

    // The subscript creates the entry, so it comes after the last continue; a skipped disk never
    // leaves a half-filled subsystem behind.
    NVMeSubsystemInfo& sub = inventory.subsystems[nqn];
    sub.vendor.clear();
    sub.nqn = nqn;
    sub.model = model;
    sub.serial = serial;
    sub.fw_rev = fw;
    // Assigned, not added to: a second pass over the same NQN replaces the namespace and the
    // controller instead of collecting old ones.
    sub.namespaces = {{1, ns}};
    sub.controllers = {{ctrl.name, ctrl}};
    inventory.wwids[wwid] = NVMeNamespaceRef{nqn, 1};
  }
  return 0;
}

// Chooses the query from the path prefix, ignoring case. For an NVMe path guid receives the NQN,
// otherwise the WWID. A path such as \\.\PHYSICALDRIVE3 has neither prefix and takes the SCSI
// branch.
int os_get_disk_info(const std::string& path, std::string& guid, int32_t& type) {
  int rc = 0;
  if (iprefix(path, "\\\\?\\scsi#disk&ven_nvme")) {
    type = 1;  // PDT_NVME_PCI
    std::string model, serial, fw, transport;
    uint64_t cap = 0;
    rc = vorla_os_nvme_get_info(path, guid, model, serial, fw, cap, transport);
  } else if (iprefix(path, "\\\\?\\scsi#disk&ven_vorla")) {
    // Our own virtual disks are refused before anything is queried, with guid and type left as
    // they were.
    return -EINVAL;
  } else {
    type = 3;  // PDT_SCSI
    std::string model;
    uint64_t size = 0;
    bool rotational = false;
    rc = scsi_get_dev_info(path, guid, model, size, rotational);
  }
  return rc < 0 ? rc : 0;
}

std::set<std::string> get_boot_disk_ids() {
  // Held through all the queries below, so that callers arriving together wait for one lookup
  // instead of each running their own.
  platform::MutexLock lock(g_boot_mutex);
  // Only a non-empty result counts as cached; after a failure the next call tries again. The
  // caller gets a copy, so the set is not read outside the lock.
  if (!g_boot_disk_ids.empty()) return g_boot_disk_ids;
  auto st = platform::storage();
  std::string win_dir, vol_path, vol_name;
  if (st->windows_directory(&win_dir) != 0) {
    logger()->error("Failed to get Windows directory");
    return g_boot_disk_ids;
  }
  logger()->debug("win path: {}\n", win_dir);
  if (uint32_t err = st->volume_path_name(win_dir, &vol_path); err != 0) {
    logger()->error("Failed to get windows volume path: {}", err);
    return g_boot_disk_ids;
  }
  logger()->debug("vol path: {}", vol_path);
  if (uint32_t err = st->volume_name_for_mount_point(vol_path, &vol_name); err != 0) {
    logger()->error("Failed to get windows volume name: {}", err);
    return g_boot_disk_ids;
  }
  // Drops the trailing backslash of the volume name, so that the opens below reach the volume and
  // not its root directory.
  if (!vol_name.empty()) vol_name.pop_back();
  logger()->debug("vol name: {}", vol_name);
  std::string nqn, model, serial, fw, transport;
  uint64_t cap = 0;
  // Both kinds of identifier are tried and neither excludes the other, so the set may hold an NQN,
  // a WWID or both.
  if (vorla_os_nvme_get_info(vol_name, nqn, model, serial, fw, cap, transport) == 0) {
    logger()->debug("got nqn {}", nqn);
    g_boot_disk_ids.insert(nqn);
  }
  std::string wwid;
  uint64_t size = 0;
  bool rotational = false;
  // A missing WWID is only a warning in scsi_get_dev_info, so success alone does not prove there
  // is one to insert.
  if (scsi_get_dev_info(vol_name, wwid, model, size, rotational) == 0 && !wwid.empty()) {
    logger()->debug("got wwid {}", wwid);
    g_boot_disk_ids.insert(wwid);
  }
  return g_boot_disk_ids;
}

bool wwid_match(const std::string& wwid, const std::string& nqn) {
  if (wwid == nqn) return true;
  // With a leading 'i' the first character of each text is ignored, so "iabc" matches "xabc". The
  // emptiness tests come first because substr(1) throws on an empty string.
  if (!wwid.empty() && wwid[0] == 'i' && !nqn.empty() && wwid.substr(1) == nqn.substr(1)) return true;
  // Compares what follows the first 12 characters of the WWID. The size test is needed because
  // substr throws when the start lies beyond the end.
  return wwid.size() >= 12 && wwid.substr(12) == nqn;
}

// Searches our own disks that are not NVMe and accepts the looser forms of wwid_match. The handle
// of each candidate closes at the end of its pass.
int find_vd_disk_by_wwid(const std::string& nqn, std::string& out) {
  std::set<std::string> disks;
  if (os_list_disks(disks, true, false) != 0) return -ENOENT;
  for (const auto& path : disks) {
    detail::OwnedStorageHandle h;
    if (detail::open_rw(path, h) != 0) continue;
    std::string wwid;
    if (scsi_get_dev_wwid(h.get(), wwid) != 0 || !wwid_match(wwid, nqn)) continue;
    platform::StorageDeviceNumber n{};
    uint32_t returned = 0;
    uint32_t err = platform::storage()->ioctl(h.get(), platform::kIoctlStorageGetDeviceNumber, nullptr, 0, &n,
                                              sizeof(n), &returned);
    if (err != 0) {
      logger()->error("error: {}", err);
      // The disk was found even though its number was not, so the interface path is returned
      // instead and the call still succeeds.
      out = path;
    } else {
      out = "\\\\.\\PHYSICALDRIVE" + std::to_string(n.device_number);
    }
    return 0;
  }
  // Set only after a full search without a match; a failed listing returns earlier and leaves out
  // unchanged.
  out = "N/A";
  return -ENOENT;
}

// Searches the disks that are neither our own nor NVMe, and unlike find_vd_disk_by_wwid it needs
// an exact match. path is written only on success.
int scsi_find_disk_by_wwid(const std::string& wwid, std::string& path) {
  std::set<std::string> disks;
  (void)os_list_disks(disks, false, false);  // a failed listing finds nothing: -ENOENT below
  for (const auto& p : disks) {
    detail::OwnedStorageHandle h;
    if (detail::open_rw(p, h) != 0) continue;
    std::string found;
    int rc = scsi_get_dev_wwid(h.get(), found);
    logger()->info("scsi_get_dev_wwid: {}: {}", p, found);
    if (rc == 0 && found == wwid) {
      path = p;
      return 0;
    }
  }
  // No disk carries it: a failure, so the caller never reads a disk it did not ask for.
  return -ENOENT;
}

bool is_device_interface_path(const std::string& text) {
  return text.size() >= 4 && text.compare(0, 4, "\\\\?\\") == 0;
}

}  // namespace vorla
