// Opening a device path for raw transfers. The system names disks by Windows device texts
// ("\\.\PHYSICALDRIVE3", "\\?\scsi#disk&ven_nvme...") used as opaque keys; the resolver turns such a
// text into an open file descriptor. By default the text is taken as a host file path; the simulated
// machine installs its own resolver that maps its device texts to the drives' image files.
#pragma once

#include <functional>
#include <string>

namespace vorla::platform {

// Opens path for reading (write false) or reading and writing (write true). Returns a file descriptor
// the caller owns and closes, or a negative errno (-2 no such device or file, -13 no access, ...).
using DevicePathResolver = std::function<int(const std::string& path, bool write)>;

// Opens path through the installed resolver (the default treats it as a file path).
[[nodiscard]] int open_device_path(const std::string& path, bool write);

// Replaces the process-wide resolver; an empty function restores the default. Safe against concurrent
// open_device_path calls (a call in progress finishes with the resolver it started with).
void set_device_path_resolver(DevicePathResolver resolver);

// The default resolver: open(2) of path as a file, close-on-exec.
[[nodiscard]] int open_device_path_as_file(const std::string& path, bool write);

}  // namespace vorla::platform
