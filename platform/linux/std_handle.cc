// The simulated standard output handle: a descriptor separate from the C library's stdout.
#include "platform/std_handle.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace vorla::platform {
namespace {
std::atomic<int> g_stdout_fd{1};
}  // namespace

int os_stdout_fd() { return g_stdout_fd.load(); }

void set_os_stdout_fd(int fd) { g_stdout_fd.store(fd); }

void write_os_stdout(std::string_view text) {
  int fd = g_stdout_fd.load();
  if (fd < 0) return;
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace vorla::platform
