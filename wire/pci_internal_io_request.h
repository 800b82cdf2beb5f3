// PciInternalIoRequest: the 40-byte header of IOCTL_PCI_INTERNAL_IO. For a write the data follows the header
// in the same input buffer; a read returns the data as the output.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorla {

struct PciInternalIoRequest {
  static constexpr uint32_t kRead = 0, kWrite = 1, kFlush = 2;

  uint32_t pd_id;       // the configuration's PD id
  uint32_t kernel_id;
  uint32_t op;          // kRead, kWrite; any other value sends the header alone (kFlush)
  uint32_t reserved;
  uint64_t buffer;      // address of the caller's data buffer
  uint64_t offset;      // byte offset on the drive
  uint64_t length;      // bytes
};
static_assert(sizeof(PciInternalIoRequest) == 40);
static_assert(offsetof(PciInternalIoRequest, kernel_id) == 4);
static_assert(offsetof(PciInternalIoRequest, op) == 8);
static_assert(offsetof(PciInternalIoRequest, buffer) == 16);
static_assert(offsetof(PciInternalIoRequest, offset) == 24);
static_assert(offsetof(PciInternalIoRequest, length) == 32);

}  // namespace vorla
