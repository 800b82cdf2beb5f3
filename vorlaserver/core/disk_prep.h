// Disk preparation helpers: zeroing both ends of a drive that joins a group, releasing a deleted drive, and
// preparing the Windows disk of a new virtual drive (layout deleted, write cache on). None of them
// truncates or resizes anything: they write zeros in place or send control requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/storage.h"
#include "platform/storage_records.h"
#include "vorlaserver/core/meta_copy.h"

namespace vorla {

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
[[nodiscard]] int drive_release_job(std::shared_ptr<Drive> drive, Unbind&& unbind) {
  const std::string guid = drive->guid();
  (void)drive->wipe_metadata();
  drive.reset();
  (void)unbind(guid);
  return 0;
}

// Deletes the disk layout of a virtual drive's disk (the partition tables a deleted drive left on the same
// blocks). 0, or the negated Windows error of the open or the request, logged at error level: the caller
// keeps the action pending and tries again.
[[nodiscard]] int clean_vd_disk(DiskControl& disk, const std::string& dev_path, int dg_id, int vd_id);
// Switches the read and write cache of a virtual drive's disk on. 0, or the negated Windows error, logged
// at error level, as above.
[[nodiscard]] int enable_vd_write_cache(DiskControl& disk, const std::string& dev_path, int dg_id, int vd_id);

}  // namespace vorla
