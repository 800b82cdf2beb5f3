// What a program checks before it acts so that no second copy of it acts beside the first: an exclusive
// lock on a file (the Windows form is a file opened with no sharing), held until released or until the
// process ends, however it ends (the operating system drops it with the process, so a crashed holder
// never blocks the next start); and whether its TCP port is already listened on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vorla::platform {

// An exclusive lock on a file, held while the object lives.
class FileLock {
 public:
  // Creates the file (and its folder) when missing and locks it without waiting. 0 and the lock in out;
  // -EWOULDBLOCK when another holder has it; another negative errno when the file cannot be opened.
  [[nodiscard]] static int acquire(const std::string& path, std::unique_ptr<FileLock>& out);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

// Whether a socket listens on TCP port `port` of 127.0.0.1: 0 when the port is free to listen on (a port
// kept only by connections that are closing counts as free); -EADDRINUSE when something listens there;
// -EINVAL for a port outside 1..65535; another negative errno when the check cannot be made.
[[nodiscard]] int check_loopback_port_free(int32_t port);

}  // namespace vorla::platform
