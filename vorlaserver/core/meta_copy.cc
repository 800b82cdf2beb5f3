// Writing and reading the on-drive configuration copy. The configuration goes first and the header last,
// so a header is only ever written over a region that already holds what it describes; a copy interrupted
// between the two writes keeps its old header, whose CRC no longer matches the region, and readers reject
// it. A configuration too large for the region is refused before any drive is touched.
#include "vorlaserver/core/meta_copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "platform/crt_errno.h"
#include "vorlaapi.pb.h"
#include "vorlaserver/common/log.h"

namespace vorla {

namespace {

int io_errno(int e) { return e == ENOENT ? -ENOENT : e == EACCES || e == EPERM ? -EACCES : -EIO; }

}  // namespace

int ImageMetaIo::read_at(uint64_t offset, void* buf, size_t len) {
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return io_errno(errno);
  size_t done = 0;
  int rc = 0;
  while (done < len) {
    ssize_t n = ::pread(fd, static_cast<char*>(buf) + done, len - done, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      rc = -EIO;  // error, or the image ends before the range does
      break;
    }
    done += size_t(n);
  }
  ::close(fd);
  return rc;
}

int ImageMetaIo::write_at(uint64_t offset, const void* buf, size_t len) {
  int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);  // no O_CREAT, no O_TRUNC: an existing device only
  if (fd < 0) return io_errno(errno);
  size_t done = 0;
  int rc = 0;
  while (done < len) {
    ssize_t n = ::pwrite(fd, static_cast<const char*>(buf) + done, len - done, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      rc = -EIO;
      break;
    }
    done += size_t(n);
  }
  if (rc == 0 && ::fdatasync(fd) != 0) rc = -EIO;
  ::close(fd);
  return rc;
}

int write_meta_region(MetaIo& io, uint64_t meta_start, MetaRegion region, std::string_view data) {
  if (data.size() > meta_region_size(region)) {
    logger()->warn("{}: data of {} bytes exceeds the region size {}", kMetaRegionNames[int(region)],
                   data.size(), meta_region_size(region));
    return -platform::crt::kEoverflow;
  }
  return io.write_at(meta_start + meta_region_offset(region), data.data(), data.size());
}

bool meta_copy_wanted(const MetaCopyTarget& t) {
  if (!t.io || t.pd_type == vlapi::PDT_FAKE || (t.flags & vlapi::PDF_NO_METADATA)) return false;
  switch (t.pd_state) {
    case vlapi::PDS_ONLINE:
    case vlapi::PDS_HOTSPARE:
    case vlapi::PDS_REBUILD:
    case vlapi::PDS_UNCONFIGURED_GOOD:
      return true;
    default:
      return false;
  }
}

int write_pd_metadata(const MetaCopyTarget& t, const VorlaMetaHeader& header, std::string_view conf) {
  int rc = write_meta_region(*t.io, t.meta_start, MetaRegion::kConfig, conf);
  if (rc != 0) {
    logger()->error("Failed to write config to PD{} ", t.pd_id);
    return rc;
  }
  std::string_view hdr(reinterpret_cast<const char*>(&header), sizeof header);
  rc = write_meta_region(*t.io, t.meta_start, MetaRegion::kHeader, hdr);
  if (rc != 0)
    logger()->error("Failed to write meta header to PD{} ", t.pd_id);
  else
    logger()->debug("PD{}: metadata updated successfully", t.pd_id);
  return rc;
}

int write_meta_copies(const MetaCopyTargets& drives, std::string_view conf, uint64_t uuid_low,
                      uint64_t uuid_high, uint64_t timestamp) {
  if (conf.size() > kMetaConfigRegionSize) {
    // Checked once for all drives: no copy is touched, so every drive keeps its previous configuration.
    logger()->error("Config of {} bytes exceeds the {} bytes of the metadata region; no drive written",
                    conf.size(), kMetaConfigRegionSize);
    return -EFBIG;
  }
  const VorlaMetaHeader header = make_meta_header(conf, uuid_low, uuid_high, timestamp);
  std::vector<const MetaCopyTarget*> wanted;
  for (const auto& [guid, t] : drives)
    if (meta_copy_wanted(t)) wanted.push_back(&t);
  std::vector<int> results(wanted.size(), 0);
  std::vector<std::thread> jobs;
  jobs.reserve(wanted.size());
  for (size_t i = 0; i < wanted.size(); i++) {
    try {
      jobs.emplace_back([&, i] { results[i] = write_pd_metadata(*wanted[i], header, conf); });
    } catch (const std::system_error&) {
      results[i] = write_pd_metadata(*wanted[i], header, conf);  // no thread left: write it here
    }
  }
  for (auto& j : jobs) j.join();
  int failed = 0;
  for (int r : results) failed += r != 0;
  if (failed) logger()->error("Failed to write config to metadata");
  return failed;
}

int read_meta_copy(MetaIo& io, uint64_t meta_start, MetaCopy& out) {
  if (int rc = io.read_at(meta_start, &out.header, sizeof out.header); rc != 0) return rc;
  switch (check_meta_header(out.header)) {
    case MetaHeaderCheck::kOk:
    case MetaHeaderCheck::kLegacy:
      break;
    case MetaHeaderCheck::kNoMagic:
      return -ENODATA;
    case MetaHeaderCheck::kHeaderCrc:
      return -EBADMSG;
    case MetaHeaderCheck::kSizeTooLarge:
      return -EFBIG;
  }
  out.config.assign(meta_config_length(out.header), '\0');
  if (!out.config.empty()) {
    if (int rc = io.read_at(meta_start + kMetaHeaderSize, out.config.data(), out.config.size()); rc != 0)
      return rc;
  }
  if (!meta_config_crc_ok(out.header, out.config)) return -EBADMSG;
  return 0;
}

}  // namespace vorla
