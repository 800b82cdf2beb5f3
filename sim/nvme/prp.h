// Turning a command's PRP entries into host memory: PRP1, PRP2 and PRP lists (chained when a list page
// runs out) resolved through the shared physical memory. Every address is range-checked; a transfer never
// touches memory outside the physical space.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/phys_mem.h"

namespace vorla::sim {

struct PrpSegment {
  uint8_t* host;
  uint32_t len;
};

// Resolves the data buffer of len bytes described by prp1/prp2 (memory page size 4 KiB). Returns the NVMe
// generic status code: kScSuccess with the segments in order, kScDataTransferError when an address is
// outside the physical space, 0x13 (PRP offset invalid) for a misaligned list entry. why says what was wrong.
uint8_t resolve_prps(platform::PhysMem& pm, uint64_t prp1, uint64_t prp2, uint64_t len,
                     std::vector<PrpSegment>& segs, std::string& why);

inline constexpr uint8_t kScPrpOffsetInvalid = 0x13;

}  // namespace vorla::sim
