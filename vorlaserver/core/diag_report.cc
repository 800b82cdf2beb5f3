/*
 * Turns a GPU assertion flagged in the shared page into one report file. make_diag_report copies
 * the pools into an image, compresses it with gzip_buffer, scrambles the result with
 * scramble_buffer and writes it behind the seed. A single clock reading supplies the seed, the
 * keystream and the file name, so the three agree.
 */
#include "vorlaserver/core/diag_report.h"

#include <errno.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>

#include "platform/clock.h"
#include "vorlaserver/common/ipc_page.h"
#include "vorlaserver/common/log.h"
#include "vorlaserver/os/os_utils.h"

namespace vorla {

// The output grows by len / 2 + 1024 bytes a round, 1524 for an input of 1000, until deflate
// leaves room unused. On failure the output is left empty, so no partial stream reaches the
// caller.
int gzip_buffer(const void* data, size_t len, int level, std::string* out) {
  out->clear();
  if (len > kGzipMaxInput) {
    logger()->error("gzip: size may use more memory than intended when decompressing");
    return -E2BIG;
  }
  z_stream zs{};
  // Window bits 31: a gzip wrapper around a 32 KiB window.
  if (deflateInit2(&zs, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    logger()->error("gzip: deflate init failed");
    return -ENOMEM;
  }
  zs.next_in = static_cast<Bytef*>(const_cast<void*>(data));
  zs.avail_in = static_cast<uInt>(len);
  const size_t step = len / 2 + 1024;
  int rc = Z_OK;
  try {
    do {
      size_t have = out->size();
      out->resize(have + step);
      // Must follow the resize, which may move the buffer.
      zs.next_out = reinterpret_cast<Bytef*>(out->data() + have);
      zs.avail_out = static_cast<uInt>(step);
      rc = deflate(&zs, Z_FINISH);
      // Cuts the string back to the bytes actually produced, so the next round appends right after
      // them.
      out->resize(have + step - zs.avail_out);
      if (rc == Z_STREAM_ERROR) break;
    } while (zs.avail_out == 0);
  } catch (const std::bad_alloc&) {
    deflateEnd(&zs);
    out->clear();
    return -ENOMEM;
  }
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) {
    out->clear();
    return -EIO;
  }
  return 0;
}

namespace {
uint64_t xorshift_step(uint64_t& s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}
}  // namespace

// For 11 bytes, the first state covers bytes 0 to 7 from its low byte up; the second covers bytes
// 8 to 10 with its bits 56-63, 48-55 and 40-47. Changing either order would make existing reports
// unreadable.
void scramble_buffer(uint8_t* data, size_t len, uint64_t seed) {
  uint64_t state = seed;
  size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    xorshift_step(state);
    for (int b = 0; b < 8; ++b) data[i + b] ^= uint8_t(state >> (8 * b));
  }
  if (i < len) {
    xorshift_step(state);
    for (int shift = 56; i < len; ++i, shift -= 8) data[i] ^= uint8_t(state >> shift);
  }
}

std::string diag_report_name(time_t seed) {
  struct tm tm {};
  localtime_r(&seed, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return std::string("diagReport-") + buf;
}

int make_diag_report(IPCPage* page, const DiagSource& src, const std::string& log_dir) {
  std::atomic_ref<uint8_t> handled(page->assert_handled);
  std::atomic_ref<uint32_t> code(page->assert_code);
  if (handled.load() != 0 || code.load() == 0) return 0;

  const uint64_t seed = uint64_t(std::chrono::duration_cast<std::chrono::seconds>(
                                     platform::clock().wall_now().time_since_epoch())
                                     .count());
  logger()->error("GPU assertion occured");
  if (src.dump_gpu_assert_info) src.dump_gpu_assert_info();
  logger()->info("Generating diagnostic report...");

  int rc = 0;
  {
    // The image is compressed in place of a working copy: same output, half the memory.
    std::unique_ptr<uint8_t[]> image(new (std::nothrow) uint8_t[kDiagPoolImageBytes]());
    if (!image) {
      logger()->error("Failed to get diag report: out of memory");
      rc = -ENOMEM;
    } else if (!src.copy_diag_pools || (rc = src.copy_diag_pools(image.get(), kDiagPoolImageBytes)) < 0) {
      logger()->error("Failed to get diag report");
      // rc is still 0 when no copy function was supplied, so it needs an error of its own.
      if (rc >= 0) rc = -ENODEV;
    } else {
      std::string gz;
      rc = gzip_buffer(image.get(), kDiagPoolImageBytes, Z_DEFAULT_COMPRESSION, &gz);
      // Frees the large image before the file content is built.
      image.reset();
      if (rc < 0) {
        logger()->error("Failed to compress diag report: {}", rc);
      } else {
        // Scrambling has to come after compression, since scrambled bytes hardly compress.
        scramble_buffer(reinterpret_cast<uint8_t*>(gz.data()), gz.size(), seed);
        std::string content;
        content.reserve(8 + gz.size());
        for (int b = 0; b < 8; ++b) content.push_back(char(seed >> (8 * b)));
        content += gz;
        gz.clear();
        gz.shrink_to_fit();
        // Joined without a separator, so log_dir must end with one.
        const std::string path = log_dir + diag_report_name(time_t(seed));
        rc = os_write_file(path, content);
        if (rc >= 0) {
          rc = 0;
          logger()->info("Diagnostic report created: {}", path);
        }
      }
    }
  }
  // Set last, once the outcome is settled, and also reached from the failure branches above.
  handled.store(1);
  return rc;
}

}  // namespace vorla
