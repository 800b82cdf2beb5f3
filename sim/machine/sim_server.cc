// The machine's socket server.
#include "sim/machine/sim_server.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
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
  platform::MutexLock lock(mu_);
  for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
  // A connection waiting for a block request ends only when the request does.
  m_->abandon_lun_io();
  cv_.wait(lock.native(), [&] {
    mu_.assert_held();
    return active_ == 0;
  });
  ::unlink(path_.c_str());
}

void SimServer::accept_loop() {
  while (running_.load()) {
    pollfd p{listen_fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, 200);
    if (rc <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    platform::MutexLock lock(mu_);
    if (!running_.load()) {
      ::close(fd);
      break;
    }
    conns_.insert(fd);
    ++active_;
    std::thread([this, fd] {
      pthread_setname_np(pthread_self(), "console");
      serve(fd);
      platform::MutexLock l(mu_);
      conns_.erase(fd);
      ::close(fd);
      --active_;
      cv_.notify_all();
    }).detach();
  }
}

// One connection: what it holds of the machine until it closes, and its answer to each message type.
class SimServer::Connection {
 public:
  Connection(SimServer& server, int fd) : server_(server), m_(*server.m_), fd_(fd), peer_(peer_process(fd)) {}
  ~Connection() {
    while (claims_-- > 0) m_.release_control(peer_);
    m_.return_lun_buffer(lent_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Answers requests until the connection ends.
  void serve();

 private:
  // Each answer is false when the connection ends (the client went away, or the connection became another).
  using Answer = bool (Connection::*)(wire::Reader& rd);
  struct Message {
    uint8_t type;
    Answer answer;
  };
  static const Message kMessages[];

  bool list(wire::Reader&) {
    wire::Writer w(wire::kListResp);
    auto list = m_.control_interfaces();
    w.u32(static_cast<uint32_t>(list.size()));
    for (const auto& i : list) w.u8(i.active ? 1 : 0).text(i.path);
    return wire::write_frame(fd_, w.frame());
  }

  // Opens a control device: it holds the machine's control device for the process at the other end until
  // the connection closes.
  bool open(wire::Reader& rd) {
    std::string path = rd.text();
    if (!rd.ok() || !rd.at_end()) return send_error(fd_, "bad open request");
    uint32_t err = m_.open_control(path);
    if (err == 0) err = m_.claim_control(peer_, kOwnerReleaseWait);
    if (err == 0) ++claims_;
    wire::Writer w(wire::kOpenResp);
    w.u32(err);
    return wire::write_frame(fd_, w.frame());
  }

  bool ioctl(wire::Reader& rd) {
    std::string path = rd.text();
    uint32_t code = rd.u32(), out_cap = rd.u32(), in_len = 0;
    const uint8_t* in = rd.bytes(in_len);
    if (!rd.ok() || !rd.at_end() || out_cap > wire::kMaxTransfer) return send_error(fd_, "bad control request");
    platform::ControlReply r;
    std::vector<uint8_t> out(out_cap, 0);
    uint32_t open_err = m_.open_control(path);
    if (open_err == 0 && !m_.control_allowed(peer_)) open_err = platform::kErrBusy;
    if (open_err) {
      r.error = open_err == platform::kErrFileNotFound ? platform::kErrDeviceNotConnected : open_err;
    } else {
      std::vector<uint8_t> input(in, in + in_len);  // the machine may keep reading while it writes out
      r = m_.control(code, input.data(), in_len, out_cap ? out.data() : nullptr, out_cap);
    }
    wire::Writer w(wire::kIoctlResp);
    w.u32(r.error).u8(r.pending ? 1 : 0).bytes(out.data(), std::min(r.bytes_returned, out_cap));
    return wire::write_frame(fd_, w.frame());  // false: the client went away, the answer is dropped
  }

  // The connection becomes a subscription to the machine's notifications, until the subscriber closes it.
  bool subscribe(wire::Reader&) {
    server_.serve_subscription(fd_);
    return false;
  }

  bool ctl(wire::Reader& rd) {
    std::string text = rd.text();
    auto req = nlohmann::json::parse(text, nullptr, false);
    nlohmann::json resp =
        req.is_discarded() ? nlohmann::json{{"ok", false}, {"error", "malformed JSON"}} : m_.handle_ctl(req);
    wire::Writer w(wire::kCtlResp);
    w.text(resp.dump());
    return wire::write_frame(fd_, w.frame());
  }

  // The head of a block request: its direction, logical unit and blocks.
  struct LunRequest {
    bool write;
    uint32_t target, lun;
    uint64_t lba;
    uint32_t count;
  };
  static LunRequest lun_request(wire::Reader& rd) {
    LunRequest q;
    q.write = rd.u8() != 0;
    q.target = rd.u32();
    q.lun = rd.u32();
    q.lba = rd.u64();
    q.count = rd.u32();
    return q;
  }

  bool lun_io(wire::Reader& rd) {
    const LunRequest q = lun_request(rd);
    uint32_t len = 0;
    const uint8_t* data = rd.bytes(len);
    if (!rd.ok() || !rd.at_end()) return send_error(fd_, "bad block request");
    nlohmann::json answer = m_.lun_io(q.write, q.target, q.lun, q.lba, q.count, data, len, read_data_);
    // The data follows the answer on the wire as it is, and only a read that succeeded has any.
    const uint32_t n = !q.write && answer.value("ok", false) ? static_cast<uint32_t>(read_data_.size()) : 0;
    wire::Writer w(wire::kLunIoResp);
    w.text(answer.dump()).u32(n);
    return wire::write_frame(fd_, w.frame_before(n), read_data_.data(), n);
  }

  bool lun_buffer(wire::Reader& rd) {
    if (!rd.at_end()) return send_error(fd_, "bad buffer request");
    if (lent_ != nullptr) {  // one per connection: the same again
      m_.return_lun_buffer(lent_);
      lent_ = nullptr;
    }
    nlohmann::json answer = m_.lend_lun_buffer(&lent_);
    wire::Writer w(wire::kLunBufResp);
    w.text(answer.dump());
    return wire::write_frame(fd_, w.frame());
  }

  bool lun_io_in_buffer(wire::Reader& rd) {
    const LunRequest q = lun_request(rd);
    if (!rd.ok() || !rd.at_end()) return send_error(fd_, "bad block request");
    nlohmann::json answer = m_.lun_io_in_place(q.write, q.target, q.lun, q.lba, q.count, &lent_);
    wire::Writer w(wire::kLunIoResp);
    w.text(answer.dump()).u32(0);
    return wire::write_frame(fd_, w.frame());
  }

  SimServer& server_;
  Machine& m_;
  const int fd_;
  const int64_t peer_;
  uint8_t* lent_ = nullptr;         // the request buffer the machine lent this connection (kLunBufReq)
  int claims_ = 0;                  // control devices opened on this connection
  std::vector<uint8_t> read_data_;  // a block read's data, kept from one request to the next
};

const SimServer::Connection::Message SimServer::Connection::kMessages[] = {
    {wire::kListReq, &Connection::list},
    {wire::kOpenReq, &Connection::open},
    {wire::kIoctlReq, &Connection::ioctl},
    {wire::kSubscribe, &Connection::subscribe},
    {wire::kCtlReq, &Connection::ctl},
    {wire::kLunIoReq, &Connection::lun_io},
    {wire::kLunBufReq, &Connection::lun_buffer},
    {wire::kLunIoBufReq, &Connection::lun_io_in_buffer},
};

void SimServer::Connection::serve() {
  uint8_t type = 0;
  std::vector<uint8_t> body;
  // Waits for the next request with poll(): a thread asleep in recv() would also be woken each time the
  // requester takes in an answer (the room it frees to write), for nothing.
  while (ConsoleBuffer::wait_readable(fd_) && wire::read_frame(fd_, type, body)) {
    wire::Reader rd(body.data(), body.size());
    const auto* t = std::find_if(std::begin(kMessages), std::end(kMessages),
                                 [type](const Message& e) { return e.type == type; });
    const bool go_on = t == std::end(kMessages) ? send_error(fd_, "unknown message type " + std::to_string(type))
                                                : (this->*t->answer)(rd);
    if (!go_on) return;
  }
}

void SimServer::serve(int fd) {
  wire::size_for_transfers(fd);
  Connection(*this, fd).serve();
}

bool SimServer::serve_subscription(int fd) {
  auto wmu = std::make_shared<platform::Mutex>();
  uint64_t id = m_->subscribe([fd, wmu](const platform::DeviceNotification& n) {
    wire::Writer w(wire::kNotify);
    wire::put_notification(w, n);
    platform::MutexLock lock(*wmu);
    (void)wire::write_frame(fd, w.frame());  // a subscriber gone ends the read loop below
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
