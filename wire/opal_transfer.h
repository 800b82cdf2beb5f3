// The header of the outside driver's security transfers (IOCTL_OPAL_SEND, IOCTL_OPAL_RECV), little-endian.
// A send is the header, the data bytes and four zero bytes; a receive is the header with length 0 and four
// zero bytes, the reply landing in the output buffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorla {

struct OpalTransferHeader {
  uint32_t kernel_id;  // the drive's slot in the outside driver
  uint8_t protocol;    // security protocol
  uint8_t reserved;
  uint16_t comid;      // host order
  uint32_t length;     // data bytes that follow (0 for a receive)
};
static_assert(sizeof(OpalTransferHeader) == 12);
static_assert(offsetof(OpalTransferHeader, kernel_id) == 0);
static_assert(offsetof(OpalTransferHeader, protocol) == 4);
static_assert(offsetof(OpalTransferHeader, reserved) == 5);
static_assert(offsetof(OpalTransferHeader, comid) == 6);
static_assert(offsetof(OpalTransferHeader, length) == 8);

}  // namespace vorla
