// The process-wide device path resolver, file paths by default.
#include "platform/device_io.h"

#include <fcntl.h>

#include <cerrno>
#include <memory>
#include <mutex>

namespace vorla::platform {
namespace {

std::mutex g_mu;
std::shared_ptr<const DevicePathResolver> g_resolver;  // null: the default

std::shared_ptr<const DevicePathResolver> current_resolver() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_resolver;
}

}  // namespace

int open_device_path_as_file(const std::string& path, bool write) {
  int fd = ::open(path.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  return fd >= 0 ? fd : -errno;
}

int open_device_path(const std::string& path, bool write) {
  auto resolver = current_resolver();
  if (resolver) return (*resolver)(path, write);
  return open_device_path_as_file(path, write);
}

void set_device_path_resolver(DevicePathResolver resolver) {
  std::shared_ptr<const DevicePathResolver> next;
  if (resolver) next = std::make_shared<const DevicePathResolver>(std::move(resolver));
  std::lock_guard<std::mutex> lock(g_mu);
  g_resolver = std::move(next);
}

}  // namespace vorla::platform
