// Disk identity, size and NUMA node; volumes on a disk; read-only and offline switches.
#include "vorlaserver/os/disk_volume.h"

#include <cerrno>
#include <cstring>
#include <set>

#include "platform/storage_records.h"
#include "vorlaserver/common/log.h"
#include "vorlaserver/os/nvme_query.h"
#include "vorlaserver/os/storage_util.h"

namespace vorla {
namespace {

using detail::OwnedStorageHandle;
using platform::StorageHandle;

// Issues Win32 device controls through platform::storage() to read a disk's identity, size and
// NUMA node, and to switch its attributes. A volume is tied to a disk by number: the disk reports
// its device number, each volume reports the numbers its extents lie on, and the two are compared.
// A switch opens the disk, collects open handles of its volumes, locks and dismounts them, changes
// the attribute, then unlocks and closes them. Those volume handles belong to whoever called
// os_open_disk_volumes, and the locks last only while they stay open.
constexpr int kLockTries = 5;
// Room for the extent header and its list. In the Win32 layout, with the first extent at byte 8
// and 24 bytes for each, 42 extents fit: (1024 - 8) / 24.
constexpr uint32_t kExtentsBufferSize = 1024;

// The disk number of a handle, or the Win32 error.
uint32_t disk_number(StorageHandle h, uint32_t& number) {
  platform::StorageDeviceNumber n{};
  uint32_t returned = 0;
  uint32_t err = platform::storage()->ioctl(h, platform::kIoctlStorageGetDeviceNumber, nullptr, 0, &n,
                                            sizeof(n), &returned);
  // On failure number keeps its old value, so callers must test the result before they compare it.
  if (err == 0) number = n.device_number;
  return err;
}

// The disk numbers of a volume's extents, or the Win32 error.
uint32_t volume_disks(StorageHandle h, std::set<uint32_t>& disks) {
  std::vector<uint8_t> buf(kExtentsBufferSize);
  uint32_t returned = 0;
  uint32_t err = platform::storage()->ioctl(h, platform::kIoctlVolumeGetVolumeDiskExtents, nullptr, 0,
                                            buf.data(), kExtentsBufferSize, &returned);
  if (err != 0) return err;
  uint32_t count = detail::le32(buf.data());
  uint32_t fit = (kExtentsBufferSize - platform::kVolumeExtentsFirst) / sizeof(platform::DiskExtent);
  // The count comes from the reply, so the loop also stops at the number of extents the buffer can
  // hold. The set merges several extents on one disk into a single number.
  for (uint32_t i = 0; i < count && i < fit; ++i)
    disks.insert(detail::le32(buf.data() + platform::kVolumeExtentsFirst + i * sizeof(platform::DiskExtent)));
  return 0;
}

// Walks the volumes, opening each; visit gets the name, the handle and its disk numbers and returns true
// to keep the handle open (it then owns it).
template <class Visit>
void for_each_volume(uint32_t access, uint32_t flags, Visit&& visit) {
  std::vector<std::string> names;
  platform::storage()->volumes(&names);
  for (std::string name : names) {
    // Win32 volume names end in a backslash, and with it the open would reach the root directory
    // of the file system instead of the volume device.
    if (!name.empty() && name.back() == '\\') name.pop_back();
    OwnedStorageHandle vol;
    uint32_t err = detail::open_rw(name, vol, access, flags);
    // One volume that cannot be opened or queried is logged and passed over, so the walk still
    // reaches the rest.
    if (err != 0) {
      logger()->error("open {} failed. last error = 0x{:08X}", name, err);
      continue;
    }
    std::set<uint32_t> disks;
    err = volume_disks(vol.get(), disks);
    if (err != 0) {
      logger()->error("{} IOCTL failed. last error = 0x{:08X}", name, err);
      continue;
    }
    // Without the release, vol would close the handle at the end of this pass and the visitor's
    // stored copy would be dead.
    if (visit(name, vol.get(), disks)) vol.release();
  }
}

// Called for each collected volume, also one whose lock never succeeded; the result of the control
// is dropped, so such a volume does not stop the sequence.
void unlock_volume(StorageHandle v) {
  uint32_t returned = 0;
  platform::storage()->ioctl(v, platform::kFsctlUnlockVolume, nullptr, 0, nullptr, 0, &returned);
  platform::storage()->logical_drives();
}

// Ends the ownership taken from os_open_disk_volumes. The list is emptied as well, so that no
// closed handle can be used again.
void close_all(std::vector<StorageHandle>& vols) {
  for (StorageHandle v : vols) platform::storage()->close(v);
  vols.clear();
}

// Folds each open error into -EAGAIN; the Win32 code itself appears only in the debug line.
[[nodiscard]] int open_disk_for_switch(const std::string& path, OwnedStorageHandle& disk) {
  uint32_t err = detail::open_rw(path, disk);
  if (err != 0) {
    logger()->debug("failed to open devpath[{}] LastError={}", path, err);
    return -EAGAIN;
  }
  return 0;
}

}  // namespace

int scsi_get_dev_info(const std::string& path, std::string& wwid, std::string& model, uint64_t& size,
                      bool& rotational) {
  OwnedStorageHandle h;
  uint32_t err = detail::open_rw(path, h);
  if (err != 0) {
    logger()->error("Failed to CreateFile {}: {}", path, err);
    // The negated Win32 code, not an errno: a path that is not found gives -2.
    return -static_cast<int>(err);
  }
  // The three queries are independent, and only the length decides the result. A failed WWID or
  // model read does not keep the later ones from running.
  int result = 0;
  if (int rc = scsi_get_dev_wwid(h.get(), wwid); rc != 0)
    logger()->warn("Faid to get WWID of {}: {}", path, rc);
  if (int rc = scsi_get_dev_model(h.get(), model); rc != 0)
    logger()->warn("Faid to get model of {}: {}", path, rc);
  if (int rc = scsi_get_dev_size(h.get(), size); rc != 0) {
    logger()->error("Faid to get size of {}: {}", path, rc);
    result = rc;
  }
  rotational = false;
  return result;
}

int os_get_disk_size(const std::string& path, uint64_t& size) {
  OwnedStorageHandle h;
  uint32_t err = detail::open_rw(path, h);
  if (err != 0) {
    logger()->error("Failed to CreateFile {}: {}", path, err);
    return -EACCES;
  }
  // Read into a local first, so that size changes only on success.
  uint64_t len = 0;
  if (int rc = scsi_get_dev_size(h.get(), len); rc != 0) {
    logger()->error("Faid to get size of {}: {}", path, rc);
    return -EIO;
  }
  size = len;
  logger()->debug("Got total size of {} => {}", path, size);
  return 0;
}

int os_get_numa_node(const std::string& path, int32_t& node) {
  OwnedStorageHandle h;
  uint32_t err = detail::open_rw(path, h);
  if (err != 0) {
    logger()->error("Failed to CreateFile {}: {}", path, err);
    // Both failure paths write -1, so a caller that ignores the result still sees an unknown node
    // instead of its old value.
    node = -1;
    return -static_cast<int>(err);
  }
  uint16_t n = 0;
  err = platform::storage()->numa_node(h.get(), &n);
  if (err != 0) {
    node = -1;
    return -static_cast<int>(err);
  }
  node = n;
  return 0;
}

// Works in two passes: it first gathers the disk numbers under the volumes, then looks up the
// number of this disk among them.
bool os_disk_has_volume(const std::string& path) {
  std::set<uint32_t> used;
  // Access 0 is enough to query extents and asks for no read right on the volume. The visitor
  // returns false, so no volume handle outlives the walk.
  for_each_volume(0, platform::kFlagBackupSemantics,
                  [&](const std::string&, StorageHandle, const std::set<uint32_t>& disks) {
                    used.insert(disks.begin(), disks.end());
                    return false;
                  });
  OwnedStorageHandle disk;
  uint32_t err = detail::open_rw(path, disk, platform::kGenericRead);
  if (err != 0) {
    logger()->error("open {} failed. last error = 0x{:08X}", path, err);
    return true;  // cannot tell: a busy disk is the safe answer
  }
  uint32_t number = 0;
  err = disk_number(disk.get(), number);
  if (err != 0) {
    logger()->error("{} IOCTL failed. last error = 0x{:08X}", path, err);
    return true;
  }
  return used.count(number) != 0;
}

std::vector<StorageHandle> os_open_disk_volumes(StorageHandle disk) {
  std::vector<StorageHandle> out;
  uint32_t number = 0;
  // An empty list therefore means either that no volume was found on the disk or that its number
  // could not be read.
  if (disk_number(disk, number) != 0) return out;
  for_each_volume(platform::kGenericRead, 0,
                  [&](const std::string&, StorageHandle vol, const std::set<uint32_t>& disks) {
                    if (!disks.count(number)) return false;
                    out.push_back(vol);
                    return true;
                  });
  return out;
}

void os_lock_dismount_volume(StorageHandle volume) {
  uint32_t err = 0;
  bool locked = false;
  // Stops at the first success and does not wait between tries. With four failures the fifth try
  // still locks and nothing is logged; after five failures err holds the code of the last one.
  for (int i = 0; i < kLockTries && !locked; ++i) {
    uint32_t returned = 0;
    err = platform::storage()->ioctl(volume, platform::kFsctlLockVolume, nullptr, 0, nullptr, 0, &returned);
    locked = err == 0;
  }
  if (!locked) logger()->warn("lock volume failed. last error = 0x{:08X}", err);
  uint32_t returned = 0;
  platform::storage()->ioctl(volume, platform::kFsctlDismountVolume, nullptr, 0, nullptr, 0, &returned);
}

namespace {
// The Win32 error of this thread's last attribute change (Windows' last error, for the failure lines).
thread_local uint32_t t_last_attr_error = 0;
}  // namespace

bool os_set_disk_attributes(StorageHandle disk, uint64_t mask, bool set) {
  platform::SetDiskAttributes a{};
  a.version = sizeof(a);
  a.persist = 0;
  // The mask names the bits to change and attributes gives their new values. Setting read-only
  // sends the bit in both fields; clearing sends 0 with the bit in the mask, and attributes
  // outside the mask stay as they are.
  a.attributes = set ? mask : 0;
  a.attributes_mask = mask;
  uint32_t returned = 0;
  // Kept for the caller's failure line, which has to read it on the same thread before the next
  // attribute change overwrites it.
  t_last_attr_error =
      platform::storage()->ioctl(disk, platform::kIoctlDiskSetDiskAttributes, &a, sizeof(a), nullptr, 0, &returned);
  return t_last_attr_error == 0;
}

int os_disk_set_offline(const std::string& path, bool offline) {
  OwnedStorageHandle disk;
  if (int rc = open_disk_for_switch(path, disk); rc != 0) return rc;
  if (offline) {
    // These handles stay open through both attribute changes, because closing one would drop its
    // lock.
    std::vector<StorageHandle> vols = os_open_disk_volumes(disk.get());
    for (StorageHandle v : vols) os_lock_dismount_volume(v);
    if (!os_set_disk_attributes(disk.get(), platform::kDiskAttributeReadOnly, true))
      logger()->error("Set {} readonly failed. last error = 0x{:08X}", path, t_last_attr_error);
    // Each attribute gets its own round of lock, dismount, change and unlock. With two volumes
    // that is four steps, read-only, two unlocks, four steps, offline, two unlocks.
    for (StorageHandle v : vols) unlock_volume(v);
    for (StorageHandle v : vols) os_lock_dismount_volume(v);
    if (!os_set_disk_attributes(disk.get(), platform::kDiskAttributeOffline, true))
      logger()->error("Set {} offline failed. last error = 0x{:08X}", path, t_last_attr_error);
    for (StorageHandle v : vols) unlock_volume(v);
    close_all(vols);
  } else {
    // Coming back online undoes both attributes in the order they were set and locks no volumes.
    if (!os_set_disk_attributes(disk.get(), platform::kDiskAttributeReadOnly, false))
      logger()->error("Clear {} readonly failed. last error = 0x{:08X}", path, t_last_attr_error);
    if (!os_set_disk_attributes(disk.get(), platform::kDiskAttributeOffline, false))
      logger()->error("Set {} online failed. last error = 0x{:08X}", path, t_last_attr_error);
  }
  return 0;
}

int os_disk_set_readonly(const std::string& path, bool read_only) {
  OwnedStorageHandle disk;
  if (int rc = open_disk_for_switch(path, disk); rc != 0) return rc;
  std::vector<StorageHandle> vols = os_open_disk_volumes(disk.get());
  // Clearing comes before the volumes are locked, while setting waits until they are locked and
  // dismounted, so that no mounted file system is still writing when the disk turns read-only.
  if (!read_only && !os_set_disk_attributes(disk.get(), platform::kDiskAttributeReadOnly, false))
    logger()->error("Clear {} readonly failed. last error = 0x{:08X}", path, t_last_attr_error);
  for (StorageHandle v : vols) os_lock_dismount_volume(v);
  if (read_only && !os_set_disk_attributes(disk.get(), platform::kDiskAttributeReadOnly, true))
    logger()->error("Set {} readonly failed. last error = 0x{:08X}", path, t_last_attr_error);
  for (StorageHandle v : vols) unlock_volume(v);
  close_all(vols);
  return 0;
}

}  // namespace vorla
