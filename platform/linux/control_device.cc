// Linux implementation of the control device: the socket back end that talks to vorla_simd, the
// process-wide back-end selection, and the in-process half of IOCTL_MAP_RANGE / IOCTL_UNMAP_RANGE.
#include "platform/control_device.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/control_wire.h"
#include "platform/mutex.h"
#include "platform/phys_mem.h"

namespace vorla::platform {

namespace wire {

// Carries control requests over a Unix stream socket as frames of a 4-byte length, a type byte and
// a body, and turns the answers into replies. Ordinary requests borrow a connection from a shared
// pool, while an open device and a subscription each keep one of their own. The process-wide
// functions at the end use an installed back end if there is one, otherwise a socket back end they
// create on demand. Devices opened through them are wrapped, so that once the back end accepts a
// range request, the memory is mapped or unmapped in this process.
bool write_frame(int fd, const std::vector<uint8_t>& frame) { return write_frame(fd, frame, nullptr, 0); }

bool write_frame(int fd, const std::vector<uint8_t>& head, const void* tail, uint32_t tail_len) {
  const auto* t = static_cast<const uint8_t*>(tail);
  const size_t total = head.size() + tail_len;
  // The offset runs over head and tail as one stream, because a send may stop anywhere. With a
  // 10-byte head and a 100-byte tail, a first send of 30 bytes leaves the head out of the next
  // round and resumes 20 bytes into the tail, with 80 to go.
  for (size_t off = 0; off < total;) {
    iovec iov[2];
    int parts = 0;
    if (off < head.size()) iov[parts++] = {const_cast<uint8_t*>(head.data()) + off, head.size() - off};
    const size_t in_tail = off > head.size() ? off - head.size() : 0;
    if (in_tail < tail_len) iov[parts++] = {const_cast<uint8_t*>(t) + in_tail, tail_len - in_tail};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(parts);
    // Without MSG_NOSIGNAL, writing to a connection the other end has closed would raise SIGPIPE,
    // which by default ends the process; here it becomes a false return.
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Asks for 4 MiB in each direction. The results are ignored, since a socket with smaller buffers
// still works, in more and shorter steps.
void size_for_transfers(int fd) {
  const int bytes = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

// A connection closed before n bytes arrived counts as failure, even if some were read.
static bool read_all(int fd, void* p, size_t n) {
  auto* b = static_cast<uint8_t*>(p);
  size_t off = 0;
  while (off < n) {
    ssize_t k = ::recv(fd, b + off, n - off, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    off += static_cast<size_t>(k);
  }
  return true;
}

// The length counts the type byte, so 1 means an empty body and 6 a body of 5 bytes. After false
// the stream may stand in the middle of a frame, so the connection cannot be used for another one.
bool read_frame(int fd, uint8_t& type, std::vector<uint8_t>& body) {
  // The length and the type, in one read when both are there; a length past the limit is refused before
  // anything else is read.
  uint8_t head[5];
  size_t got = 0;
  // Four bytes are enough to judge the length. The read never asks for more than the five header
  // bytes, so nothing of the body or a following frame is swallowed.
  while (got < 4) {
    ssize_t k = ::recv(fd, head + got, sizeof head - got, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    got += static_cast<size_t>(k);
  }
  uint32_t len = 0;
  std::memcpy(&len, head, 4);
  if (len == 0 || len > kMaxFrame) return false;
  if (got < sizeof head && !read_all(fd, head + got, sizeof head - got)) return false;
  type = head[4];
  body.resize(len - 1);
  return body.empty() || read_all(fd, body.data(), body.size());
}

}  // namespace wire

namespace {

int connect_unix(const std::string& path) {
  sockaddr_un addr{};
  // Equal size is refused too, because the terminating zero must also fit.
  if (path.size() >= sizeof(addr.sun_path)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A small pool of connections so that concurrent requests each have one of their own.
class ConnPool {
 public:
  explicit ConnPool(std::string path) : path_(std::move(path)) {}
  ~ConnPool() {
    for (int fd : idle_) ::close(fd);
  }
  // One request and its answer. False when the machine cannot be reached or the connection broke.
  bool call(const std::vector<uint8_t>& frame, uint8_t& type, std::vector<uint8_t>& body) {
    int fd = take();
    if (fd < 0) return false;
    // A connection that failed midway is closed, not pooled: leftover bytes of this answer would
    // be taken for the answer to the next request.
    if (!wire::write_frame(fd, frame) || !wire::read_frame(fd, type, body)) {
      ::close(fd);
      return false;
    }
    give(fd);
    return true;
  }
  const std::string& path() const { return path_; }

 private:
  int take() {
    {
      MutexLock lock(mu_);
      if (!idle_.empty()) {
        int fd = idle_.back();
        idle_.pop_back();
        return fd;
      }
    }
    // Connecting happens after the lock is released, so a slow connect does not hold up threads
    // that could take or return an idle connection.
    return connect_unix(path_);
  }
  void give(int fd) {
    MutexLock lock(mu_);
    // The limit is on idle connections only; any number may be in use at once, and those returned
    // beyond 16 are closed.
    if (idle_.size() < 16) {
      idle_.push_back(fd);
    } else {
      ::close(fd);
    }
  }
  std::string path_;
  Mutex mu_;
  std::vector<int> idle_ GUARDED_BY(mu_);
};

// Requests travel over the pool, not over the held connection, so each one names the device path
// again.
class SocketDevice : public ControlDevice {
 public:
  // hold: the connection the open came on, which holds the machine's control device until it closes.
  SocketDevice(std::shared_ptr<ConnPool> pool, std::string path, int hold)
      : pool_(std::move(pool)), path_(std::move(path)), hold_(hold) {}
  ~SocketDevice() override { ::close(hold_); }
  SocketDevice(const SocketDevice&) = delete;
  SocketDevice& operator=(const SocketDevice&) = delete;
  ControlReply send(uint32_t code, const void* in, uint32_t in_len, void* out, uint32_t out_len) override {
    ControlReply r;
    // A null buffer is accepted only with length zero.
    if (in_len > wire::kMaxTransfer || out_len > wire::kMaxTransfer || (in_len && !in) || (out_len && !out)) {
      r.error = kErrInvalidParameter;
      return r;
    }
    wire::Writer w(wire::kIoctlReq);
    w.text(path_).u32(code).u32(out_len).bytes(in, in_len);
    uint8_t type = 0;
    std::vector<uint8_t> body;
    if (!pool_->call(w.frame(), type, body) || type != wire::kIoctlResp) {
      r.error = kErrDeviceNotConnected;
      return r;
    }
    wire::Reader rd(body.data(), body.size());
    r.error = rd.u32();
    r.pending = rd.u8() != 0;
    uint32_t n = 0;
    const uint8_t* data = rd.bytes(n);
    // The count comes from the other end. An answer larger than the caller's buffer is refused
    // whole, before the copy, instead of being cut short.
    if (!rd.ok() || n > out_len) {
      r.error = kErrDeviceNotConnected;
      return r;
    }
    if (n) std::memcpy(out, data, n);
    r.bytes_returned = n;
    return r;
  }

 private:
  std::shared_ptr<ConnPool> pool_;
  std::string path_;
  int hold_;
};

class SocketBackend : public ControlBackend {
 public:
  explicit SocketBackend(const std::string& socket_path) : pool_(std::make_shared<ConnPool>(socket_path)) {}
  // The subscriptions are moved out under the lock and stopped without it. Stopping waits for the
  // handler threads, and a handler that is calling unsubscribe() needs the same lock.
  ~SocketBackend() override {
    std::map<uint64_t, Sub> subs;
    {
      MutexLock lock(mu_);
      subs.swap(subs_);
    }
    for (auto& [id, s] : subs) stop(s);
  }

  // An unreachable machine gives an empty list, the same result as one without interfaces.
  std::vector<ControlInterface> list_interfaces() override {
    std::vector<ControlInterface> out;
    wire::Writer w(wire::kListReq);
    uint8_t type = 0;
    std::vector<uint8_t> body;
    if (!pool_->call(w.frame(), type, body) || type != wire::kListResp) return out;
    wire::Reader rd(body.data(), body.size());
    uint32_t n = rd.u32();
    // The count is not relied on alone: reading past the end of the body clears ok(), which ends
    // the loop, and the incomplete entry is dropped.
    for (uint32_t i = 0; i < n && rd.ok(); ++i) {
      ControlInterface ci;
      ci.active = rd.u8() != 0;
      ci.path = rd.text();
      if (rd.ok()) out.push_back(std::move(ci));
    }
    return out;
  }

  std::shared_ptr<ControlDevice> open(const std::string& path, uint32_t& error) override {
    // On a connection of its own, kept while the device lives: the machine holds its control device for
    // this process until that connection closes, at the latest when the process ends.
    wire::Writer w(wire::kOpenReq);
    w.text(path);
    uint8_t type = 0;
    std::vector<uint8_t> body;
    const int fd = connect_unix(pool_->path());
    if (fd < 0 || !wire::write_frame(fd, w.frame()) || !wire::read_frame(fd, type, body) || type != wire::kOpenResp) {
      if (fd >= 0) ::close(fd);
      error = kErrFileNotFound;
      return nullptr;
    }
    wire::Reader rd(body.data(), body.size());
    error = rd.u32();
    // A body too short to hold the status must not pass as a successful open.
    if (!rd.ok()) error = kErrGenFailure;
    if (error != kErrSuccess) {
      ::close(fd);
      return nullptr;
    }
    return std::make_shared<SocketDevice>(pool_, path, fd);
  }

  // Returns 0 on failure; real ids start at 1. The handler runs on the subscription's own thread
  // and may be called before this function returns the id.
  uint64_t subscribe(NotificationHandler handler) override {
    int fd = connect_unix(pool_->path());
    if (fd < 0) return 0;
    wire::Writer w(wire::kSubscribe);
    if (!wire::write_frame(fd, w.frame())) {
      ::close(fd);
      return 0;
    }
    auto stop_flag = std::make_shared<std::atomic<bool>>(false);
    std::thread t([fd, handler = std::move(handler), stop_flag] {
      uint8_t type = 0;
      std::vector<uint8_t> body;
      while (!stop_flag->load() && wire::read_frame(fd, type, body)) {
        if (type != wire::kNotify) continue;
        wire::Reader rd(body.data(), body.size());
        DeviceNotification n;
        // The flag is looked at again because it may have been set while the read was blocked.
        if (wire::get_notification(rd, n) && !stop_flag->load()) handler(n);
      }
    });
    MutexLock lock(mu_);
    uint64_t id = ++next_id_;
    subs_.emplace(id, Sub{fd, std::move(t), stop_flag});
    return id;
  }

  // An unknown id is ignored. Once this returns the handler is no longer running, except when the
  // handler itself made the call.
  void unsubscribe(uint64_t id) override {
    Sub s;
    {
      MutexLock lock(mu_);
      auto it = subs_.find(id);
      if (it == subs_.end()) return;
      s = std::move(it->second);
      subs_.erase(it);
    }
    stop(s);
  }

 private:
  struct Sub {
    int fd = -1;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> stop;
  };
  // The order matters. The flag comes first so the thread leaves its loop, then shutdown wakes a
  // blocked read, and the descriptor is closed last, since its number could otherwise be reused
  // while the thread still reads from it.
  static void stop(Sub& s) {
    s.stop->store(true);
    ::shutdown(s.fd, SHUT_RDWR);
    if (s.thread.joinable()) {
      // A handler that unsubscribes itself cannot join its own thread. Detached, it returns to the
      // loop, finds the shared flag set and ends without touching the closed descriptor.
      if (s.thread.get_id() == std::this_thread::get_id()) {
        s.thread.detach();
      } else {
        s.thread.join();
      }
    }
    ::close(s.fd);
  }
  std::shared_ptr<ConnPool> pool_;
  Mutex mu_;
  uint64_t next_id_ GUARDED_BY(mu_) = 0;
  std::map<uint64_t, Sub> subs_ GUARDED_BY(mu_);
};

// Completes range mappings in this process around any back end's device.
class MappingDevice : public ControlDevice {
 public:
  explicit MappingDevice(std::shared_ptr<ControlDevice> inner) : inner_(std::move(inner)) {}
  ControlReply send(uint32_t code, const void* in, uint32_t in_len, void* out, uint32_t out_len) override {
    if (code != kCodeMapRange && code != kCodeUnmapRange) return inner_->send(code, in, in_len, out, out_len);
    // Copied before the request is sent, so the words survive if the caller uses one buffer for
    // input and output.
    uint64_t req[3] = {0, 0, 0};
    if (in && in_len >= sizeof(req)) std::memcpy(req, in, sizeof(req));
    ControlReply r = inner_->send(code, in, in_len, out, out_len);
    // The back end decides first; if it refuses, nothing changes in this process.
    if (r.error != kErrSuccess) return r;
    auto pm = phys_mem();
    if (code == kCodeMapRange) {
      void* p = pm ? pm->map(req[0], req[2]) : nullptr;
      if (!p) {
        r.error = kErrNoSystemResources;
        r.bytes_returned = 0;
        return r;
      }
      uint64_t addr = reinterpret_cast<uint64_t>(p);
      std::memcpy(static_cast<uint8_t*>(out) + 8, &addr, 8);
      return r;
    }
    // The address to unmap is the second word, bytes 8 to 15, the same place where a map answer
    // stores it.
    if (!pm || !pm->unmap(reinterpret_cast<void*>(req[1]))) r.error = kErrInvalidParameter;
    return r;
  }

 private:
  std::shared_ptr<ControlDevice> inner_;
};

Mutex g_mu;
std::shared_ptr<ControlBackend> g_installed GUARDED_BY(g_mu);
std::shared_ptr<ControlBackend> g_socket GUARDED_BY(g_mu);
std::string g_socket_path GUARDED_BY(g_mu);  // the socket g_socket talks to

}  // namespace

std::shared_ptr<ControlBackend> make_socket_control_backend(const std::string& socket_path) {
  return std::make_shared<SocketBackend>(socket_path);
}

// Callers share ownership, so a back end replaced later lives on until its last user lets go.
std::shared_ptr<ControlBackend> control_backend() {
  MutexLock lock(g_mu);
  if (g_installed) return g_installed;
  // The state folder may change between uses (tests); follow it.
  std::string path = sim_dir() + "/control.sock";
  if (!g_socket || g_socket_path != path) {
    g_socket = make_socket_control_backend(path);
    g_socket_path = path;
  }
  return g_socket;
}

// Passing null returns to the socket back end.
void set_control_backend(std::shared_ptr<ControlBackend> backend) {
  MutexLock lock(g_mu);
  g_installed = std::move(backend);
}

std::vector<ControlInterface> list_control_interfaces() { return control_backend()->list_interfaces(); }

std::shared_ptr<ControlDevice> open_control_device(const std::string& path, uint32_t& error) {
  auto dev = control_backend()->open(path, error);
  if (!dev) return nullptr;
  return std::make_shared<MappingDevice>(std::move(dev));
}

uint64_t subscribe_notifications(NotificationHandler handler) {
  return control_backend()->subscribe(std::move(handler));
}

// Socket back ends each count their own ids from 1, so the back end that issued the id must still
// be the current one.
void unsubscribe_notifications(uint64_t id) { control_backend()->unsubscribe(id); }

}  // namespace vorla::platform
