// File lock (flock on a descriptor kept open) and the listening-port check on Linux.
#include "platform/single_instance.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace vorla::platform {

int FileLock::acquire(const std::string& path, std::unique_ptr<FileLock>& out) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -errno;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    return -e;
  }
  out.reset(new FileLock(fd));
  return 0;
}

FileLock::~FileLock() { ::close(fd_); }  // the lock goes with the descriptor

int check_loopback_port_free(int32_t port) {
  if (port <= 0 || port > 65535) return -EINVAL;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  // SO_REUSEADDR as a listener sets it: the bind then fails only while a socket listens on the port, not
  // for connections of an earlier listener that are still closing (TIME_WAIT).
  const int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ? 0 : -errno;
  ::close(fd);
  return rc;
}

}  // namespace vorla::platform
