// PreallocMemRecord: output of IOCTL_GET_PREALLOC_MEM (43840 bytes = 5480 u64): physical addresses of the
// buffers the driver allocated at load, in a fixed order.
#pragma once

#include <cstdint>

namespace vorla {

struct PreallocMemRecord {
  // Index ranges and buffer sizes, in order.
  static constexpr uint32_t kIpcPage = 0;                                    // one 4096-byte page
  static constexpr uint32_t k64kFirst = 1, k64kCount = 512;                  // 64 KiB buffers
  static constexpr uint32_t k16kFirst = 513, k16kCount = 512;                // 16 KiB buffers
  static constexpr uint32_t k32kFirst = 1025, k32kCount = 2080;              // 32 KiB buffers
  static constexpr uint32_t k8kFirst = 3105, k8kCount = 2080;                // 8 KiB buffers
  static constexpr uint32_t kPageFirst = 5185, kPageCount = 36;              // 4096-byte pages
  static constexpr uint32_t kUsed = 5221;                                    // later entries are not read
  // by the server. The first of them is the completion notify page: one u32 per group of 12 processors
  // at +4g; the GPU side sets bit i (atomically) when a drive-group completion for processor 12g + i is
  // posted, the driver hands the bits to the miniport's notify callback and clears them.
  static constexpr uint32_t kNotifyPage = 5221;
  static constexpr uint32_t kEntries = 5480;

  uint64_t addr[kEntries];
};
static_assert(sizeof(PreallocMemRecord) == 43840);
static_assert(PreallocMemRecord::k64kFirst + PreallocMemRecord::k64kCount == PreallocMemRecord::k16kFirst);
static_assert(PreallocMemRecord::k16kFirst + PreallocMemRecord::k16kCount == PreallocMemRecord::k32kFirst);
static_assert(PreallocMemRecord::k32kFirst + PreallocMemRecord::k32kCount == PreallocMemRecord::k8kFirst);
static_assert(PreallocMemRecord::k8kFirst + PreallocMemRecord::k8kCount == PreallocMemRecord::kPageFirst);
static_assert(PreallocMemRecord::kPageFirst + PreallocMemRecord::kPageCount == PreallocMemRecord::kUsed);

// Size in bytes of the buffer at index i (0 for the unread tail).
constexpr uint32_t prealloc_buffer_size(uint32_t i) {
  if (i == PreallocMemRecord::kIpcPage) return 4096;
  if (i < PreallocMemRecord::k16kFirst) return 64u << 10;
  if (i < PreallocMemRecord::k32kFirst) return 16u << 10;
  if (i < PreallocMemRecord::k8kFirst) return 32u << 10;
  if (i < PreallocMemRecord::kPageFirst) return 8u << 10;
  if (i < PreallocMemRecord::kUsed) return 4096;
  return 0;
}

}  // namespace vorla
