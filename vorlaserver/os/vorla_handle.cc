// Opening the control device and sending control requests through the platform's control device.
#include "vorlaserver/os/vorla_handle.h"

#include <set>
#include <string>

#include "vorlaserver/common/log.h"

namespace vorla {

std::shared_ptr<VorlaHandle> open_kernel_interface() {
  std::set<std::string> paths;
  for (const auto& itf : platform::list_control_interfaces()) {
    if (!itf.active) {
      logger()->debug("Skip inactive interface");
      continue;
    }
    logger()->debug("found path: {}", itf.path);
    paths.insert(itf.path);
  }
  uint32_t error = platform::kErrFileNotFound;
  for (const auto& p : paths) {
    if (auto dev = platform::open_control_device(p, error)) return std::make_shared<VorlaWinHandle>(std::move(dev));
  }
  logger()->error("Failed to CreateFile: {}", error);
  return nullptr;
}

bool kernel_ioctl(NativeHandle h, uint32_t code, const void* in, uint32_t in_len, void* out, uint32_t out_len,
                  uint32_t* bytes) {
  if (!h) {
    logger()->error("[{}]DeviceIoControl failed, error{}", code, 6);
    return false;
  }
  platform::ControlReply r = h->send(code, in, in_len, out, out_len);
  if (r.error != platform::kErrSuccess) {
    if (r.pending) {
      logger()->error("[{}] GetOverlappedResult failed, error{}", code, r.error);
    } else {
      logger()->error("[{}]DeviceIoControl failed, error{}", code, r.error);
    }
    return false;
  }
  if (bytes && !r.pending) *bytes = r.bytes_returned;
  return true;
}

}  // namespace vorla
