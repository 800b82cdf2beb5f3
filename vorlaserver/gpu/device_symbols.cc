// Device-variable registry of the CPU build, and the kernels' host time source.
#include "vorlaserver/gpu/device_symbols.h"

#include <chrono>
#include <cstdint>
#include <mutex>

#include "platform/clock.h"
#include "platform/gpu_runtime.h"


namespace vorla::gpu {
namespace {

struct Registry {
  std::mutex mu;
  std::vector<DeviceSymbol> symbols;
};

// The function-local static is built on first use, so a registration that runs during static
// initialisation finds a constructed registry whatever order the translation units initialise in.
Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

// Scans linearly and compares the text of the names, so the first registration wins. Only the name
// pointer is stored, so the string must live as long as the registry.
DeviceSymbolRegistration::DeviceSymbolRegistration(const char* name, void* addr, size_t size) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  for (const DeviceSymbol& s : r.symbols) {
    if (std::string_view(s.name) == name) return;
  }
  r.symbols.push_back(DeviceSymbol{name, addr, size});
}

// The result points into the vector, so it holds only until a later registration makes the vector
// grow.
const DeviceSymbol* find_device_symbol(std::string_view name) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  for (const DeviceSymbol& s : r.symbols) {
    if (name == s.name) return &s;
  }
  return nullptr;
}

// Copies under the lock, so the caller can iterate without holding it.
std::vector<DeviceSymbol> device_symbols() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.symbols;
}

uint64_t host_now_ns() {
  auto t = platform::clock().now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t).count());
}

void host_register_written(const void* reg) { platform::gpu_device_register_written(reg); }

}  // namespace vorla::gpu
