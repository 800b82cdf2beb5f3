// Disk preparation helpers: zeroing both ends of a drive that joins a group, releasing a deleted drive, and
// preparing the Windows disk of a new virtual drive (layout deleted, write cache on). None of them
// truncates or resizes anything: they write zeros in place or send control requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "vorlaserver/core/meta_copy.h"

namespace vorla {

// Control codes of the Windows disk class.
inline constexpr uint32_t kIoctlDiskDeleteDriveLayout = 0x0007C100;
inline constexpr uint32_t kIoctlDiskSetCacheInformation = 0x0007C0D8;

// The cache-information record of IOCTL_DISK_SET_CACHE_INFORMATION (24 bytes).
struct DiskCacheInformation {
  uint8_t ParametersSavable;
  uint8_t ReadCacheEnabled;
  uint8_t WriteCacheEnabled;
  uint8_t pad0;
  uint32_t ReadRetentionPriority;   // 0 = equal
  uint32_t WriteRetentionPriority;  // 0 = equal
  uint16_t DisablePrefetchTransferLength;
  uint8_t PrefetchScalar;
  uint8_t pad1;
  uint16_t PrefetchMinimum;  // block prefetch minimum (or scalar minimum)
  uint16_t PrefetchMaximum;
  uint16_t PrefetchMaximumBlocks;
  uint16_t pad2;
};
static_assert(sizeof(DiskCacheInformation) == 24);
static_assert(offsetof(DiskCacheInformation, ReadRetentionPriority) == 4);
static_assert(offsetof(DiskCacheInformation, WriteRetentionPriority) == 8);
static_assert(offsetof(DiskCacheInformation, DisablePrefetchTransferLength) == 12);
static_assert(offsetof(DiskCacheInformation, PrefetchScalar) == 14);
static_assert(offsetof(DiskCacheInformation, PrefetchMinimum) == 16);

// A Windows disk as the platform layer opens it and sends it control requests. Results are Windows errors
// (0 = success).
class DiskControl {
 public:
  virtual ~DiskControl() = default;
  // Opens the disk for reading and writing, sharing both, existing device only.
  virtual uint32_t open(const std::string& path) = 0;
  // One control request without output on the open disk.
  virtual uint32_t ioctl(uint32_t code, const void* in, uint32_t in_len) = 0;
  virtual void close() = 0;
};

// Writes 4096 zero bytes at byte 0 and at (nr_sects + 131064) x 512, the last 4 KiB of the 64 MiB after
// the usable area; the second write only when the first succeeded. 0, or -5 when a write failed.
[[nodiscard]] int wipe_member_ends(MetaIo& drive, uint64_t nr_sects);

// The release job of a deleted drive: wipes its metadata, drops the job's reference (the drive ends here
// when it was the last), then gives the controller back to the inbox driver by the drive's guid. Always 0.
// `Drive` offers guid() and wipe_metadata(); `unbind(guid)` is the device layer's unbind_nvme_by_nqn.
template <typename Drive, typename Unbind>
int drive_release_job(std::shared_ptr<Drive> drive, Unbind&& unbind) {
  const std::string guid = drive->guid();
  (void)drive->wipe_metadata();
  drive.reset();
  (void)unbind(guid);
  return 0;
}

// Deletes the disk layout of a virtual drive's disk. Failures are logged at debug level only.
void clean_vd_disk(DiskControl& disk, const std::string& dev_path, int dg_id, int vd_id);
// Switches the read and write cache of a virtual drive's disk on. Failures are logged at debug level only.
void enable_vd_write_cache(DiskControl& disk, const std::string& dev_path, int dg_id, int vd_id);

}  // namespace vorla
