// Turning a command's data pointer into host memory: PRP1, PRP2 and PRP lists (chained when a list page
// runs out), or a scatter gather list (Data Blocks, Bit Buckets, Segments), resolved through the shared
// physical memory. Every address is range-checked; a transfer never touches memory outside the physical
// space.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/phys_mem.h"

namespace vorla::sim {

// len bytes of the transfer at host; host null: bytes of a read the controller discards (a Bit Bucket).
struct PrpSegment {
  uint8_t* host;
  uint32_t len;
};

// Resolves the data buffer of len bytes described by prp1/prp2 (memory page size 4 KiB). Returns the NVMe
// generic status code: kScSuccess with the segments in order, kScDataTransferError when an address is
// outside the physical space, 0x13 (PRP offset invalid) for a misaligned list entry. why says what was wrong.
uint8_t resolve_prps(platform::PhysMem& pm, uint64_t prp1, uint64_t prp2, uint64_t len,
                     std::vector<PrpSegment>& segs, std::string& why);

// Resolves the buffer of len bytes described by the SGL whose first descriptor is the data pointer (dptr1:
// address, dptr2: length and identifier). Bit Buckets (reads only: `write` refuses them) give segments with
// a null host. Returns the NVMe generic status code: kScSuccess with the segments in order (exactly len
// bytes: what the list describes past it is not used), kScSglLengthInvalid when the list describes less,
// kScSglTypeInvalid for a type or subtype this controller does not take (or a Bit Bucket of a write),
// kScInvalidSglSegment for a misplaced, misaligned or empty segment, kScInvalidSglCount for a list too
// long, kScDataTransferError when an address is outside the physical space.
uint8_t resolve_sgl(platform::PhysMem& pm, uint64_t dptr1, uint64_t dptr2, uint64_t len, bool write,
                    std::vector<PrpSegment>& segs, std::string& why);

}  // namespace vorla::sim
