// Registry of the device variables in the CPU build of the kernels: each VL_DEVVAR registers its name,
// address and size at static initialisation, and the GPU runtime stand-in resolves "copy to symbol",
// "copy from symbol" and "symbol address" through it. The nvcc build does not use it (the CUDA runtime
// registers the variables).
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace vorla::gpu {

struct DeviceSymbol {
  const char* name;
  void* addr;
  size_t size;
};

// The variable registered under `name`, or nullptr.
const DeviceSymbol* find_device_symbol(std::string_view name);
// Every registered variable, in registration order.
std::vector<DeviceSymbol> device_symbols();

// Registers one variable; used through VL_DEVVAR only. A second registration of a name is ignored.
struct DeviceSymbolRegistration {
  DeviceSymbolRegistration(const char* name, void* addr, size_t size);
};

}  // namespace vorla::gpu
