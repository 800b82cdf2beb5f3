// The outside driver's control device as the server holds it: one shared handle per run, the one request
// routine every control request goes through, and the generic close-handle routine of the device layer.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/control_device.h"
#include "platform/storage.h"

namespace vorla {

// The platform's native handle of the control device.
using NativeHandle = platform::ControlDevice*;

// Owner of one operating-system handle, held only through a shared pointer.
class VorlaHandle {
 public:
  virtual ~VorlaHandle() = default;
  virtual NativeHandle get() = 0;
};

// Holds one open control device; closing happens when the last holder lets go.
class VorlaWinHandle : public VorlaHandle {
 public:
  explicit VorlaWinHandle(std::shared_ptr<platform::ControlDevice> device) : device_(std::move(device)) {}
  NativeHandle get() override { return device_.get(); }

 private:
  std::shared_ptr<platform::ControlDevice> device_;
};

// Opens the control device: of the present, active interfaces of the driver's class, ordered by their
// paths' UTF-16 code units, the first that opens. Empty after logging "Failed to CreateFile: {}" with the
// last Win32 error when none opens.
std::shared_ptr<VorlaHandle> open_kernel_interface();

// Sends one buffered control request and waits for it. True on success (nothing logged). On failure logs
// "[{}]DeviceIoControl failed, error{}", or "[{}] GetOverlappedResult failed, error{}" for a request that
// went pending first, with the code in decimal; the error stays readable with kernel_last_error().
// bytes (optional) receives the byte count of a request that completed at once.
bool kernel_ioctl(NativeHandle h, uint32_t code, const void* in, uint32_t in_len, void* out, uint32_t out_len,
                  uint32_t* bytes);

// The Win32 error the last failed kernel_ioctl of this thread left (GetLastError).
uint32_t kernel_last_error();

// Closes a storage handle unless it is 0 or invalid, and leaves it invalid; otherwise does nothing.
void os_close_handle(platform::StorageHandle& h);

}  // namespace vorla
