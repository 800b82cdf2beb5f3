// The machine's block exports (see nbd_server.h).
#include "sim/nbd/nbd_server.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "platform/mutex.h"

namespace vorla::sim {

namespace {

// Looked up at each call, so a logger registered later is picked up; until then messages go to the
// default one.
std::shared_ptr<spdlog::logger> log() {
  auto l = spdlog::get("vorla_sim");
  return l ? l : spdlog::default_logger();
}

// The protocol's numbers.
constexpr uint64_t kNbdMagic = 0x4e42444d41474943ull;    // "NBDMAGIC"
constexpr uint64_t kOptMagic = 0x49484156454f5054ull;    // "IHAVEOPT"
constexpr uint64_t kOptReplyMagic = 0x0003e889045565a9ull;
constexpr uint32_t kRequestMagic = 0x25609513u;
constexpr uint32_t kSimpleReplyMagic = 0x67446698u;

constexpr uint16_t kFlagFixedNewstyle = 1, kFlagNoZeroes = 2;  // handshake flags (the client's alike)

enum : uint32_t {
  kOptExportName = 1, kOptAbort = 2, kOptList = 3, kOptInfo = 6, kOptGo = 7,
};
// The error replies have the top bit set, which tells them apart from the ordinary ones.
enum : uint32_t {
  kRepAck = 1, kRepServer = 2, kRepInfo = 3,
  kRepErrUnsup = 0x80000001u, kRepErrInvalid = 0x80000003u, kRepErrUnknown = 0x80000006u,
  kRepErrTooBig = 0x80000009u,
};
enum : uint16_t { kInfoExport = 0, kInfoName = 1, kInfoDescription = 2, kInfoBlockSize = 3 };
enum : uint16_t {
  kTfHasFlags = 1, kTfSendFlush = 4, kTfSendFua = 8, kTfSendTrim = 32, kTfCanMultiConn = 256,
};
enum : uint16_t { kCmdRead = 0, kCmdWrite = 1, kCmdDisc = 2, kCmdFlush = 3, kCmdTrim = 4 };
constexpr uint16_t kCmdFlagFua = 1;
// These go over the wire, so they are fixed here rather than taken from the host's errno values;
// nbd_error() maps to them.
enum : uint32_t { kEio = 5, kEinval = 22, kEnospc = 28 };

// Option data a client may send (a name is at most 4 KiB); larger data is refused as too big.
constexpr uint32_t kMaxOptionBytes = 64u << 10;
// A refused write's data is read and dropped up to this size (the protocol's usual largest request);
// past it the connection ends, as nothing else can find the next request.
constexpr uint64_t kMaxDrainBytes = 32u << 20;

// The protocol is big-endian: 0x1234 is appended as 0x12, 0x34, whatever the host's byte order.
void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
void put64(std::vector<uint8_t>& b, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint64_t get64(const uint8_t* p) { return uint64_t(get32(p)) << 32 | get32(p + 4); }

// Reads exactly n bytes. A signal can cut recv short even with MSG_WAITALL, hence the loop. An
// error or the end of the stream gives false, and buf may then be partly filled.
bool recv_all(int fd, void* buf, size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, MSG_WAITALL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Reads and drops n bytes so that the stream stands at the next message again. It goes in pieces
// of up to 64 KiB: 100000 bytes are read as 65536 and then 34464.
bool drain(int fd, uint64_t n) {
  uint8_t scratch[65536];
  while (n > 0) {
    const size_t k = n < sizeof scratch ? static_cast<size_t>(n) : sizeof scratch;
    if (!recv_all(fd, scratch, k)) return false;
    n -= k;
  }
  return true;
}

// Sends all the entries, resuming after a partial send, and changes the caller's array as it goes.
// With entries of 16 and 4096 bytes and 1000 sent, the first is passed over, left becomes 984, and
// the second goes on from there with 3112 bytes to go. MSG_NOSIGNAL turns a departed client into a
// false result; otherwise SIGPIPE could end the process. At least one byte must be there to send,
// as a result of 0 counts as failure.
bool send_all(int fd, iovec* iov, int count) {
  while (count > 0) {
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = static_cast<size_t>(count);
    ssize_t r = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    auto left = static_cast<size_t>(r);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

bool send_bytes(int fd, const std::vector<uint8_t>& b) {
  iovec v{const_cast<uint8_t*>(b.data()), b.size()};
  return send_all(fd, &v, 1);
}

// Header and data go out as one buffer: 20 bytes of magic, option, type and length, then the data.
// The option number is echoed so the client can match the reply.
bool send_option_reply(int fd, uint32_t opt, uint32_t type, const std::vector<uint8_t>& data = {}) {
  std::vector<uint8_t> b;
  put64(b, kOptReplyMagic);
  put32(b, opt);
  put32(b, type);
  put32(b, static_cast<uint32_t>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  return send_bytes(fd, b);
}

// Turns the disk's negative errno into a wire error. Whatever has no counterpart here, such as the
// -ENOENT of a removed export, is reported as an I/O error.
uint32_t nbd_error(int rc) {
  switch (rc) {
    case -EINVAL: return kEinval;
    case -ENOSPC: return kEnospc;
    default: return kEio;
  }
}

}  // namespace

// One export with its listening socket. The server's map, the accept thread and the connection
// threads share ownership, so after a removal it lives on until the last of them has let go.
struct NbdServer::Export {
  std::string name, path;
  NbdShape shape;
  std::shared_ptr<NbdDisk> disk;
  // Once accept_loop() has been started, that loop closes this descriptor, not the destructor.
  int listen_fd = -1;
  int wake_fd = -1;  // an eventfd that ends the accept loop (open while anything may still write it)
  // Set once, by close_export(), and not cleared. The accept loop, the handshake and run_job()
  // look at it to stop using the export.
  std::atomic<bool> gone{false};
  platform::Mutex mu;
  // A descriptor is closed under mu, in the same step that takes its connection out of this set.
  // So close_export(), which shuts down what it finds here under mu, cannot hit a number that was
  // already reused.
  std::set<std::shared_ptr<Conn>> conns GUARDED_BY(mu);

  // Multiple connections can be offered because they all work on the one disk, so a flush on one
  // reaches writes answered on another.
  uint16_t transmission_flags() const {
    return kTfHasFlags | kTfSendFlush | kTfSendFua | kTfCanMultiConn | (shape.trim ? kTfSendTrim : 0);
  }
  // A socket serves a single export, so the empty name, which the protocol uses for the default
  // export, means this one.
  bool answers_to(const std::string& n) const { return n.empty() || n == name; }
  ~Export() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
};

// One client connection. Its own thread reads requests and queues them as jobs; worker threads,
// started on demand up to kMaxInFlight, run and answer them. Answers can therefore leave in
// another order than the requests came, and the client matches them by cookie.
struct NbdServer::Conn {
  // A request's place while it runs: the buffer its data moves through.
  struct Slot {
    uint8_t* buf = nullptr;
    // True when buf came from the disk and must go back through return_buffer(); false when it
    // points into own.
    bool lent = false;
    std::vector<uint8_t> own;  // the buffer when the disk lent none
  };
  struct Job {
    Slot* slot;
    uint16_t type, flags;
    uint64_t cookie, offset;
    uint32_t len;
  };

  explicit Conn(int f) : fd(f) {}
  int fd;
  platform::Mutex send_mu;  // one reply on the socket at a time
  platform::Mutex mu;
  std::condition_variable cv;       // a slot freed, a worker ended
  std::condition_variable work_cv;  // a job queued, or the connection closing (one worker woken per job)
  std::deque<Job> jobs GUARDED_BY(mu);
  // Held by pointer so that growing the vector does not move a slot that a job or a reader still
  // points to.
  std::vector<std::unique_ptr<Slot>> slots GUARDED_BY(mu);
  std::vector<Slot*> free_slots GUARDED_BY(mu);
  uint32_t workers GUARDED_BY(mu) = 0;
  // Workers waiting for a job. One that was woken but has not yet run still counts, which
  // take_request() allows for.
  uint32_t idle GUARDED_BY(mu) = 0;
  bool closing GUARDED_BY(mu) = false;  // no more jobs come

  // Sends one simple reply; false when the client can no longer be reached. Data follows the
  // header only on success, so a failed read is answered with 16 bytes alone. send_mu is held for
  // the whole send, since a partial send by one worker would otherwise let another's bytes into
  // the middle of the reply.
  bool reply(uint64_t cookie, uint32_t error, const uint8_t* data = nullptr, uint32_t len = 0) {
    uint8_t h[16];
    const uint32_t magic = htobe32(kSimpleReplyMagic), err = htobe32(error);
    std::memcpy(h, &magic, 4);
    std::memcpy(h + 4, &err, 4);
    std::memcpy(h + 8, &cookie, 8);  // the client's bytes as they came
    iovec v[2] = {{h, sizeof h}, {const_cast<uint8_t*>(data), len}};
    platform::MutexLock lock(send_mu);
    return send_all(fd, v, error == 0 && len > 0 ? 2 : 1);
  }

  // A free slot with a buffer; waits while kMaxInFlight requests run.
  Slot* take_slot(Export& ex) {
    Slot* s = nullptr;
    {
      platform::MutexLock lock(mu);
      // Growth stops at kMaxInFlight slots. From then on this waits for give_slot(), which bounds
      // the buffer memory of one connection.
      cv.wait(lock.native(), [&] {
        mu.assert_held();
        return !free_slots.empty() || slots.size() < kMaxInFlight;
      });
      if (!free_slots.empty()) {
        s = free_slots.back();
        free_slots.pop_back();
      } else {
        slots.push_back(std::make_unique<Slot>());
        s = slots.back().get();
      }
    }
    // Done without mu, because the slot is in nobody else's hands now. A reused slot normally
    // still has its buffer; a new one, or one whose buffer the disk held on to, gets one here.
    // Without a loan the slot gets memory of its own, sized for the largest request.
    if (s->buf == nullptr) {
      s->buf = ex.disk->lend_buffer();
      s->lent = s->buf != nullptr;
      if (!s->lent) {
        s->own.resize(ex.shape.max_request);
        s->buf = s->own.data();
      }
    }
    return s;
  }
  // Puts a slot back for the next request. The buffer is dealt with first, because once the slot
  // is on the free list it can be taken again.
  void give_slot(Export& ex, Slot* s, bool held) {
    if (held && s->lent) {  // the disk may still reach this buffer: it goes back for good; the slot lends anew
      ex.disk->return_buffer(s->buf, true);
      s->buf = nullptr;
    }
    {
      platform::MutexLock lock(mu);
      free_slots.push_back(s);
    }
    cv.notify_all();
  }
};

namespace {

using Job = NbdServer::Conn::Job;

// The transmission commands served (DISC aside, which ends the connection; TRIM only where the export
// trims): the flags each takes, whether its offset and length must name whole blocks inside the export,
// whether its length is bounded by one request's buffer, and how it runs on the disk.
struct Command {
  uint16_t type;
  uint16_t flags;
  bool ranged;
  bool capped;
  int (*run)(NbdDisk& disk, const Job& j, bool* held);
};
// Read and write pass the slot's buffer, whether it is lent, and held, through which the disk can
// claim the buffer. Flush and trim leave held as it was, so run_job()'s false stands.
const Command kCommands[] = {
    {kCmdRead, kCmdFlagFua, true, true,
     [](NbdDisk& d, const Job& j, bool* held) { return d.read(j.offset, j.len, j.slot->buf, j.slot->lent, held); }},
    {kCmdWrite, kCmdFlagFua, true, true,
     [](NbdDisk& d, const Job& j, bool* held) { return d.write(j.offset, j.len, j.slot->buf, j.slot->lent, held); }},
    // Everything answered before it is on stable storage before its answer.
    {kCmdFlush, 0, false, false, [](NbdDisk& d, const Job&, bool*) { return d.flush(); }},
    {kCmdTrim, kCmdFlagFua, true, false, [](NbdDisk& d, const Job& j, bool*) { return d.trim(j.offset, j.len); }},
};

// Null for an unknown type and for TRIM on an export that does not trim; refusal() turns both into
// the same error.
const Command* command(uint16_t type, const NbdShape& shape) {
  for (const auto& c : kCommands) {
    if (c.type == type) return type == kCmdTrim && !shape.trim ? nullptr : &c;
  }
  return nullptr;
}

// The protocol's error for a request the export cannot take, or 0.
uint32_t refusal(const Command* c, const Job& j, const NbdShape& shape) {
  // A flag the command does not take is an error, not ignored: a flush with FUA is refused because
  // its mask is 0.
  if (c == nullptr || (j.flags & ~c->flags) != 0) return kEinval;
  if (!c->ranged) return 0;
  if (j.len == 0 || j.offset % shape.block_size != 0 || j.len % shape.block_size != 0) return kEinval;
  // Compared by subtraction because offset + len could wrap around. With a size of 1048576, an
  // offset of 1044480 leaves 4096 bytes, so a length of 8192 is refused: "no space" for a write,
  // "invalid" for the others.
  if (j.offset > shape.size || j.len > shape.size - j.offset) return j.type == kCmdWrite ? kEnospc : kEinval;
  // TRIM is exempt from the cap, as it moves no data through the buffer.
  if (c->capped && j.len > shape.max_request) return kEinval;
  return 0;
}

// Runs one request on the disk, answers it and frees its slot.
void run_job(NbdServer::Export& ex, NbdServer::Conn& c, const Job& j) {
  bool held = false;
  // command() cannot return null here: take_request() queues a job only after the same lookup
  // passed refusal(), and the shape is set before the export starts to serve.
  int rc = ex.gone.load() ? -ENOENT : command(j.type, ex.shape)->run(*ex.disk, j, &held);
  // FUA: the data is on stable storage before the answer.
  if (rc == 0 && (j.flags & kCmdFlagFua) != 0) rc = ex.disk->flush();
  if (rc != 0) {
    log()->warn("machine: block export {}: request {} of {} bytes at {} failed ({})", ex.name, j.type, j.len,
                j.offset, std::strerror(-rc));
  }
  // The result is not used: when the client is gone, the connection's reading thread notices by
  // itself.
  c.reply(j.cookie, rc == 0 ? 0 : nbd_error(rc), j.type == kCmdRead ? j.slot->buf : nullptr,
          j.type == kCmdRead ? j.len : 0);
  // Must come after the reply, since a read's data is sent straight from the slot's buffer.
  c.give_slot(ex, j.slot, held);
}

}  // namespace

NbdServer::NbdServer() = default;

// The threads are detached and use this object, so destruction has to wait for them.
NbdServer::~NbdServer() { stop(); }

// Runs fn on a detached thread that stop() can wait for through threads_. The count goes up before
// the thread exists, so stop() cannot see zero while one is starting. It goes down and notifies
// with mu_ held, so stop() cannot return and let the object go in the middle of the notify. Linux
// limits a thread name to 15 characters.
template <typename F>
void NbdServer::spawn(const char* name, F fn) {
  {
    platform::MutexLock lock(mu_);
    ++threads_;
  }
  std::thread([this, name, fn = std::move(fn)]() mutable {
    pthread_setname_np(pthread_self(), name);
    fn();
    platform::MutexLock lock(mu_);
    --threads_;
    cv_.notify_all();
  }).detach();
}

std::string NbdServer::uri_of(const std::string& path) { return "nbd+unix:///?socket=" + path; }

// An unknown name gives an empty string.
std::string NbdServer::uri(const std::string& name) const {
  platform::MutexLock lock(mu_);
  auto it = exports_.find(name);
  return it == exports_.end() ? std::string() : uri_of(it->second->path);
}

// Returns 0, or a negative errno with a message in error. The socket already listens when the
// export enters the map, so a client that connects to what uri() returns is queued even before the
// accept thread runs. A name already in use gets the new export, and the old one is closed.
int NbdServer::add(const std::string& name, const std::string& path, const NbdShape& shape,
                   std::shared_ptr<NbdDisk> disk, std::string& error) {
  sockaddr_un addr{};
  // A path of exactly the field's size is refused too, as the copy below includes the terminating
  // zero.
  if (path.size() >= sizeof(addr.sun_path)) {
    error = "socket path too long: " + path;
    return -ENAMETOOLONG;
  }
  // A size of 1000 with blocks of 512 leaves 488 bytes over and is refused; so is a request limit
  // smaller than one block. A size of 0 passes.
  if (shape.block_size == 0 || shape.max_request < shape.block_size || shape.size % shape.block_size != 0) {
    error = fmt::format("export {}: no whole blocks to serve", name);
    return -EINVAL;
  }
  auto ex = std::make_shared<Export>();
  ex->name = name;
  ex->path = path;
  ex->shape = shape;
  ex->disk = std::move(disk);
  ex->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ex->wake_fd = ::eventfd(0, EFD_CLOEXEC);
  if (ex->listen_fd < 0 || ex->wake_fd < 0) {
    // Saved first, because the calls that follow may change errno. wake_fd needs no closing here:
    // the Export's destructor does it.
    const int e = errno;
    error = std::string("socket: ") + std::strerror(e);
    if (ex->listen_fd >= 0) ::close(ex->listen_fd);
    return -e;
  }
  ::unlink(path.c_str());
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // bind refuses a path that already exists, even a socket file nobody listens on, which is why
  // the path was unlinked just before.
  if (::bind(ex->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(ex->listen_fd, 64) != 0) {
    const int e = errno;
    error = "cannot listen on " + path + ": " + std::strerror(e);
    ::close(ex->listen_fd);
    return -e;
  }
  std::shared_ptr<Export> old;
  {
    platform::MutexLock lock(mu_);
    // Checked under the same lock as the insertion: either stop() finds this export in the map, or
    // this call sees stopped_.
    if (stopped_) {
      ::close(ex->listen_fd);
      ::unlink(path.c_str());
      error = "the block exports are stopped";
      return -ESHUTDOWN;
    }
    auto& slot = exports_[name];
    old = std::move(slot);
    slot = ex;
  }
  // Closed after mu_ is released, so shutting down the old connections does not hold up other
  // calls.
  if (old) close_export(*old, false);  // its socket file is the new one's now
  spawn("nbd-accept", [this, ex] { accept_loop(ex); });
  log()->info("machine: block export {} at {}", name, uri_of(path));
  return 0;
}

// Takes the export out of the map and ends its connections, without waiting for their threads. An
// unknown name is no error.
void NbdServer::remove(const std::string& name) {
  std::shared_ptr<Export> ex;
  {
    platform::MutexLock lock(mu_);
    auto it = exports_.find(name);
    if (it == exports_.end()) return;
    ex = std::move(it->second);
    exports_.erase(it);
  }
  close_export(*ex, true);
}

void NbdServer::close_export(Export& ex, bool unlink) {
  // Set before ex.mu is taken. accept_loop() checks it under that mutex before adding a
  // connection, so a client accepted at this moment is either in conns and shut down below, or
  // turned away there.
  ex.gone = true;
  if (unlink) ::unlink(ex.path.c_str());
  // Nothing reads the eventfd, so it stays readable after this write and the accept loop sees the
  // wake even if it was not polling yet.
  uint64_t one = 1;
  (void)!::write(ex.wake_fd, &one, sizeof one);
  platform::MutexLock lock(ex.mu);
  // Shut down rather than closed: a blocked recv returns, and the connection's own thread closes
  // the descriptor once it is done with it.
  for (const auto& c : ex.conns) ::shutdown(c->fd, SHUT_RDWR);
  log()->info("machine: block export {} ended ({} connections closed)", ex.name, ex.conns.size());
}

// Ends all exports, then waits until every spawned thread has finished. A second call finds no
// exports and just waits. It must not run on one of those threads, which would wait for itself.
void NbdServer::stop() {
  std::vector<std::string> names;
  {
    platform::MutexLock lock(mu_);
    stopped_ = true;
    // The names are copied because remove() takes mu_ itself and erases from the map.
    for (const auto& [n, ex] : exports_) names.push_back(n);
  }
  for (const auto& n : names) remove(n);
  platform::MutexLock lock(mu_);
  cv_.wait(lock.native(), [&] {
    mu_.assert_held();
    return threads_ == 0;
  });
}

void NbdServer::accept_loop(const std::shared_ptr<Export>& ex) {
  while (!ex->gone.load()) {
    pollfd p[2] = {{ex->listen_fd, POLLIN, 0}, {ex->wake_fd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The wake comes before a waiting client, so a closed export takes no more connections.
    if (p[1].revents != 0 || ex->gone.load()) break;
    if ((p[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(ex->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    // A client may have left between poll and accept; that is no reason to stop listening.
    if (fd < 0) continue;
    auto c = std::make_shared<Conn>(fd);
    {
      platform::MutexLock lock(ex->mu);
      // Looked at again under ex->mu, since close_export() may have gone through conns after the
      // check above; a connection added now would not be shut down.
      if (ex->gone.load()) {
        ::close(fd);
        break;
      }
      ex->conns.insert(c);
    }
    spawn("nbd-conn", [this, ex, c] { serve(ex, c); });
  }
  ::close(ex->listen_fd);
}

namespace {

// The handshake up to transmission: true when the client chose the export (and the connection goes on to
// requests), false when it ended or broke the rules.
bool handshake(int fd, const NbdServer::Export& ex);

}  // namespace

// A worker's loop: wait for a job, run it, answer, repeat. It leaves only when the queue is empty
// and the connection is closing, so jobs queued before the close still get done.
void NbdServer::work(const std::shared_ptr<Export>& ex, const std::shared_ptr<Conn>& c) {
  for (;;) {
    Conn::Job j{};
    {
      platform::MutexLock lock(c->mu);
      ++c->idle;
      c->work_cv.wait(lock.native(), [&] {
        c->mu.assert_held();
        return !c->jobs.empty() || c->closing;
      });
      --c->idle;
      // Woken with nothing queued means closing. The count drops under mu, and serve() is told
      // because it waits for zero.
      if (c->jobs.empty()) {
        --c->workers;
        c->cv.notify_all();
        return;
      }
      j = c->jobs.front();
      c->jobs.pop_front();
    }
    run_job(*ex, *c, j);
  }
}

// Reads one request and either queues it or answers the refusal; false ends the connection. The
// slot taken at the start leaves on every path exactly once, through give_slot() or with the job.
bool NbdServer::take_request(const std::shared_ptr<Export>& ex, const std::shared_ptr<Conn>& c) {
  const int fd = c->fd;
  // Taken before anything is read. While kMaxInFlight requests run, further ones stay in the
  // socket and hold the client back, and a write's data can go straight into the buffer.
  Conn::Slot* s = c->take_slot(*ex);
  uint8_t h[28];
  if (!recv_all(fd, h, sizeof h)) {
    c->give_slot(*ex, s, false);
    return false;
  }
  // Offsets in the 28-byte header: magic 0, flags 4, type 6, cookie 8, offset 16, length 24. The
  // cookie is copied unconverted, since it is only echoed.
  Conn::Job j{s, get16(h + 6), get16(h + 4), 0, get64(h + 16), get32(h + 24)};  // flags come first
  std::memcpy(&j.cookie, h + 8, 8);
  if (get32(h) != kRequestMagic) {
    log()->warn("machine: block export {}: a request with a wrong magic ends the connection", ex->name);
    c->give_slot(*ex, s, false);
    return false;
  }
  // A disconnect gets no answer.
  if (j.type == kCmdDisc) {
    c->give_slot(*ex, s, false);
    return false;
  }
  // Decided before any data is read, because the buffer holds max_request bytes and a longer write
  // must not be received into it.
  const uint32_t err = refusal(command(j.type, ex->shape), j, ex->shape);
  // Refused data has to be read as well, or its bytes would be taken for the next request. A
  // refused write of exactly 32 MiB is still drained; one byte more ends the connection.
  if (j.type == kCmdWrite) {  // the data follows the request, taken or not
    if (err == 0) {
      if (!recv_all(fd, s->buf, j.len)) {
        c->give_slot(*ex, s, false);
        return false;
      }
    } else if (j.len > kMaxDrainBytes || !drain(fd, j.len)) {
      log()->warn("machine: block export {}: a refused write of {} bytes ends the connection", ex->name, j.len);
      c->give_slot(*ex, s, false);
      return false;
    }
  }
  if (err != 0) {
    log()->warn("machine: block export {}: request {} (flags {:#x}) of {} bytes at {} refused ({})", ex->name,
                j.type, j.flags, j.len, j.offset, err);
    // A refusal by itself does not end the connection; failing to send it does.
    const bool sent = c->reply(j.cookie, err);
    c->give_slot(*ex, s, false);
    return sent;
  }
  bool start_worker = false;
  {
    platform::MutexLock lock(c->mu);
    c->jobs.push_back(j);
    // Compared with the queue's length rather than with zero, since idle still counts workers
    // already woken for earlier jobs. With two idle and two jobs queued, a third makes 2 < 3 and
    // starts a worker.
    if (c->idle < c->jobs.size() && c->workers < kMaxInFlight) {
      // Counted here and not by the new thread, so serve() cannot see zero workers while this job
      // waits.
      ++c->workers;
      start_worker = true;
    }
  }
  c->work_cv.notify_one();
  if (start_worker) spawn("nbd-io", [this, ex, c] { work(ex, c); });
  return true;
}

// A connection's whole life: handshake, requests until one ends it, then the winding down. Being
// the only thread that queues jobs, it knows that none follow once closing is set.
void NbdServer::serve(const std::shared_ptr<Export>& ex, const std::shared_ptr<Conn>& c) {
  if (handshake(c->fd, *ex)) {
    log()->debug("machine: block export {}: client connected", ex->name);
    while (take_request(ex, c)) {
    }
    // Requests already taken run to their answers; then the connection ends.
    platform::MutexLock lock(c->mu);
    c->closing = true;
    c->work_cv.notify_all();
    // Workers use the slots and the socket, so the buffers go back and the descriptor is closed
    // only after the last has left.
    c->cv.wait(lock.native(), [&] {
      c->mu.assert_held();
      return c->workers == 0;
    });
    for (auto& s : c->slots) {
      if (s->lent && s->buf != nullptr) ex->disk->return_buffer(s->buf, false);
      s->buf = nullptr;
    }
  }
  // Erased and closed under the one lock, so close_export() does not shut down a descriptor that
  // is already closed.
  platform::MutexLock lock(ex->mu);
  ex->conns.erase(c);
  ::close(c->fd);
}

namespace {

// What the handshake does after an option's answer.
enum class Then { kNextOption, kTransmit, kEnd };

// For options after which the client may send another; a failed send means there is nobody left to
// negotiate with.
Then next_if_sent(bool sent) { return sent ? Then::kNextOption : Then::kEnd; }

struct Handshake {
  int fd;
  const NbdServer::Export& ex;
  bool no_zeroes;  // the client asked for no padding after EXPORT_NAME's answer
};

// This answer has no reply header: 8 bytes of size, 2 of flags and 124 zeros, so 134 bytes, or 10
// when the client declined the padding. Transmission starts right after it.
Then export_name(const Handshake& h, uint32_t, const std::vector<uint8_t>& data) {
  // No way to answer an error: an unknown name ends the connection.
  if (!h.ex.answers_to(std::string(data.begin(), data.end()))) return Then::kEnd;
  std::vector<uint8_t> b;
  put64(b, h.ex.shape.size);
  put16(b, h.ex.transmission_flags());
  if (!h.no_zeroes) b.resize(b.size() + 124, 0);
  return send_bytes(h.fd, b) ? Then::kTransmit : Then::kEnd;
}

Then abort_handshake(const Handshake& h, uint32_t opt, const std::vector<uint8_t>&) {
  send_option_reply(h.fd, opt, kRepAck);
  return Then::kEnd;
}

// LIST carries no data of its own. The single export goes out as one entry, where the length in
// front of the name shows where the description begins; the ACK closes the list.
Then list_exports(const Handshake& h, uint32_t opt, const std::vector<uint8_t>& data) {
  if (!data.empty()) return next_if_sent(send_option_reply(h.fd, opt, kRepErrInvalid));
  std::vector<uint8_t> b;
  put32(b, static_cast<uint32_t>(h.ex.name.size()));
  b.insert(b.end(), h.ex.name.begin(), h.ex.name.end());
  b.insert(b.end(), h.ex.shape.description.begin(), h.ex.shape.description.end());
  return next_if_sent(send_option_reply(h.fd, opt, kRepServer, b) && send_option_reply(h.fd, opt, kRepAck));
}

// INFO and GO: the export's facts; GO then goes on to transmission.
Then info_or_go(const Handshake& h, uint32_t opt, const std::vector<uint8_t>& data) {
  const NbdShape& shape = h.ex.shape;
  // u32 name length, name, u16 count, count u16 information requests.
  const uint32_t len = static_cast<uint32_t>(data.size());
  const uint32_t nlen = len >= 4 ? get32(data.data()) : 0;
  // The order matters: len < 6 is tested first so that len - 6 cannot wrap, and nlen before it is
  // used as an index. The name "disk" with one information request makes 4 + 4 + 2 + 2 = 12 bytes:
  // nlen is 4, 2 bytes remain, and the count must be 1.
  if (len < 6 || nlen > len - 6 || (len - 6 - nlen) % 2 != 0 ||
      get16(data.data() + 4 + nlen) != (len - 6 - nlen) / 2) {
    return next_if_sent(send_option_reply(h.fd, opt, kRepErrInvalid));
  }
  const std::string name(data.begin() + 4, data.begin() + 4 + nlen);
  // Unlike EXPORT_NAME, this can report an unknown name, and the client may go on with another
  // option.
  if (!h.ex.answers_to(name)) return next_if_sent(send_option_reply(h.fd, opt, kRepErrUnknown, {}));
  bool want_name = false, want_description = false;
  // Only name and description depend on being asked for. Other requests are passed over, and the
  // size and block limits are sent regardless.
  for (uint32_t i = 0; i < (len - 6 - nlen) / 2; ++i) {
    const uint16_t what = get16(data.data() + 6 + nlen + 2 * i);
    want_name |= what == kInfoName;
    want_description |= what == kInfoDescription;
  }
  std::vector<uint8_t> b;
  put16(b, kInfoExport);
  put64(b, shape.size);
  put16(b, h.ex.transmission_flags());
  // Each fact is a reply of its own; the client knows it has them all when the ACK arrives.
  if (!send_option_reply(h.fd, opt, kRepInfo, b)) return Then::kEnd;
  b.clear();
  put16(b, kInfoBlockSize);
  put32(b, shape.block_size);
  put32(b, shape.preferred);
  put32(b, shape.max_request);
  if (!send_option_reply(h.fd, opt, kRepInfo, b)) return Then::kEnd;
  if (want_name) {
    b.clear();
    put16(b, kInfoName);
    b.insert(b.end(), h.ex.name.begin(), h.ex.name.end());
    if (!send_option_reply(h.fd, opt, kRepInfo, b)) return Then::kEnd;
  }
  if (want_description && !shape.description.empty()) {
    b.clear();
    put16(b, kInfoDescription);
    b.insert(b.end(), shape.description.begin(), shape.description.end());
    if (!send_option_reply(h.fd, opt, kRepInfo, b)) return Then::kEnd;
  }
  if (!send_option_reply(h.fd, opt, kRepAck)) return Then::kEnd;
  return opt == kOptGo ? Then::kTransmit : Then::kNextOption;
}

// The options served; every other (TLS, structured replies, meta contexts, ...) is answered "unsupported":
// simple replies only.
struct Option {
  uint32_t opt;
  Then (*answer)(const Handshake& h, uint32_t opt, const std::vector<uint8_t>& data);
};
const Option kOptions[] = {
    {kOptExportName, export_name}, {kOptAbort, abort_handshake}, {kOptList, list_exports},
    {kOptInfo, info_or_go},        {kOptGo, info_or_go},
};

bool handshake(int fd, const NbdServer::Export& ex) {
  std::vector<uint8_t> hello;
  put64(hello, kNbdMagic);
  put64(hello, kOptMagic);
  put16(hello, kFlagFixedNewstyle | kFlagNoZeroes);
  if (!send_bytes(fd, hello)) return false;
  uint8_t cf[4];
  if (!recv_all(fd, cf, 4)) return false;
  const uint32_t client_flags = get32(cf);
  // The client must speak the fixed newstyle and set no flag unknown here: 1 and 3 pass, while 2
  // lacks the required bit and 5 has an extra one.
  if ((client_flags & ~uint32_t(kFlagFixedNewstyle | kFlagNoZeroes)) != 0 ||
      (client_flags & kFlagFixedNewstyle) == 0) {
    log()->warn("machine: block export {}: client flags {:#x} refused", ex.name, client_flags);
    return false;
  }
  const Handshake h{fd, ex, (client_flags & kFlagNoZeroes) != 0};
  // One option per round until an answer ends the negotiation or starts transmission. The gone
  // check catches a removal between options; one during a read is noticed because the socket is
  // shut down.
  for (;;) {
    if (ex.gone.load()) return false;
    uint8_t oh[16];
    if (!recv_all(fd, oh, sizeof oh)) return false;
    if (get64(oh) != kOptMagic) {
      log()->warn("machine: block export {}: an option without its magic ends the connection", ex.name);
      return false;
    }
    const uint32_t opt = get32(oh + 8), len = get32(oh + 12);
    // Data of 100 KiB is drained and answered "too big", and the next option is read. Above 32 MiB
    // the connection ends unanswered.
    if (len > kMaxOptionBytes) {
      if (len > kMaxDrainBytes || !drain(fd, len)) return false;
      if (!send_option_reply(fd, opt, kRepErrTooBig)) return false;
      continue;
    }
    std::vector<uint8_t> data(len);
    if (len > 0 && !recv_all(fd, data.data(), len)) return false;
    const auto* o =
        std::find_if(std::begin(kOptions), std::end(kOptions), [opt](const Option& e) { return e.opt == opt; });
    const Then then =
        o == std::end(kOptions) ? next_if_sent(send_option_reply(fd, opt, kRepErrUnsup)) : o->answer(h, opt, data);
    // Both other outcomes leave the loop; only the transmit one lets serve() go on to requests.
    if (then != Then::kNextOption) return then == Then::kTransmit;
  }
}

}  // namespace

}  // namespace vorla::sim
