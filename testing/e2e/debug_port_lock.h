// Every `vorla_server debug` listens on 127.0.0.1:50056. Tests that start one hold this lock while the
// server lives, so such tests run one after another even when the test programs run in parallel.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace vorla::e2e {

class DebugPortLock {
 public:
  DebugPortLock() : fd_(::open("/tmp/vorla_debug_port_50056.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~DebugPortLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }
  DebugPortLock(const DebugPortLock&) = delete;
  DebugPortLock& operator=(const DebugPortLock&) = delete;

 private:
  int fd_;
};

}  // namespace vorla::e2e
