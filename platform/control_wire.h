// Wire format between the control-device socket client (platform) and the machine that serves it.
// Every message is a frame: u32 length of what follows, u8 type, then the body. Integers little-endian;
// texts are u32 length + bytes. A connection carries one request at a time and gets one answer to each,
// except after kSubscribe, when it only receives kNotify frames until closed.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/control_device.h"

namespace vorla::platform::wire {

// Largest frame either side accepts; a longer one is a protocol error and closes the connection.
inline constexpr uint32_t kMaxFrame = 72u << 20;
// Largest input or output a control request may carry.
inline constexpr uint32_t kMaxTransfer = 64u << 20;

enum MsgType : uint8_t {
  kListReq = 1,    // -> kListResp: u32 n, n x {u8 active, text path}
  // text path -> kOpenResp: u32 error. An open that succeeds holds the machine's control device for the
  // requesting process until the connection it came on closes; the opener keeps that connection for the
  // device's life and sends its requests on others.
  kOpenReq = 2,
  kIoctlReq = 3,   // text path, u32 code, u32 out_cap, bytes(in) -> kIoctlResp: u32 error, u8 pending, bytes(out)
  kSubscribe = 4,  // -> stream of kNotify
  kNotify = 5,     // an encoded DeviceNotification
  kCtlReq = 6,     // text (JSON command of the operator console) -> kCtlResp: text (JSON)
  // The console's block read or write with its data raw (the JSON form carries it as base64, which costs
  // more than the transfer itself): u8 write, u32 target, u32 lun, u64 lba, u32 count (a read's blocks),
  // bytes(data) (a write's blocks) -> kLunIoResp: text (the JSON answer, without "data"), bytes(read data)
  kLunIoReq = 7,
  // A request buffer for this connection, lent by the machine until the connection closes: -> kLunBufResp:
  // text (JSON: "ok", and "path", "offset", "bytes" of the buffer in the physical-memory file, which the
  // requester maps shared; or "error" when none can be lent now).
  kLunBufReq = 8,
  // A block read or write on the connection's buffer, in place (no data on the wire either way): u8 write,
  // u32 target, u32 lun, u64 lba, u32 count (blocks: a write's taken from the buffer's start, a read's left
  // there) -> kLunIoResp with no data bytes.
  kLunIoBufReq = 9,
  kListResp = 0x81,
  kOpenResp = 0x82,
  kIoctlResp = 0x83,
  kCtlResp = 0x86,
  kLunIoResp = 0x87,
  kLunBufResp = 0x88,
  kError = 0xFF,   // text: the request was malformed
};

class Writer {
 public:
  explicit Writer(MsgType t) { buf_.resize(4); buf_.push_back(t); }
  Writer& u8(uint8_t v) { buf_.push_back(v); return *this; }
  Writer& u32(uint32_t v) { return raw(&v, 4); }
  Writer& u64(uint64_t v) { return raw(&v, 8); }
  Writer& bytes(const void* p, uint32_t n) { u32(n); return raw(p, n); }
  Writer& text(const std::string& s) { return bytes(s.data(), static_cast<uint32_t>(s.size())); }
  Writer& raw(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    buf_.insert(buf_.end(), b, b + n);
    return *this;
  }
  // The whole frame, length prefix filled.
  const std::vector<uint8_t>& frame() { return frame_before(0); }
  // The frame's head when tail_bytes more follow it on the wire (write_frame's tail): the length prefix
  // counts them.
  const std::vector<uint8_t>& frame_before(uint32_t tail_bytes) {
    uint32_t len = static_cast<uint32_t>(buf_.size() - 4) + tail_bytes;
    std::memcpy(buf_.data(), &len, 4);
    return buf_;
  }

 private:
  std::vector<uint8_t> buf_;
};

// Reads a frame body; every read is bounds-checked and turns ok() false instead of reading past the end.
class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool ok() const { return ok_; }
  bool at_end() const { return pos_ == n_; }
  uint8_t u8() { uint8_t v = 0; get(&v, 1); return v; }
  uint32_t u32() { uint32_t v = 0; get(&v, 4); return v; }
  uint64_t u64() { uint64_t v = 0; get(&v, 8); return v; }
  // A length-prefixed byte run, pointing into the frame; null with ok() false when it does not fit.
  const uint8_t* bytes(uint32_t& n) {
    n = u32();
    if (!ok_ || n > n_ - pos_) { ok_ = false; n = 0; return nullptr; }
    const uint8_t* p = p_ + pos_;
    pos_ += n;
    return p;
  }
  std::string text() {
    uint32_t n = 0;
    const uint8_t* p = bytes(n);
    return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
  }

 private:
  void get(void* out, size_t k) {
    if (!ok_ || k > n_ - pos_) { ok_ = false; return; }
    std::memcpy(out, p_ + pos_, k);
    pos_ += k;
  }
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Notification encoding (body of kNotify).
inline void put_notification(Writer& w, const DeviceNotification& n) {
  w.u8(n.power ? 1 : 0).u32(n.event_type).u32(n.device_type).text(n.class_guid);
  w.bytes(n.name.data(), static_cast<uint32_t>(n.name.size() * sizeof(char16_t)));
  w.text(n.event_guid).bytes(n.custom_data.data(), static_cast<uint32_t>(n.custom_data.size()));
}
inline bool get_notification(Reader& r, DeviceNotification& n) {
  n.power = r.u8() != 0;
  n.event_type = r.u32();
  n.device_type = r.u32();
  n.class_guid = r.text();
  uint32_t len = 0;
  const uint8_t* p = r.bytes(len);
  n.name.assign(len / 2, u'\0');
  if (p && len) std::memcpy(n.name.data(), p, (len / 2) * 2);
  n.event_guid = r.text();
  p = r.bytes(len);
  n.custom_data.assign(p ? p : nullptr, p ? p + len : nullptr);
  return r.ok();
}

// Blocking frame I/O on a socket. read_frame fills type and body; false on EOF, error or a frame over
// kMaxFrame.
[[nodiscard]] bool write_frame(int fd, const std::vector<uint8_t>& frame);
// A frame of head (Writer::frame_before(tail_len)) and tail_len bytes at tail, sent without joining them.
[[nodiscard]] bool write_frame(int fd, const std::vector<uint8_t>& head, const void* tail, uint32_t tail_len);
// Socket buffers large enough for a frame carrying a block transfer in one go (the system's limit caps them).
void size_for_transfers(int fd);
[[nodiscard]] bool read_frame(int fd, uint8_t& type, std::vector<uint8_t>& body);

}  // namespace vorla::platform::wire
