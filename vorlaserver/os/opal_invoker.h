// The transport of the self-encrypting-drive client: IF-SEND and IF-RECV of a drive's TCG security
// protocols. The unlock reaches NVMe drives the outside driver owns through its security-send and
// security-receive control codes, addressed by kernel slot id. Every transfer returns 0 or a Win32 error,
// 1167 (device not connected) when the transport is not open.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vorlaserver/os/vorla_handle.h"

namespace vorla {

class COpalInvoker {
 public:
  virtual ~COpalInvoker() = default;
  virtual uint32_t Open() = 0;
  virtual void Close() = 0;
  virtual uint32_t AtaTrustedSend(uint8_t* buf, uint32_t len, uint8_t protocol, uint16_t comid) = 0;
  virtual uint32_t ScsiSecurityProtocolOut(uint8_t* buf, uint32_t len, uint8_t protocol, uint16_t comid) = 0;
  virtual uint32_t DriverSecuritySend(uint32_t kernel_id, const uint8_t* buf, uint32_t len, uint8_t protocol,
                                      uint16_t comid) = 0;
  virtual uint32_t AtaTrustedReceive(uint8_t* buf, uint32_t len, uint8_t protocol, uint16_t comid) = 0;
  virtual uint32_t ScsiSecurityProtocolIn(uint8_t* buf, uint32_t len, uint8_t protocol, uint16_t comid) = 0;
  virtual uint32_t DriverSecurityReceive(uint32_t kernel_id, uint8_t* buf, uint32_t len, uint8_t protocol,
                                         uint16_t comid) = 0;

 protected:
  std::string path_;                     // empty when made on a shared handle
  std::shared_ptr<VorlaHandle> handle_;
  bool borrowed_ = false;                // the handle belongs to someone else: never closed here
  bool open_ = false;
};

// The transport over the control device. ATA and SCSI pass-through are not offered on this platform: they
// answer 50 (not supported).
class COpalWinInvoker : public COpalInvoker {
 public:
  // Borrows the shared control-device handle and opens at once: open when the handle is valid.
  explicit COpalWinInvoker(std::shared_ptr<VorlaHandle> handle);
  ~COpalWinInvoker() override;

  uint32_t Open() override;
  void Close() override;
  uint32_t AtaTrustedSend(uint8_t* buf, uint32_t len, uint8_t protocol, uint16_t comid) override;
  uint32_t ScsiSecurityProtocolOut(uint8_t* buf, uint32_t len, uint8_t protocol, uint16_t comid) override;
  // IOCTL_OPAL_SEND with the OpalTransferHeader and len data bytes (len + 16 bytes in all), no output.
  uint32_t DriverSecuritySend(uint32_t kernel_id, const uint8_t* buf, uint32_t len, uint8_t protocol,
                              uint16_t comid) override;
  uint32_t AtaTrustedReceive(uint8_t* buf, uint32_t len, uint8_t protocol, uint16_t comid) override;
  uint32_t ScsiSecurityProtocolIn(uint8_t* buf, uint32_t len, uint8_t protocol, uint16_t comid) override;
  // IOCTL_OPAL_RECV with the 16-byte header (data length 0); the reply lands in buf.
  uint32_t DriverSecurityReceive(uint32_t kernel_id, uint8_t* buf, uint32_t len, uint8_t protocol,
                                 uint16_t comid) override;

  bool is_open() const { return open_; }

  // The one place that talks to the control device: 0 or the request's Win32 error, 1167 when the handle
  // is not valid. Logs nothing.
  uint32_t DoIoctl(uint32_t code, const void* in, uint32_t in_len, void* out, uint32_t out_len,
                   uint32_t* bytes_returned);

 private:
  bool handle_valid();
};

}  // namespace vorla
