// Disk preparation helpers.
#include "vorlaserver/core/disk_prep.h"

#include <cerrno>
#include <vector>

#include "vorlaserver/common/log.h"

namespace vorla {

int wipe_member_ends(MetaIo& drive, uint64_t nr_sects) {
  static const std::vector<uint8_t> zeros(4096, 0);
  if (nr_sects > UINT64_MAX / 512 - 131064) return -EIO;  // the end offset would not fit 64 bits
  if (drive.write_at(0, zeros.data(), zeros.size()) != 0) return -EIO;
  if (drive.write_at((nr_sects + 131064) * 512, zeros.data(), zeros.size()) != 0) return -EIO;
  return 0;
}

namespace {

bool open_vd_disk(DiskControl& disk, const std::string& dev_path, int dg_id, int vd_id) {
  if (uint32_t err = disk.open(dev_path); err != 0) {
    logger()->debug("failed to open devpath[{}] for DG{}/VD{} LastError={}", dev_path, dg_id, vd_id, err);
    return false;
  }
  return true;
}

}  // namespace

void clean_vd_disk(DiskControl& disk, const std::string& dev_path, int dg_id, int vd_id) {
  if (!open_vd_disk(disk, dev_path, dg_id, vd_id)) return;
  if (uint32_t err = disk.ioctl(kIoctlDiskDeleteDriveLayout, nullptr, 0); err != 0)
    logger()->debug("Clean VD failed. LastError={}", err);
  disk.close();
}

void enable_vd_write_cache(DiskControl& disk, const std::string& dev_path, int dg_id, int vd_id) {
  if (!open_vd_disk(disk, dev_path, dg_id, vd_id)) return;
  DiskCacheInformation info{};
  info.ParametersSavable = 1;
  info.ReadCacheEnabled = 1;
  info.WriteCacheEnabled = 1;
  if (uint32_t err = disk.ioctl(kIoctlDiskSetCacheInformation, &info, sizeof info); err != 0)
    logger()->debug("Enable disk wb failed. LastError={}", err);
  disk.close();
}

}  // namespace vorla
