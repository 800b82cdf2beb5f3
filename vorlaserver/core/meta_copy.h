// The configuration copy on each drive: header region then configuration region in the metadata area that
// starts at M = 512 x usable sectors. The drive layer supplies the byte I/O of its device (MetaIo); this
// file places, writes and reads the two regions and writes the copies of one save in parallel.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "vorlaserver/core/config_store.h"
#include "wire/meta_header.h"

namespace vorla {

// Byte I/O on one drive's device, at absolute byte offsets. Implemented by the drive code (internal I/O of
// the outside driver for NVMe PCIe drives, raw disk transfers for the others); ImageMetaIo serves image
// files. Both return 0 or a negative error.
class MetaIo {
 public:
  virtual ~MetaIo() = default;
  [[nodiscard]] virtual int read_at(uint64_t offset, void* buf, size_t len) = 0;
  [[nodiscard]] virtual int write_at(uint64_t offset, const void* buf, size_t len) = 0;
};

// A drive image or device file opened per call; writes never truncate or extend past the data written.
class ImageMetaIo : public MetaIo {
 public:
  explicit ImageMetaIo(std::string path) : path_(std::move(path)) {}
  // -2 no file, -5 short read or I/O error.
  [[nodiscard]] int read_at(uint64_t offset, void* buf, size_t len) override;
  [[nodiscard]] int write_at(uint64_t offset, const void* buf, size_t len) override;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The two regions of the metadata area (the drive code's region table).
enum class MetaRegion : int { kHeader = 0, kConfig = 1 };
inline constexpr const char* kMetaRegionNames[] = {"VORLA_META_HEADER", "VORLA_META_CONFIG"};
inline constexpr uint64_t meta_region_offset(MetaRegion r) { return r == MetaRegion::kHeader ? 0 : 4096; }
inline constexpr uint64_t meta_region_size(MetaRegion r) {
  return r == MetaRegion::kHeader ? kMetaHeaderSize : kMetaConfigRegionSize;
}

// Writes `data` at meta_start + the region's offset. -132 (logged) when it does not fit the region.
[[nodiscard]] int write_meta_region(MetaIo& io, uint64_t meta_start, MetaRegion region, std::string_view data);

// What one save needs of one drive.
struct MetaCopyTarget {
  int32_t pd_id = -1;
  int pd_type = 0;   // vlapi::PhysicalDriveType
  int pd_state = 0;  // vlapi::PhysicalDriveState
  uint32_t flags = 0;
  uint64_t meta_start = 0;  // M, in bytes
  std::shared_ptr<MetaIo> io;
};

// Whether a save writes this drive's copy: not PDT_FAKE, a usable state (ONLINE, HOTSPARE, REBUILD,
// UNCONFIGURED_GOOD), no PDF_NO_METADATA, and an I/O to write with.
bool meta_copy_wanted(const MetaCopyTarget& t);

// Configuration then header for drive `pd_id`; the header is not written when the configuration write
// failed, so the drive's old header never describes new contents. 0 or the failed region write's result
// (logged).
[[nodiscard]] int write_pd_metadata(const MetaCopyTarget& t, const VorlaMetaHeader& header, std::string_view conf);

// Writes the copies of one save on every wanted drive in parallel and waits for all. Returns the number of
// drives that failed ("Failed to write config to metadata" logged when any did), or -27 (logged) without
// touching any drive when `conf` does not fit the configuration region.
[[nodiscard]] int write_meta_copies(const MetaCopyTargets& drives, std::string_view conf, uint64_t uuid_low,
                                    uint64_t uuid_high, uint64_t timestamp);

// A copy as read back from a drive.
struct MetaCopy {
  VorlaMetaHeader header;
  std::string config;  // exactly the configuration length
};

// Reads and validates the copy at `meta_start`. 0; -61 (ENODATA) when there is no copy (no magic); -74
// (EBADMSG) when the header or the configuration fails its CRC; -27 (EFBIG) when the recorded size does
// not fit the region; or the read's error.
[[nodiscard]] int read_meta_copy(MetaIo& io, uint64_t meta_start, MetaCopy& out);

}  // namespace vorla
