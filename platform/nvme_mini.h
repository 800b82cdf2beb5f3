// The "NvmeMini" pass-through request the miniport sends to a physical drive's device object
// (IOCTL_SCSI_MINIPORT) to run one NVMe admin command, here Set Features (volatile write cache) for the
// drives of one group. Byte-exact, little-endian; the outside driver's drive objects parse it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorla::platform {

// IOCTL_SCSI_MINIPORT, the Windows control code that carries it.
inline constexpr uint32_t IOCTL_SCSI_MINIPORT = 0x4D008;
inline constexpr uint32_t kNvmeMiniControlCode = 0xE0002018;
inline constexpr uint32_t kNvmeMiniHeaderLength = 0x1C;

struct NvmeMiniPassThrough {
  // SRB_IO_CONTROL header.
  uint32_t header_length;   // 0x1C
  char signature[8];        // "NvmeMini"
  uint32_t timeout;         // seconds, 3
  uint32_t control_code;    // 0xE0002018
  uint32_t return_code;     // 0
  uint32_t length;          // total - 0x1C
  uint8_t vendor[24];       // zero
  uint32_t command[16];     // NVMe submission entry as dwords: opcode in byte 0, CDW10 at [10], CDW11 at [11]
  uint32_t completion[4];   // NVMe completion entry, filled by the device
  uint32_t direction;       // 1: host to device
  uint32_t queue_id;        // 1
  uint32_t data_length;     // 4
  uint32_t metadata_length; // 0
  uint32_t return_length;   // total
  uint32_t dg_id;           // the data: the group whose member drives are meant
};
static_assert(sizeof(NvmeMiniPassThrough) == 0x9C);
static_assert(offsetof(NvmeMiniPassThrough, signature) == 4);
static_assert(offsetof(NvmeMiniPassThrough, control_code) == 16);
static_assert(offsetof(NvmeMiniPassThrough, length) == 24);
static_assert(offsetof(NvmeMiniPassThrough, vendor) == 0x1C);
static_assert(offsetof(NvmeMiniPassThrough, command) == 0x34);
static_assert(offsetof(NvmeMiniPassThrough, completion) == 0x74);
static_assert(offsetof(NvmeMiniPassThrough, direction) == 0x84);
static_assert(offsetof(NvmeMiniPassThrough, queue_id) == 0x88);
static_assert(offsetof(NvmeMiniPassThrough, data_length) == 0x8C);
static_assert(offsetof(NvmeMiniPassThrough, metadata_length) == 0x90);
static_assert(offsetof(NvmeMiniPassThrough, return_length) == 0x94);
static_assert(offsetof(NvmeMiniPassThrough, dg_id) == 0x98);

}  // namespace vorla::platform
