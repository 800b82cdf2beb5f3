// The Windows storage stack as the system sees it: opening a disk, storage-port, volume or "\\.\PHYSICALDRIVEn"
// path, its control requests (storage property queries, NVMe pass-through, feature set, trim, length, device
// number, volume extents and locks, disk attributes), raw transfers, and the few volume-manager facts the
// system reads (the Windows directory and the volume that holds it).
//
// Control requests take and return the Windows records byte for byte (platform/storage_records.h) under the
// Windows control codes. Every call answers with a Win32 error number (0 on success).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vorla::platform {

// An open storage handle; kInvalidStorageHandle is never a valid one.
using StorageHandle = uint64_t;
inline constexpr StorageHandle kInvalidStorageHandle = ~0ull;

// Access rights and flags of open().
inline constexpr uint32_t kGenericRead = 0x80000000u;
inline constexpr uint32_t kGenericWrite = 0x40000000u;
inline constexpr uint32_t kFlagBackupSemantics = 0x02000000u;

// Control codes: the Windows codes of the same names (device type, function, method and access as Windows
// builds them), so the system sends what a Windows disk stack would receive.
enum StorageIoctl : uint32_t {
  kIoctlStorageQueryProperty = 0x2D1400,           // IOCTL_STORAGE_QUERY_PROPERTY: query in, descriptor out
  kIoctlStorageSetProperty = 0x2D93FC,             // IOCTL_STORAGE_SET_PROPERTY: STORAGE_PROPERTY_SET in and out
  kIoctlStorageManageDataSetAttributes = 0x2D9404, // IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES: trim in and out
  kIoctlStorageGetDeviceNumber = 0x2D1080,         // IOCTL_STORAGE_GET_DEVICE_NUMBER: StorageDeviceNumber out
  kIoctlStorageReadCapacity = 0x2D5140,            // IOCTL_STORAGE_READ_CAPACITY: StorageReadCapacity out
  kIoctlDiskGetLengthInfo = 0x7405C,               // IOCTL_DISK_GET_LENGTH_INFO: u64 length out
  kIoctlDiskSetDiskAttributes = 0x7C0F4,           // IOCTL_DISK_SET_DISK_ATTRIBUTES: SetDiskAttributes in
  kIoctlDiskDeleteDriveLayout = 0x7C100,           // IOCTL_DISK_DELETE_DRIVE_LAYOUT: no buffers
  kIoctlDiskSetCacheInformation = 0x7C0D8,         // IOCTL_DISK_SET_CACHE_INFORMATION: DiskCacheInformation in
  kIoctlVolumeGetVolumeDiskExtents = 0x560000,     // IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS: VolumeDiskExtents out
  kFsctlLockVolume = 0x90018,                      // FSCTL_LOCK_VOLUME
  kFsctlUnlockVolume = 0x9001C,                    // FSCTL_UNLOCK_VOLUME
  kFsctlDismountVolume = 0x90020,                  // FSCTL_DISMOUNT_VOLUME
};

class Storage {
 public:
  virtual ~Storage() = default;

  // CreateFile(OPEN_EXISTING) on a device or volume path; access is kGenericRead/kGenericWrite or 0 (query
  // only), flags 0 or kFlagBackupSemantics. Sharing is always read and write.
  virtual uint32_t open(const std::string& path, uint32_t access, uint32_t flags, StorageHandle* out) = 0;
  virtual void close(StorageHandle h) = 0;
  // DeviceIoControl, synchronous. in and out may be the same buffer. *returned (may be null) gets the
  // bytes written to out. A short output answers kInsufficientBuffer (or kMoreData where Windows does).
  virtual uint32_t ioctl(StorageHandle h, uint32_t code, const void* in, uint32_t in_len, void* out,
                         uint32_t out_len, uint32_t* returned) = 0;
  // Raw transfers at a byte offset on a disk handle.
  virtual uint32_t read(StorageHandle h, uint64_t offset, void* buf, uint32_t len, uint32_t* done) = 0;
  virtual uint32_t write(StorageHandle h, uint64_t offset, const void* buf, uint32_t len, uint32_t* done) = 0;
  // The NUMA node of the device behind a handle.
  virtual uint32_t numa_node(StorageHandle h, uint16_t* node) = 0;

  // The volume names of the system in enumeration order, each "\\?\Volume{...}\" (with the backslash).
  virtual uint32_t volumes(std::vector<std::string>* out) = 0;
  // GetWindowsDirectory, e.g. "C:\Windows".
  virtual uint32_t windows_directory(std::string* out) = 0;
  // GetVolumePathName: the mount point holding a path, e.g. "C:\".
  virtual uint32_t volume_path_name(const std::string& path, std::string* out) = 0;
  // GetVolumeNameForVolumeMountPoint: "\\?\Volume{...}\" of a mount point.
  virtual uint32_t volume_name_for_mount_point(const std::string& mount_point, std::string* out) = 0;
  // GetLogicalDrives: the drive-letter bit mask (refreshes the letters).
  virtual uint32_t logical_drives() = 0;
};

// The process-wide storage stack. Never null: an installed one, else the machine of $VORLA_SIM over its
// socket (with no machine running, every open fails).
std::shared_ptr<Storage> storage();
// Installs the storage stack (tests: the in-process simulated machine); nullptr restores the default.
void set_storage(std::shared_ptr<Storage> s);

}  // namespace vorla::platform
