// The outside driver's control device as the server holds it: one shared handle per run, and the one
// request routine every control request goes through.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/control_device.h"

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

// Opens the control device: the first active interface of the driver's class whose path sorts first and
// opens. Empty after logging "Failed to CreateFile: {}" when none opens.
std::shared_ptr<VorlaHandle> open_kernel_interface();

// Sends one buffered control request and waits for it. True on success; on failure logs
// "[{}]DeviceIoControl failed, error{}" (or the GetOverlappedResult line for a request that went pending).
// bytes (optional) receives the byte count of a request that completed at once.
bool kernel_ioctl(NativeHandle h, uint32_t code, const void* in, uint32_t in_len, void* out, uint32_t out_len,
                  uint32_t* bytes);

}  // namespace vorla
