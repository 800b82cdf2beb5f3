// Opening the control device and sending control requests through the platform's control device.
#include "vorlaserver/os/vorla_handle.h"

#include <map>
#include <string>

#include "vorlaserver/common/log.h"

namespace vorla {

namespace {

thread_local uint32_t t_last_error = 0;

// ERROR_NO_MORE_ITEMS: what an exhausted interface enumeration leaves.
constexpr uint32_t kErrNoMoreItems = 259;
constexpr uint32_t kErrInvalidHandle = 6;

std::u16string utf16_key(const std::string& s) {
  // Interface paths are ASCII texts; a wider character keeps its byte value, which preserves order
  // among the ASCII ones.
  std::u16string w;
  w.reserve(s.size());
  for (unsigned char c : s) w.push_back(static_cast<char16_t>(c));
  return w;
}

}  // namespace

uint32_t kernel_last_error() { return t_last_error; }

std::shared_ptr<VorlaHandle> open_kernel_interface() {
  std::map<std::u16string, std::string> paths;  // ordered by UTF-16 code units, duplicates dropped
  for (const auto& itf : platform::list_control_interfaces()) {
    if (!itf.active) {
      logger()->debug("Skip inactive interface");
      continue;
    }
    logger()->debug("found path: {}", itf.path);
    paths.emplace(utf16_key(itf.path), itf.path);
  }
  uint32_t error = kErrNoMoreItems;
  for (const auto& [key, path] : paths) {
    if (auto dev = platform::open_control_device(path, error)) return std::make_shared<VorlaWinHandle>(std::move(dev));
  }
  t_last_error = error;
  logger()->error("Failed to CreateFile: {}", error);
  return nullptr;
}

bool kernel_ioctl(NativeHandle h, uint32_t code, const void* in, uint32_t in_len, void* out, uint32_t out_len,
                  uint32_t* bytes) {
  if (!h) {
    t_last_error = kErrInvalidHandle;
    logger()->error("[{}]DeviceIoControl failed, error{}", code, kErrInvalidHandle);
    return false;
  }
  platform::ControlReply r = h->send(code, in, in_len, out, out_len);
  if (r.error != platform::kErrSuccess) {
    t_last_error = r.error;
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

void os_close_handle(platform::StorageHandle& h) {
  if (h == 0 || h == platform::kInvalidStorageHandle) return;
  platform::storage()->close(h);
  h = platform::kInvalidStorageHandle;
}

}  // namespace vorla
