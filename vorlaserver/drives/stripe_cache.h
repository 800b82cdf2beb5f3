// The device-mapper side of a stripe cache: a "stripecache" target named after the served virtual drive
// ("dg<group>vd<drive>", device "/dev/mapper/dg<group>vd<drive>") over the served drive's disk and its
// cache drive's disk, driven with the "dmsetup" tool through os_exec (an argument vector, never a shell).
//
// A dmsetup that ran but exited non-zero is a failure (-5), not a success; one that cannot be started
// is -40. Removal goes through os_dm_remove, which this platform does not support (-130).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vorla {

std::string stripe_cache_target_name(uint32_t dg_id, uint32_t vd_id);
std::string stripe_cache_target_path(uint32_t dg_id, uint32_t vd_id);

// True for a disk path that names a disk: not empty and not the "N/A" placeholder of a drive whose disk
// has not arrived yet.
bool disk_path_known(const std::string& path);

// Waits for both disks of a pairing: reads the two paths, and while either is unknown tries again after
// 1 s, six tries in all. 0 with the paths, or -19.
[[nodiscard]] int stripe_cache_wait_disks(const std::function<std::string()>& served_path,
                                          const std::function<std::string()>& cache_path, std::string* served,
                                          std::string* cache);

// "dmsetup create dg<g>vd<v> --table "0 <sectors> stripecache <data drives> <disk> <cache disk> 0"".
// Logs "Failed to add stripe cache: {}" on failure.
[[nodiscard]] int dm_stripe_cache_create(uint32_t dg_id, uint32_t vd_id, uint64_t sectors, int data_drives,
                                         const std::string& disk, const std::string& cache_disk);

// "dmsetup message <path> 0 cleaner": starts writing all dirty data back.
// Logs "Failed to start flushing stripe cache: {}" on failure.
[[nodiscard]] int dm_stripe_cache_start_flush(uint32_t dg_id, uint32_t vd_id);

// "dmsetup status <path>": progress = token 5 / token 4 of the status line (0 to 1). -22 when the line
// cannot be read.
[[nodiscard]] int dm_stripe_cache_flush_progress(uint32_t dg_id, uint32_t vd_id, float* progress);

// "dmsetup info -c -o open --noheadings <path>": 0 when the target's open count reads as 0, -16 (busy)
// otherwise, an unreadable count included.
[[nodiscard]] int dm_stripe_cache_check_open(uint32_t dg_id, uint32_t vd_id);

// Removes the target. Logs "Failed to remove stripe cache: {}" on failure.
[[nodiscard]] int dm_stripe_cache_remove(uint32_t dg_id, uint32_t vd_id);

}  // namespace vorla
