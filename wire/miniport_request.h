// MiniportServiceRequest: the envelope of a miniport service request, sent as both input and output of
// IOCTL_MINIPORT_PROCESS_SERVICE_IRP. The payload follows the 8-byte header, and 8 zero bytes follow the
// payload: the whole buffer is payload length + 16 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vorla {

struct MiniportServiceRequest {
  static constexpr uint32_t kHeaderSize = 8;
  static constexpr uint32_t kTrailerSize = 8;

  uint32_t code;     // IOCTL_DG_CREATE ... IOCTL_DG_RESET
  uint32_t length;   // payload bytes
  // payload[length], then kTrailerSize zero bytes
};
static_assert(sizeof(MiniportServiceRequest) == 8);
static_assert(offsetof(MiniportServiceRequest, length) == 4);

// Buffer size of a request with a payload of len bytes.
constexpr uint32_t miniport_request_size(uint32_t len) {
  return MiniportServiceRequest::kHeaderSize + len + MiniportServiceRequest::kTrailerSize;
}

// Reads an envelope: true with code, payload pointer and length when buf holds a whole one.
inline bool parse_miniport_request(const uint8_t* buf, uint32_t buf_len, uint32_t& code, const uint8_t*& payload,
                                   uint32_t& len) {
  if (buf_len < MiniportServiceRequest::kHeaderSize + MiniportServiceRequest::kTrailerSize) return false;
  MiniportServiceRequest h;
  std::memcpy(&h, buf, sizeof(h));
  if (h.length > buf_len - MiniportServiceRequest::kHeaderSize - MiniportServiceRequest::kTrailerSize) return false;
  code = h.code;
  len = h.length;
  payload = buf + MiniportServiceRequest::kHeaderSize;
  return true;
}

}  // namespace vorla
