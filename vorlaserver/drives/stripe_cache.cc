/*
 * Creates, flushes, queries and removes the device-mapper target that joins a served drive's disk
 * to its cache disk. The dmsetup operations hand an argument list to run_dmsetup, which turns a
 * failed start or a non-zero exit into a negative result; removal uses os_dm_remove instead.
 * Nothing is remembered between calls: the group and drive ids name the target again. A caller
 * first waits for both disk paths, then creates.
 */
#include "vorlaserver/drives/stripe_cache.h"

#include <errno.h>

#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

#include "vorlaserver/common/log.h"
#include "vorlaserver/core/str_util.h"
#include "vorlaserver/os/kdriver_ioctl.h"
#include "vorlaserver/os/os_utils.h"

namespace vorla {

namespace {

constexpr int kDiskTries = 6;

// Runs dmsetup; -40 when it cannot be started, -5 when it exited non-zero.
[[nodiscard]] int run_dmsetup(const std::vector<std::string>& args, std::string* out) {
  std::vector<std::string> argv{"dmsetup"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string text;
  int status = 0;
  int r = os_exec(argv, text, &status);
  if (r < 0) return r;
  // The exit status arrives apart from os_exec's own result, so both are tested. On either failure
  // *out is left as the caller passed it.
  if (status != 0) {
    logger()->debug("dmsetup {} exited with {}: {}", args.empty() ? "" : args[0], status, text);
    return -EIO;
  }
  if (out) *out = std::move(text);
  return 0;
}

}  // namespace

std::string stripe_cache_target_name(uint32_t dg_id, uint32_t vd_id) {
  return fmt::format("dg{}vd{}", dg_id, vd_id);
}

std::string stripe_cache_target_path(uint32_t dg_id, uint32_t vd_id) {
  return "/dev/mapper/" + stripe_cache_target_name(dg_id, vd_id);
}

bool disk_path_known(const std::string& path) { return !path.empty() && path != "N/A"; }

int stripe_cache_wait_disks(const std::function<std::string()>& served_path,
                            const std::function<std::string()>& cache_path, std::string* served,
                            std::string* cache) {
  for (int i = 0; i < kDiskTries; ++i) {
    // Sleeping before a retry lets two known paths return at once, and six failed tries cost five
    // sleeps. Both paths are read again in each round.
    if (i > 0) os_sleep(1);
    *served = served_path();
    *cache = cache_path();
    if (disk_path_known(*served) && disk_path_known(*cache)) return 0;
  }
  return -ENODEV;
}

int dm_stripe_cache_create(uint32_t dg_id, uint32_t vd_id, uint64_t sectors, int data_drives,
                           const std::string& disk, const std::string& cache_disk) {
  // The table is a single argument, so its spaces do not split it into several.
  int r = run_dmsetup({"create", stripe_cache_target_name(dg_id, vd_id), "--table",
                       fmt::format("0 {} stripecache {} {} {} 0", sectors, data_drives, disk, cache_disk)},
                      nullptr);
  if (r < 0) logger()->error("Failed to add stripe cache: {}", r);
  return r;
}

int dm_stripe_cache_start_flush(uint32_t dg_id, uint32_t vd_id) {
  int r = run_dmsetup({"message", stripe_cache_target_path(dg_id, vd_id), "0", "cleaner"}, nullptr);
  if (r < 0) logger()->error("Failed to start flushing stripe cache: {}", r);
  return r;
}

int dm_stripe_cache_flush_progress(uint32_t dg_id, uint32_t vd_id, float* progress) {
  std::string out;
  int r = run_dmsetup({"status", stripe_cache_target_path(dg_id, vd_id)}, &out);
  if (r < 0) {
    logger()->debug("Failed to check flush progress: {}", r);
    return r;
  }
  // For "0 8000 stripecache 3 200 50", token 4 is 200 and token 5 is 50, giving 0.25. *progress is
  // written only once both have parsed.
  std::vector<std::string> tok;
  split_string(out, " \n", tok);
  if (tok.size() < 6) {
    logger()->debug("Failed to parse progress string");
    return -EINVAL;
  }
  char* end = nullptr;
  double total = std::strtod(tok[4].c_str(), &end);
  // The total is the divisor, so zero is refused along with text that is not a number.
  if (end == tok[4].c_str() || total <= 0) {
    logger()->debug("Failed to parse total dirty blocks");
    return -EINVAL;
  }
  double done = std::strtod(tok[5].c_str(), &end);
  if (end == tok[5].c_str()) {
    logger()->debug("Failed to parse progress string");
    return -EINVAL;
  }
  *progress = float(done / total);
  return 0;
}

int dm_stripe_cache_check_open(uint32_t dg_id, uint32_t vd_id) {
  std::string out;
  int r = run_dmsetup({"info", "-c", "-o", "open", "--noheadings", stripe_cache_target_path(dg_id, vd_id)},
                      &out);
  size_t i = out.find_first_not_of(" \t");
  // strtoul returns 0 for text without digits, so without the digit test a word such as "open"
  // would count as not in use.
  if (r < 0 || i == std::string::npos || !std::isdigit(static_cast<unsigned char>(out[i]))) return -EBUSY;
  return std::strtoul(out.c_str() + i, nullptr, 10) == 0 ? 0 : -EBUSY;
}

int dm_stripe_cache_remove(uint32_t dg_id, uint32_t vd_id) {
  int r = os_dm_remove(stripe_cache_target_name(dg_id, vd_id));
  if (r < 0) logger()->error("Failed to remove stripe cache: {}", r);
  return r;
}

}  // namespace vorla
