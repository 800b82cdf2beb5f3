// The simulated machine's console socket as the fault soak uses it: block I/O on a unit and console
// commands, one connection per thread.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/control_wire.h"

namespace vorla::soak {

using nlohmann::json;
namespace wire = vorla::platform::wire;

class Console {
 public:
  explicit Console(std::string path) : path_(std::move(path)) {}
  ~Console() { drop(); }
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // A block read (data null) or write. 0 when it succeeded; 1 when the machine answered with a failure
  // (err); -1 when there was no answer (the machine gone, or nothing within the time limit).
  int io(bool write, uint64_t lba, uint32_t count, const std::vector<uint8_t>* data, std::vector<uint8_t>* out,
         std::string& err) {
    wire::Writer w(wire::kLunIoReq);
    w.u8(write ? 1 : 0).u32(0).u32(0).u64(lba).u32(write ? 0 : count);
    w.bytes(data ? data->data() : nullptr, data ? static_cast<uint32_t>(data->size()) : 0);
    std::vector<uint8_t> body;
    if (!exchange(w, wire::kLunIoResp, body)) {
      err = "no answer from the machine";
      return -1;
    }
    wire::Reader rd(body.data(), body.size());
    json r = json::parse(rd.text(), nullptr, false);
    uint32_t n = 0;
    const uint8_t* p = rd.bytes(n);
    if (r.is_discarded() || !r.is_object()) {
      err = "unreadable answer";
      return -1;
    }
    if (!r.value("ok", false)) {
      err = r.value("error", std::string("failed"));
      return 1;
    }
    if (out) out->assign(p, p + n);
    return 0;
  }
  // A console command; a discarded value when there was no answer.
  json ctl(const json& req) {
    wire::Writer w(wire::kCtlReq);
    w.text(req.dump());
    std::vector<uint8_t> body;
    if (!exchange(w, wire::kCtlResp, body)) return json::value_t::discarded;
    wire::Reader rd(body.data(), body.size());
    return json::parse(rd.text(), nullptr, false);
  }

 private:
  bool exchange(wire::Writer& w, uint8_t want, std::vector<uint8_t>& body) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0 && !connect()) return false;
      uint8_t type = 0;
      if (wire::write_frame(fd_, w.frame()) && wire::read_frame(fd_, type, body)) return type == want;
      const bool timed_out = errno == EAGAIN || errno == EWOULDBLOCK;
      drop();
      if (timed_out) return false;
    }
    return false;
  }
  bool connect() {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    // The port gives a request 30 s before it counts it lost; an answer later than this is a hang.
    timeval tv{75, 0};
    if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      drop();
      return false;
    }
    return true;
  }
  void drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::string path_;
  int fd_ = -1;
};

}  // namespace vorla::soak
