// The machine's block exports: each disk it is given is served as a Network Block Device export on a Unix
// socket of its own, so that the tools Linux users trust (nbdinfo, nbdcopy, nbdfuse, fio's nbd engine) reach
// it. The server speaks the fixed newstyle handshake (options EXPORT_NAME, INFO, GO, LIST, ABORT; the rest
// answered "unsupported") and simple replies: READ, WRITE (with FUA), FLUSH, DISC, and TRIM where the disk
// can. Each connection keeps up to kMaxInFlight requests running at once, on buffers the disk lends (a
// write's data is received straight into one, a read's data sent straight from it: no copy of our own).
// Several clients may be connected to one export.
//
// Bad input gets the protocol's answer: a request past the end, not on the disk's block size, larger than
// the export's largest request, with a flag it does not know, or of a command it does not offer, is refused
// (EINVAL, or ENOSPC for a write past the end) and the connection goes on; a request with a wrong magic, or
// a handshake that breaks the rules, ends the connection. Nothing the disk would refuse reaches it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/mutex.h"

namespace vorla::sim {

// What an export presents.
struct NbdShape {
  uint64_t size = 0;            // bytes, a multiple of block_size
  uint32_t block_size = 4096;   // every request's offset and length are multiples of it (a power of two)
  uint32_t preferred = 4096;    // the request size that costs least (a power of two, at least block_size)
  uint32_t max_request = 0;     // the largest read or write in bytes (a multiple of block_size)
  bool trim = false;            // the disk can release blocks
  std::string description;      // shown to clients that ask
};

// The disk behind an export. Every call may come from several threads at once. Each returns 0 or a
// negative errno: -EIO (the disk failed the request), -ENOENT (the disk went away), -EINVAL.
class NbdDisk {
 public:
  virtual ~NbdDisk() = default;
  // A request buffer of max_request bytes the disk moves data to and from in place, lent to a connection
  // until it gives it back; null when none can be lent (the connection then uses memory of its own).
  virtual uint8_t* lend_buffer() = 0;
  // held: a request may still reach the buffer (see read): it must never be used again.
  virtual void return_buffer(uint8_t* buf, bool held) = 0;
  // len bytes at offset, into or from buf. lent: buf is a lent buffer (the request runs on it in place).
  // *held (lent buffers only; other memory the disk never keeps): the request failed but the disk may still
  // move data to or from buf.
  virtual int read(uint64_t offset, uint32_t len, uint8_t* buf, bool lent, bool* held) = 0;
  virtual int write(uint64_t offset, uint32_t len, const uint8_t* buf, bool lent, bool* held) = 0;
  // Everything written so far is on stable storage.
  virtual int flush() = 0;
  // The blocks may be released (only called when the shape says trim).
  virtual int trim(uint64_t offset, uint64_t len) = 0;
};

class NbdServer {
 public:
  // Requests one connection runs at once; more wait in the socket.
  static constexpr uint32_t kMaxInFlight = 32;

  NbdServer();
  ~NbdServer();
  NbdServer(const NbdServer&) = delete;
  NbdServer& operator=(const NbdServer&) = delete;

  // Serves disk as the export `name` on a Unix socket at path (a stale socket file is replaced). Clients
  // may ask for it by its name or by the empty (default) name. 0, or a negative errno with a message.
  [[nodiscard]] int add(const std::string& name, const std::string& path, const NbdShape& shape,
                        std::shared_ptr<NbdDisk> disk, std::string& error);
  // The export goes away: its socket file is removed and every connection to it ends now (requests not
  // answered yet are never answered as done). Does not wait for the connections' threads.
  void remove(const std::string& name);
  // Removes every export and waits until every thread of the server has ended.
  void stop();
  // The export's address as clients write it ("nbd+unix:///?socket=PATH"); empty when there is none.
  std::string uri(const std::string& name) const;
  static std::string uri_of(const std::string& path);

  struct Export;
  struct Conn;

 private:
  void accept_loop(const std::shared_ptr<Export>& ex);
  void serve(const std::shared_ptr<Export>& ex, const std::shared_ptr<Conn>& c);
  // Reads the next request and queues it for a worker (or answers a refusal); false when the connection ends.
  bool take_request(const std::shared_ptr<Export>& ex, const std::shared_ptr<Conn>& c);
  // A worker: runs queued requests until the connection closes with none left.
  void work(const std::shared_ptr<Export>& ex, const std::shared_ptr<Conn>& c);
  // The export serves no more: its accept loop and connections end (unlink: its socket file goes too).
  static void close_export(Export& ex, bool unlink);
  // Runs fn on a thread of its own, counted until it returns.
  template <typename F>
  void spawn(const char* name, F fn);

  mutable platform::Mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<Export>> exports_ GUARDED_BY(mu_);
  int threads_ GUARDED_BY(mu_) = 0;
  bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace vorla::sim
