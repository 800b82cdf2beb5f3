// MapRangeRequest: input and output of IOCTL_MAP_RANGE, input of IOCTL_UNMAP_RANGE (24 bytes).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorla {

struct MapRangeRequest {
  uint64_t phys;    // physical address of the range, as the driver handed it out
  uint64_t mapped;  // 0 in a map request, the new mapping in its reply; the mapping to release in an unmap
  uint64_t length;  // bytes
};
static_assert(sizeof(MapRangeRequest) == 24);
static_assert(offsetof(MapRangeRequest, mapped) == 8);
static_assert(offsetof(MapRangeRequest, length) == 16);

}  // namespace vorla
