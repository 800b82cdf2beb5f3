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

// The disk is opened, sent one request and closed. Both steps' failures are logged at error level with
// `what` (the line the caller's request fails with).
[[nodiscard]] int vd_disk_request(DiskControl& disk, const std::string& dev_path, int dg_id, int vd_id, uint32_t code,
                                  const void* in, uint32_t in_len, const char* what) {
  if (uint32_t err = disk.open(dev_path); err != 0) {
    logger()->error("failed to open devpath[{}] for DG{}/VD{} LastError={}", dev_path, dg_id, vd_id, err);
    return -static_cast<int>(err);
  }
  uint32_t err = disk.ioctl(code, in, in_len);
  if (err != 0) logger()->error("{}. LastError={}", what, err);
  disk.close();
  return -static_cast<int>(err);
}

}  // namespace

int clean_vd_disk(DiskControl& disk, const std::string& dev_path, int dg_id, int vd_id) {
  return vd_disk_request(disk, dev_path, dg_id, vd_id, platform::kIoctlDiskDeleteDriveLayout, nullptr, 0,
                         "Clean VD failed");
}

int enable_vd_write_cache(DiskControl& disk, const std::string& dev_path, int dg_id, int vd_id) {
  platform::DiskCacheInformation info{};
  info.ParametersSavable = 1;
  info.ReadCacheEnabled = 1;
  info.WriteCacheEnabled = 1;
  return vd_disk_request(disk, dev_path, dg_id, vd_id, platform::kIoctlDiskSetCacheInformation, &info,
                         sizeof info, "Enable disk wb failed");
}

}  // namespace vorla
