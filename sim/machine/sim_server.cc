// The machine's socket server.
#include "sim/machine/sim_server.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "platform/control_wire.h"
#include "sim/common/console_buffer.h"
#include "sim/machine/machine.h"

namespace vorla::sim {

namespace wire = platform::wire;

namespace {

std::shared_ptr<spdlog::logger> log() {
  auto l = spdlog::get("vorla_sim");
  return l ? l : spdlog::default_logger();
}

bool send_error(int fd, const std::string& msg) {
  log()->warn("simd: malformed request: {}", msg);
  wire::Writer w(wire::kError);
  w.text(msg);
  return wire::write_frame(fd, w.frame());
}

// The process at the other end of a connection (0 when the system does not say).
int64_t peer_process(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 ? cred.pid : 0;
}

// How long a claim of the control device waits for an owner that is going away: a process that ended
// has its connections closed by the system, and the machine sees that a moment later.
constexpr std::chrono::milliseconds kOwnerReleaseWait{3000};

}  // namespace

SimServer::SimServer(std::shared_ptr<Machine> machine, std::string socket_path)
    : m_(std::move(machine)), path_(std::move(socket_path)) {}

SimServer::~SimServer() { stop(); }

bool SimServer::start(std::string& error) {
  sockaddr_un addr{};
  if (path_.size() >= sizeof(addr.sun_path)) {
    error = "socket path too long: " + path_;
    return false;
  }
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  ::unlink(path_.c_str());
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listen_fd_, 64) != 0) {
    error = "cannot listen on " + path_ + ": " + std::strerror(errno);
    ::close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  running_ = true;
  accept_thread_ = std::thread([this] { accept_loop(); });
  return true;
}

void SimServer::stop() {
  if (!running_.exchange(false)) return;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (accept_thread_.joinable()) accept_thread_.join();
  ::close(listen_fd_);
  listen_fd_ = -1;
  std::unique_lock<std::mutex> lock(mu_);
  for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
  // A connection waiting for a block request ends only when the request does.
  m_->abandon_lun_io();
  cv_.wait(lock, [&] { return active_ == 0; });
  ::unlink(path_.c_str());
}

