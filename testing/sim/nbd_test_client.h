// A raw client of the block exports for tests: it can say anything the protocol allows, and many things it
// does not. Blocking calls, with a 10 s limit on every wait for the server.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vorla::sim::nbd_test {

inline void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
inline void put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
inline void put64(std::vector<uint8_t>& b, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
inline uint64_t get(const std::vector<uint8_t>& b, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | b.at(at + i);
  return v;
}

inline constexpr uint64_t kOptMagic = 0x49484156454f5054ull;

// A raw client on the export's socket.
class Client {
 public:
  explicit Client(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  bool send(const std::vector<uint8_t>& b) {
    return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
  }
  // n bytes, or fewer when the server closed the connection.
  std::vector<uint8_t> recv(size_t n) {
    std::vector<uint8_t> b(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd_, b.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    b.resize(got);
    return b;
  }
  bool closed_by_server() { return recv(1).empty(); }
  // The server's greeting, and the client's flags.
  bool greet(uint32_t client_flags = 3) {
    auto g = recv(18);
    if (g.size() != 18 || get(g, 0, 8) != 0x4e42444d41474943ull || get(g, 8, 8) != kOptMagic) return false;
    std::vector<uint8_t> b;
    put32(b, client_flags);
    return send(b);
  }
  void option(uint32_t opt, const std::vector<uint8_t>& data, uint64_t magic = kOptMagic) {
    std::vector<uint8_t> b;
    put64(b, magic);
    put32(b, opt);
    put32(b, static_cast<uint32_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    send(b);
  }
  struct Reply {
    uint32_t type = 0;
    std::vector<uint8_t> data;
    bool ok = false;
  };
  Reply option_reply() {
    Reply r;
    auto h = recv(20);
    if (h.size() != 20 || get(h, 0, 8) != 0x0003e889045565a9ull) return r;
    r.type = static_cast<uint32_t>(get(h, 12, 4));
    r.data = recv(get(h, 16, 4));
    r.ok = true;
    return r;
  }
  static std::vector<uint8_t> info_data(const std::string& name, std::vector<uint16_t> infos = {}) {
    std::vector<uint8_t> b;
    put32(b, static_cast<uint32_t>(name.size()));
    b.insert(b.end(), name.begin(), name.end());
    put16(b, static_cast<uint16_t>(infos.size()));
    for (uint16_t i : infos) put16(b, i);
    return b;
  }
  // Greeting and GO on the default export: true once in transmission.
  bool go() {
    if (!greet()) return false;
    option(7, info_data(""));
    for (;;) {
      Reply r = option_reply();
      if (!r.ok || r.type != 3) return r.ok && r.type == 1;
    }
  }
  void request(uint16_t type, uint64_t offset, uint32_t len, uint64_t cookie, uint16_t flags = 0,
               const std::vector<uint8_t>& payload = {}, uint32_t magic = 0x25609513u) {
    std::vector<uint8_t> b;
    put32(b, magic);
    put16(b, flags);
    put16(b, type);
    put64(b, cookie);
    put64(b, offset);
    put32(b, len);
    b.insert(b.end(), payload.begin(), payload.end());
    send(b);
  }
  // A simple reply: its error (-1 when none came) and cookie; a read's data follows when error is 0.
  int reply(uint64_t* cookie = nullptr) {
    auto h = recv(16);
    if (h.size() != 16 || get(h, 0, 4) != 0x67446698u) return -1;
    if (cookie) *cookie = get(h, 8, 8);
    return static_cast<int>(get(h, 4, 4));
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace vorla::sim::nbd_test
