// Disk-level operations on a device path: identity and size, NUMA node, the volumes that lie on a disk,
// and switching a disk between read-write and read-only and between online and offline, with its volumes
// locked and dismounted around each change.
//
// Results: 0 or a negative errno. The switches report only a disk that cannot be opened; every other
// failure is logged and the switch goes on, so a disk may end half switched.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/storage.h"

namespace vorla {

// WWID, model and length of a disk; rotational is always false. Fails only when the disk cannot be opened
// or its length cannot be read; a missing WWID or model is a warning and leaves that output untouched.
[[nodiscard]] int scsi_get_dev_info(const std::string& path, std::string& wwid, std::string& model, uint64_t& size,
                                    bool& rotational);
[[nodiscard]] inline int disk_get_dev_info(const std::string& path, std::string& wwid, std::string& model,
                                           uint64_t& size, bool& rotational) {
  return scsi_get_dev_info(path, wwid, model, size, rotational);
}
// Length in bytes: 0, -EACCES when the path cannot be opened, -EIO when the length cannot be read.
[[nodiscard]] int os_get_disk_size(const std::string& path, uint64_t& size);
// NUMA node of the device: 0, or the negated Win32 error with node set to -1.
[[nodiscard]] int os_get_numa_node(const std::string& path, int32_t& node);
// Whether any volume has an extent on the disk. A disk whose own number cannot be read counts as busy.
bool os_disk_has_volume(const std::string& path);
// The open volumes with an extent on the disk of h; the caller closes them.
std::vector<platform::StorageHandle> os_open_disk_volumes(platform::StorageHandle disk);
// Locks a volume (five tries) and dismounts it, locked or not.
void os_lock_dismount_volume(platform::StorageHandle volume);
// Sets (set) or clears the masked disk attributes (not persistent). true on success.
bool os_set_disk_attributes(platform::StorageHandle disk, uint64_t mask, bool set);
// 0, or -EAGAIN when the disk cannot be opened.
[[nodiscard]] int os_disk_set_offline(const std::string& path, bool offline);
[[nodiscard]] int os_disk_set_readonly(const std::string& path, bool read_only);

}  // namespace vorla
