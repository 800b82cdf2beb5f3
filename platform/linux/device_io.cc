// The process-wide device path resolver, file paths by default.
#include "platform/device_io.h"

#include <fcntl.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "platform/machine_client.h"
#include "platform/mutex.h"
#include "platform/win32_error.h"

namespace vorla::platform {
namespace {

Mutex g_mu;
std::shared_ptr<const DevicePathResolver> g_resolver GUARDED_BY(g_mu);  // null: the default

std::shared_ptr<const DevicePathResolver> current_resolver() {
  MutexLock lock(g_mu);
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
  // A Windows device text names a disk of the simulated machine: open its image file.
  if (path.rfind("\\\\?\\", 0) == 0 || path.rfind("\\\\.\\", 0) == 0) {
    std::string image;
    uint32_t err = machine_disk_image(path, write, image);
    // A read-only disk opens, as on Windows, but refuses writes: its image is opened for reading only.
    if (err == win32::kWriteProtect && write) {
      write = false;
      err = machine_disk_image(path, false, image);
    }
    if (err == win32::kFileNotFound) return -ENOENT;
    if (err != 0) return -EACCES;
    return open_device_path_as_file(image, write);
  }
  return open_device_path_as_file(path, write);
}

void set_device_path_resolver(DevicePathResolver resolver) {
  std::shared_ptr<const DevicePathResolver> next;
  if (resolver) next = std::make_shared<const DevicePathResolver>(std::move(resolver));
  MutexLock lock(g_mu);
  g_resolver = std::move(next);
}

}  // namespace vorla::platform
