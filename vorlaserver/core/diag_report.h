// The diagnostic report written after a GPU kernel asserted: the engine's command and parity-job pools,
// gzip-compressed and scrambled with a time-seeded keystream, in "logs/diagReport-YYYYmmdd-HHMMSS".
//
// File content (little-endian): the 64-bit seed (Unix seconds of the report), then the gzip stream of the
// pool image XORed with scramble_buffer's keystream for that seed. Pool image: the pool-used counter
// (4 bytes), 4 zero bytes, the RAID command pool, then the parity-job pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

namespace vorla {

struct IPCPage;

inline constexpr size_t kDiagCmdPoolBytes = 4210688;
inline constexpr size_t kDiagPjobPoolBytes = 136314904;
inline constexpr size_t kDiagPoolImageBytes = 8 + kDiagCmdPoolBytes + kDiagPjobPoolBytes;  // 140,525,600
inline constexpr size_t kGzipMaxInput = 2000000000;

// Compresses data into a gzip stream (RFC 1952) at the given zlib level (-1 = default).
// Returns 0, -E2BIG for an input above kGzipMaxInput, -ENOMEM, or -EIO when the compressor fails.
[[nodiscard]] int gzip_buffer(const void* data, size_t len, int level, std::string* out);

// XORs data in place with a xorshift64 (13, 7, 17) keystream seeded by seed; applying it twice restores
// the data. Whole 8-byte words take one generator step each (little-endian); a tail takes one more step
// and its bytes meet the state's bytes from the most significant down.
void scramble_buffer(uint8_t* data, size_t len, uint64_t seed);

// "diagReport-" and the local time of seed as "%Y%m%d-%H%M%S".
std::string diag_report_name(time_t seed);

// What the GPU engine offers the report: logging the kernels' assertion records, and copying the pools
// into an image of kDiagPoolImageBytes (negative errno on failure).
struct DiagSource {
  std::function<void()> dump_gpu_assert_info;
  std::function<int(uint8_t* image, size_t len)> copy_diag_pools;
};

// Makes the report once per assertion: does nothing while page->assert_code is 0 or assert_handled is
// set; otherwise logs, writes the report into log_dir and sets assert_handled (also after a failure, so
// a failing report is not retried every cycle). Returns 0 when nothing was due or the report was
// written, negative errno when it could not be made or written.
[[nodiscard]] int make_diag_report(IPCPage* page, const DiagSource& src, const std::string& log_dir);

}  // namespace vorla
