// The requester's side of a request buffer the machine lends one console connection: the buffer lies in the
// machine's physical memory, the requester maps it, fills it before a write and finds a read's blocks in it,
// and the block requests on the connection carry no data (the machine's transfers run on the buffer in
// place). The buffer stays the connection's until it closes.
//
//   ConsoleBuffer buf;
//   if (buf.open(fd, error)) {
//     std::memcpy(buf.data(), blocks, n * 4096);
//     buf.io(fd, true, target, lun, lba, n, &answer);   // answer as for kLunIoReq, without data
//   }
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/control_wire.h"

namespace vorla::sim {

class ConsoleBuffer {
 public:
  ConsoleBuffer() = default;
  ~ConsoleBuffer() { unmap(); }
  ConsoleBuffer(const ConsoleBuffer&) = delete;
  ConsoleBuffer& operator=(const ConsoleBuffer&) = delete;

  // Asks the machine on connection fd for a buffer and maps it. False with a message when it lent none
  // (the requester then sends its data along with kLunIoReq) or the mapping failed.
  bool open(int fd, std::string& error) {
    unmap();
    namespace wire = platform::wire;
    wire::Writer w(wire::kLunBufReq);
    uint8_t type = 0;
    std::vector<uint8_t> body;
    if (!wire::write_frame(fd, w.frame()) || !wire::read_frame(fd, type, body) || type != wire::kLunBufResp) {
      error = "the machine did not answer the buffer request";
      return false;
    }
    wire::Reader rd(body.data(), body.size());
    const nlohmann::json a = nlohmann::json::parse(rd.text(), nullptr, false);
    if (a.is_discarded() || !a.value("ok", false)) {
      error = a.is_discarded() ? "unreadable answer" : a.value("error", "no buffer");
      return false;
    }
    const std::string path = a.value("path", "");
    const uint64_t offset = a.value("offset", uint64_t{0});
    const size_t bytes = a.value("bytes", size_t{0});
    const int mfd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    void* p = mfd >= 0 && bytes != 0 ? ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, mfd,
                                              static_cast<off_t>(offset))
                                     : MAP_FAILED;
    if (mfd >= 0) ::close(mfd);
    if (p == MAP_FAILED) {
      error = "cannot map the request buffer in " + path;
      return false;
    }
    data_ = static_cast<uint8_t*>(p);
    bytes_ = bytes;
    return true;
  }

  uint8_t* data() const { return data_; }
  size_t bytes() const { return bytes_; }

  // Waits until fd has something to read (or is closed). A reader asleep in recv() on a Unix socket is
  // also woken when the other end takes in what this end sent (the room freed to write), an empty wake-up
  // per request; poll() for input sleeps through those.
  static bool wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
      const int n = ::poll(&p, 1, -1);
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
  }

  // One block read or write of count blocks on the buffer (a write's from its start, a read's left there).
  // False when the connection failed; else the machine's answer ("ok", "bytes" or "error", ...) in *answer.
  bool io(int fd, bool write, uint32_t target, uint32_t lun, uint64_t lba, uint32_t count, nlohmann::json* answer) {
    namespace wire = platform::wire;
    wire::Writer w(wire::kLunIoBufReq);
    w.u8(write ? 1 : 0).u32(target).u32(lun).u64(lba).u32(count);
    uint8_t type = 0;
    if (!wire::write_frame(fd, w.frame()) || !wait_readable(fd) || !wire::read_frame(fd, type, body_) ||
        type != wire::kLunIoResp) {
      return false;
    }
    wire::Reader rd(body_.data(), body_.size());
    *answer = nlohmann::json::parse(rd.text(), nullptr, false);
    return !answer->is_discarded();
  }

 private:
  void unmap() {
    if (data_ != nullptr) ::munmap(data_, bytes_);
    data_ = nullptr;
    bytes_ = 0;
  }

  uint8_t* data_ = nullptr;
  size_t bytes_ = 0;
  std::vector<uint8_t> body_;  // the last answer's frame
};

}  // namespace vorla::sim
