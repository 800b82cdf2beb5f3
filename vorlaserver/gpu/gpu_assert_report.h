// What the host reads after a GPU kernel asserted: the kernels' records in the device printf ring turned
// into log lines, and the device pools copied into the diagnostic image.
//
// Printf record (256 bytes, little-endian): u16 magic 0xC811 at 0 (anything else: no record); u16 format
// offset at 2 (0: written while the ring overflowed; 256 or more: invalid); u16 block at 4, u16 thread at 6;
// 16-byte argument slots from 8 (i32 length at +0, value or string at +8); at the format offset 8 bytes the
// reader skips, then the NUL-ended format text. Nothing is ever read past the record's 256 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/gpu_runtime.h"

namespace vorla {

inline constexpr uint16_t kPrintfMagic = 0xC811;
inline constexpr size_t kPrintfRecordBytes = 256;
// The diagnostic image: raid_pool_used at 0 (4 bytes, then 4 zero bytes), raid_cmd_pool at 8, pjob_pool
// after it.
inline constexpr size_t kDiagRaidCmdPoolBytes = 4210688;
inline constexpr size_t kDiagPjobOffset = 8 + kDiagRaidCmdPoolBytes;
inline constexpr size_t kDiagImageBytes = 140525600;

// Logs (error level) the ring's records added since the last report; the first report also shows the
// records after the write position left by a wrap. "Failed to get assert info, {}" when no stream can be
// made or no ring exists (52). Called by the worker while the engine run is parked.
void dump_gpu_assert_info();

// Decodes the records from first up to end (device addresses inside [ring_start, ring_end), following the
// wrap) into lines, copying each on stream; stops at a slot without the magic, with an invalid format
// offset or with a corrupt argument. Returns the number of lines appended.
[[nodiscard]] int decode_printf_records(std::vector<std::string>& lines, uint64_t ring_start, uint64_t ring_end,
                                        uint64_t first, uint64_t end, platform::GpuStream stream);

// Expands the record's format (at format_offset) with its argument slots into out. Conversions are parsed
// here, never handed to a formatter as found: flags, width and precision are kept, length modifiers are
// dropped, each value is passed as the type its letter calls for; a conversion with '*' or anything else
// unexpected is copied unchanged. False when an argument slot is corrupt (its length above 256; the out
// text then ends with "Corrupt printf buffer data - aborting\n").
bool format_printf_record(std::string& out, const uint8_t (&record)[kPrintfRecordBytes], uint32_t format_offset);

// Copies the three diagnostic pools into image (kDiagImageBytes, zeroed by the caller). 0, or -1 after
// logging the failed step.
[[nodiscard]] int copy_diag_pools(uint8_t* image);

}  // namespace vorla