void SimServer::accept_loop() {
  while (running_.load()) {
    pollfd p{listen_fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, 200);
    if (rc <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    if (!running_.load()) {
      ::close(fd);
      break;
    }
    conns_.insert(fd);
    ++active_;
    std::thread([this, fd] {
      pthread_setname_np(pthread_self(), "console");
      serve(fd);
      std::lock_guard<std::mutex> l(mu_);
      conns_.erase(fd);
      ::close(fd);
      --active_;
      cv_.notify_all();
    }).detach();
  }
}

void SimServer::serve(int fd) {
  wire::size_for_transfers(fd);
  uint8_t type = 0;
  std::vector<uint8_t> body;
  std::vector<uint8_t> read_data;  // a block read's data, kept from one request to the next
  // The request buffer the machine lent this connection (kLunBufReq), until it closes.
  struct Lent {
    Machine* m;
    uint8_t* buf = nullptr;
    ~Lent() { m->return_lun_buffer(buf); }
  } lent{m_.get()};
  // The control devices opened on this connection: each holds the machine's control device for the
  // process at the other end until the connection closes.
  const int64_t peer = peer_process(fd);
  struct Claims {
    Machine* m;
    int64_t peer;
    int n = 0;
    ~Claims() {
      while (n-- > 0) m->release_control(peer);
    }
  } claims{m_.get(), peer};
  // Waits for the next request with poll(): a thread asleep in recv() would also be woken each time the
  // requester takes in an answer (the room it frees to write), for nothing.
  while (ConsoleBuffer::wait_readable(fd) && wire::read_frame(fd, type, body)) {
    wire::Reader rd(body.data(), body.size());
    switch (type) {
      case wire::kListReq: {
        wire::Writer w(wire::kListResp);
        auto list = m_->control_interfaces();
        w.u32(static_cast<uint32_t>(list.size()));
        for (const auto& i : list) w.u8(i.active ? 1 : 0).text(i.path);
        if (!wire::write_frame(fd, w.frame())) return;
        break;
      }
      case wire::kOpenReq: {
        std::string path = rd.text();
        if (!rd.ok() || !rd.at_end()) {
          if (!send_error(fd, "bad open request")) return;
          break;
        }
        uint32_t err = m_->open_control(path);
        if (err == 0) err = m_->claim_control(peer, kOwnerReleaseWait);
        if (err == 0) ++claims.n;
        wire::Writer w(wire::kOpenResp);
        w.u32(err);
        if (!wire::write_frame(fd, w.frame())) return;
        break;
      }
      case wire::kIoctlReq: {
        std::string path = rd.text();
        uint32_t code = rd.u32(), out_cap = rd.u32(), in_len = 0;
        const uint8_t* in = rd.bytes(in_len);
        if (!rd.ok() || !rd.at_end() || out_cap > wire::kMaxTransfer) {
          if (!send_error(fd, "bad control request")) return;
          break;
        }
        platform::ControlReply r;
        std::vector<uint8_t> out(out_cap, 0);
        uint32_t open_err = m_->open_control(path);
        if (open_err == 0 && !m_->control_allowed(peer)) open_err = platform::kErrBusy;
        if (open_err) {
          r.error = open_err == platform::kErrFileNotFound ? platform::kErrDeviceNotConnected : open_err;
        } else {
          std::vector<uint8_t> input(in, in + in_len);  // the machine may keep reading while it writes out
          r = m_->control(code, input.data(), in_len, out_cap ? out.data() : nullptr, out_cap);
        }
        wire::Writer w(wire::kIoctlResp);
        w.u32(r.error).u8(r.pending ? 1 : 0).bytes(out.data(), std::min(r.bytes_returned, out_cap));
        if (!wire::write_frame(fd, w.frame())) return;  // the client went away: drop the answer
        break;
      }
      case wire::kSubscribe:
        serve_subscription(fd);
        return;
      case wire::kCtlReq: {
        std::string text = rd.text();
        auto req = nlohmann::json::parse(text, nullptr, false);
        nlohmann::json resp = req.is_discarded() ? nlohmann::json{{"ok", false}, {"error", "malformed JSON"}}
                                                 : m_->handle_ctl(req);
        wire::Writer w(wire::kCtlResp);
        w.text(resp.dump());
        if (!wire::write_frame(fd, w.frame())) return;
        break;
      }
      case wire::kLunIoReq: {
        const bool write = rd.u8() != 0;
        const uint32_t target = rd.u32(), lun = rd.u32();
        const uint64_t lba = rd.u64();
        const uint32_t count = rd.u32();
        uint32_t len = 0;
        const uint8_t* data = rd.bytes(len);
        if (!rd.ok() || !rd.at_end()) {
          if (!send_error(fd, "bad block request")) return;
          break;
        }
        nlohmann::json answer = m_->lun_io(write, target, lun, lba, count, data, len, read_data);
        // The data follows the answer on the wire as it is, and only a read that succeeded has any.
        const uint32_t n = !write && answer.value("ok", false) ? static_cast<uint32_t>(read_data.size()) : 0;
        wire::Writer w(wire::kLunIoResp);
        w.text(answer.dump()).u32(n);
        if (!wire::write_frame(fd, w.frame_before(n), read_data.data(), n)) return;
        break;
      }
      case wire::kLunBufReq: {
        if (!rd.at_end()) {
          if (!send_error(fd, "bad buffer request")) return;
          break;
        }
        if (lent.buf != nullptr) {  // one per connection: the same again
          m_->return_lun_buffer(lent.buf);
          lent.buf = nullptr;
        }
        nlohmann::json answer = m_->lend_lun_buffer(&lent.buf);
        wire::Writer w(wire::kLunBufResp);
        w.text(answer.dump());
        if (!wire::write_frame(fd, w.frame())) return;
        break;
      }
      case wire::kLunIoBufReq: {
        const bool write = rd.u8() != 0;
        const uint32_t target = rd.u32(), lun = rd.u32();
        const uint64_t lba = rd.u64();
        const uint32_t count = rd.u32();
        if (!rd.ok() || !rd.at_end()) {
          if (!send_error(fd, "bad block request")) return;
          break;
        }
        nlohmann::json answer = m_->lun_io_in_place(write, target, lun, lba, count, &lent.buf);
        wire::Writer w(wire::kLunIoResp);
        w.text(answer.dump()).u32(0);
        if (!wire::write_frame(fd, w.frame())) return;
        break;
      }
      default:
        if (!send_error(fd, "unknown message type " + std::to_string(type))) return;
        break;
    }
  }
}

bool SimServer::serve_subscription(int fd) {
  auto wmu = std::make_shared<std::mutex>();
  uint64_t id = m_->subscribe([fd, wmu](const platform::DeviceNotification& n) {
    wire::Writer w(wire::kNotify);
    wire::put_notification(w, n);
    std::lock_guard<std::mutex> lock(*wmu);
    wire::write_frame(fd, w.frame());
  });
  // The subscriber only listens; wait for it to close its end.
  uint8_t type;
  std::vector<uint8_t> body;
  while (running_.load() && wire::read_frame(fd, type, body)) {
  }
  m_->unsubscribe(id);
  return true;
}

}  // namespace vorla::sim
