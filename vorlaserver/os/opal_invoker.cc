// The control-device transport of the self-encrypting-drive client.
#include "vorlaserver/os/opal_invoker.h"

#include <cstring>
#include <vector>

#include "wire/kdriver_codes.h"
#include "wire/opal_transfer.h"

namespace vorla {

namespace {

constexpr uint32_t kErrNotSupported = 50;
constexpr uint32_t kErrDeviceNotConnected = 1167;

}  // namespace

COpalWinInvoker::COpalWinInvoker(std::shared_ptr<VorlaHandle> handle) {
  handle_ = std::move(handle);
  // Has to be set before Open(), which takes its borrowed branch only with this flag. Otherwise
  // Open() would find a valid handle, return 0 and leave open_ false, and every transfer would
  // answer 1167.
  borrowed_ = true;
  Open();
}

COpalWinInvoker::~COpalWinInvoker() { Close(); }

bool COpalWinInvoker::handle_valid() { return handle_ && handle_->get() != nullptr; }

uint32_t COpalWinInvoker::Open() {
  if (borrowed_ && handle_valid()) {
    open_ = true;
    return 0;
  }
  if (handle_valid() || path_.empty()) return 0;
  uint32_t error = 0;
  auto dev = platform::open_control_device(path_, error);
  if (!dev) {
    open_ = false;
    return error;
  }
  handle_ = std::make_shared<VorlaWinHandle>(std::move(dev));
  open_ = true;
  return 0;
}

void COpalWinInvoker::Close() {
  // On a borrowed handle this changes nothing, so open_ stays true and transfers still work. The
  // destructor then merely drops this object's share of the handle.
  if (handle_valid() && !borrowed_) {
    handle_.reset();
    open_ = false;
  }
}

uint32_t COpalWinInvoker::DoIoctl(uint32_t code, const void* in, uint32_t in_len, void* out, uint32_t out_len,
                                  uint32_t* bytes_returned) {
  // Tests the handle rather than open_, because this method is public and can be called without
  // going through a transfer's own open_ check.
  if (!handle_valid()) return kErrDeviceNotConnected;
  platform::ControlReply r = handle_->get()->send(code, in, in_len, out, out_len);
  if (bytes_returned) *bytes_returned = r.bytes_returned;
  return r.error;
}

uint32_t COpalWinInvoker::DriverSecuritySend(uint32_t kernel_id, const uint8_t* buf, uint32_t len,
                                             uint8_t protocol, uint16_t comid) {
  if (!open_) return kErrDeviceNotConnected;
  // The 12-byte header, the data and 4 trailing bytes must fit a 32-bit size, so the largest
  // length accepted is 4294967279. 87 is Win32's invalid parameter; a null buffer is accepted only
  // with length 0.
  if (len > UINT32_MAX - sizeof(OpalTransferHeader) - 4 || (len && !buf)) return 87;
  // Zero-filled, so the 4 bytes after the data go out as zeros. 4096 data bytes make a request of
  // 4112.
  std::vector<uint8_t> req(sizeof(OpalTransferHeader) + len + 4, 0);
  OpalTransferHeader h{};
  h.kernel_id = kernel_id;
  h.protocol = protocol;
  h.comid = comid;
  h.length = len;
  std::memcpy(req.data(), &h, sizeof(h));
  if (len) std::memcpy(req.data() + sizeof(h), buf, len);
  uint32_t rc = DoIoctl(IOCTL_OPAL_SEND, req.data(), static_cast<uint32_t>(req.size()), nullptr, 0, nullptr);
  // The request may carry a session's password.
  volatile uint8_t* p = req.data();
  // Writing through a volatile pointer keeps the compiler from dropping stores to a buffer that is
  // about to be freed. The result is already in rc, so the wipe runs whether the request succeeded
  // or failed.
  for (size_t i = 0; i < req.size(); ++i) p[i] = 0;
  return rc;
}

uint32_t COpalWinInvoker::DriverSecurityReceive(uint32_t kernel_id, uint8_t* buf, uint32_t len,
                                                uint8_t protocol, uint16_t comid) {
  if (!open_) return kErrDeviceNotConnected;
  uint8_t req[sizeof(OpalTransferHeader) + 4] = {};
  OpalTransferHeader h{};
  h.kernel_id = kernel_id;
  h.protocol = protocol;
  h.comid = comid;
  // The request carries no data of its own; the room for the reply is passed to DoIoctl as the
  // output length instead.
  h.length = 0;
  std::memcpy(req, &h, sizeof(h));
  return DoIoctl(IOCTL_OPAL_RECV, req, sizeof(req), buf, len, nullptr);
}

// As in the three methods below, open_ decides the code: a transport that is not open answers 1167
// like the driver transfers, an open one 50. The arguments are ignored.
uint32_t COpalWinInvoker::AtaTrustedSend(uint8_t*, uint32_t, uint8_t, uint16_t) {
  return open_ ? kErrNotSupported : kErrDeviceNotConnected;
}
uint32_t COpalWinInvoker::ScsiSecurityProtocolOut(uint8_t*, uint32_t, uint8_t, uint16_t) {
  return open_ ? kErrNotSupported : kErrDeviceNotConnected;
}
uint32_t COpalWinInvoker::AtaTrustedReceive(uint8_t*, uint32_t, uint8_t, uint16_t) {
  return open_ ? kErrNotSupported : kErrDeviceNotConnected;
}
uint32_t COpalWinInvoker::ScsiSecurityProtocolIn(uint8_t*, uint32_t, uint8_t, uint16_t) {
  return open_ ? kErrNotSupported : kErrDeviceNotConnected;
}

}  // namespace vorla
