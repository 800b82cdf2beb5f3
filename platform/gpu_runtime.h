// The GPU runtime the system calls in place of the CUDA runtime and driver API: device selection and
// properties, device memory, named device variables, host-memory registration, streams and kernel launches.
// Every call returns a GPU error number (0 = success; the values below) unless said otherwise.
//
// Memory model. Device memory and device variables are ordinary process memory that kernels address by
// their device pointer. Host memory registered with gpu_host_register gets its own device pointer: for a
// shared mapping (the DMA memory) it is a second mapping of the same pages, so the host address, the device
// pointer and the physical address of a DMA range are three different numbers that reach the same bytes.
//
// Kernels. A kernel is written as a per-warp step function: the launcher creates one context per warp of the
// grid and calls the step function of each unfinished warp over and over, multiplexing all warps over a few
// threads. A step must not block; warps coordinate through atomics in memory, never through barriers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vorla::platform {

// GPU error numbers (the runtime's own numbering).
enum GpuError : int {
  kGpuSuccess = 0,
  kGpuErrorInvalidValue = 1,
  kGpuErrorMemoryAllocation = 2,
  kGpuErrorInitialization = 3,
  kGpuErrorInvalidConfiguration = 9,
  kGpuErrorInvalidSymbol = 13,
  kGpuErrorInvalidDevicePointer = 17,
  kGpuErrorInsufficientDriver = 35,
  kGpuErrorNoDevice = 100,
  kGpuErrorInvalidDevice = 101,
  kGpuErrorInvalidContext = 201,
  kGpuErrorInvalidResourceHandle = 400,
  kGpuErrorNotFound = 500,
  kGpuErrorNotReady = 600,
  kGpuErrorHostMemoryAlreadyRegistered = 712,
  kGpuErrorHostMemoryNotRegistered = 713,
  kGpuErrorLaunchFailure = 719,
  kGpuErrorNotSupported = 801,
  kGpuErrorUnknown = 999,
};

// A short description of an error number ("invalid argument"); never null.
const char* gpu_error_string(int error);

// ---- Devices -------------------------------------------------------------------------------------------

struct GpuDeviceProp {
  std::string name;
  uint8_t uuid[16] = {};
  int pci_domain = 0;
  int pci_bus = 0;
  int pci_device = 0;
  int multi_processor_count = 0;
  int major = 0;
  int minor = 0;
  uint64_t total_global_mem = 0;
  int shared_mem_per_block_optin = 0;  // largest dynamic shared memory a kernel may be allowed
  int max_threads_per_block = 1024;
  int warp_size = 32;
};

inline constexpr unsigned kGpuDeviceMapHost = 0x08;  // gpu_set_device_flags: allow mapped host memory

enum class GpuLimit { kStackSize, kPrintfFifoSize, kMallocHeapSize };

[[nodiscard]] int gpu_get_device_count(int& count);
// Makes ordinal the current device of the calling thread.
[[nodiscard]] int gpu_set_device(int ordinal);
[[nodiscard]] int gpu_get_device(int& ordinal);
[[nodiscard]] int gpu_set_device_flags(unsigned flags);
[[nodiscard]] int gpu_get_device_properties(GpuDeviceProp& prop, int ordinal);
// The driver version as major * 1000 + minor * 10 (12020 for 12.2).
[[nodiscard]] int gpu_driver_get_version(int& version);
[[nodiscard]] int gpu_device_get_limit(GpuLimit limit, size_t& value);
[[nodiscard]] int gpu_device_set_limit(GpuLimit limit, size_t value);
// Waits until every stream of the current device is idle.
[[nodiscard]] int gpu_device_synchronize();
// The last error a call of this thread reported (launches report theirs here too); resets it to success.
[[nodiscard]] int gpu_get_last_error();
[[nodiscard]] int gpu_peek_at_last_error();

// Driver-level device and primary-context handling.
[[nodiscard]] int gpu_cu_device_get(int& device, int ordinal);
[[nodiscard]] int gpu_cu_primary_ctx_retain(int device);
[[nodiscard]] int gpu_cu_primary_ctx_release(int device);
// Raw device memory (driver level): device pointers as integers.
[[nodiscard]] int gpu_cu_mem_alloc(uint64_t& dptr, size_t bytes);
[[nodiscard]] int gpu_cu_mem_free(uint64_t dptr);
// The peer-to-peer tokens of a device allocation (whether its pages can be reached by other devices).
[[nodiscard]] int gpu_cu_pointer_get_p2p_tokens(uint64_t dptr, uint64_t& p2p_token, uint32_t& va_space_token);
// Marks a device allocation for synchronous memory operations.
[[nodiscard]] int gpu_cu_pointer_set_sync_memops(uint64_t dptr, bool on);

// ---- Memory --------------------------------------------------------------------------------------------

[[nodiscard]] int gpu_malloc(void** dptr, size_t bytes);
[[nodiscard]] int gpu_free(void* dptr);

enum class GpuMemcpyKind { kHostToHost, kHostToDevice, kDeviceToHost, kDeviceToDevice, kDefault };

using GpuStream = struct GpuStreamImpl*;  // nullptr: the legacy default stream

[[nodiscard]] int gpu_memcpy(void* dst, const void* src, size_t bytes, GpuMemcpyKind kind);
[[nodiscard]] int gpu_memset(void* dptr, int value, size_t bytes);
[[nodiscard]] int gpu_memcpy_async(void* dst, const void* src, size_t bytes, GpuMemcpyKind kind, GpuStream stream);
[[nodiscard]] int gpu_memset_async(void* dptr, int value, size_t bytes, GpuStream stream);

// Named device variables (registered by the device modules, see gpu_register_variable). Offsets and lengths
// are checked against the variable's size (kGpuErrorInvalidValue); an unknown name is kGpuErrorInvalidSymbol.
[[nodiscard]] int gpu_get_symbol_address(const std::string& symbol, uint64_t& dptr);
[[nodiscard]] int gpu_get_symbol_size(const std::string& symbol, size_t& bytes);
[[nodiscard]] int gpu_memcpy_to_symbol(const std::string& symbol, const void* src, size_t bytes, size_t offset = 0);
[[nodiscard]] int gpu_memcpy_from_symbol(void* dst, const std::string& symbol, size_t bytes, size_t offset = 0);
[[nodiscard]] int gpu_memcpy_to_symbol_async(const std::string& symbol, const void* src, size_t bytes, size_t offset,
                                             GpuStream stream);
[[nodiscard]] int gpu_memcpy_from_symbol_async(void* dst, const std::string& symbol, size_t bytes, size_t offset,
                                               GpuStream stream);

// Host registration flags.
inline constexpr unsigned kGpuHostRegisterPortable = 0x01;
inline constexpr unsigned kGpuHostRegisterMapped = 0x02;
inline constexpr unsigned kGpuHostRegisterIoMemory = 0x04;

// Registers [host, host + bytes) for the device. Overlapping an earlier registration is
// kGpuErrorHostMemoryAlreadyRegistered.
[[nodiscard]] int gpu_host_register(void* host, size_t bytes, unsigned flags);
// The device pointer of a registered host address (any address inside a registration).
[[nodiscard]] int gpu_host_get_device_pointer(uint64_t& dptr, const void* host);
// Releases the registration that starts at host; kGpuErrorHostMemoryNotRegistered when there is none.
[[nodiscard]] int gpu_host_unregister(void* host);

enum class GpuMemoryType { kUnregistered, kHost, kDevice };

struct GpuPointerAttributes {
  GpuMemoryType type = GpuMemoryType::kUnregistered;
  int device = 0;
  uint64_t device_pointer = 0;  // the device view of the address (0 when unregistered)
  uint64_t host_pointer = 0;    // the host view (0 for device memory)
  unsigned flags = 0;           // registration flags of a host range
};
// What the runtime knows of an address, given as a host address or a device pointer.
[[nodiscard]] int gpu_pointer_get_attributes(GpuPointerAttributes& attributes, const void* ptr);

// ---- Streams -------------------------------------------------------------------------------------------

[[nodiscard]] int gpu_stream_create(GpuStream& stream);
// Waits for the stream's work, then releases it.
[[nodiscard]] int gpu_stream_destroy(GpuStream stream);
[[nodiscard]] int gpu_stream_synchronize(GpuStream stream);
// kGpuSuccess when the stream is idle, kGpuErrorNotReady while work is pending.
[[nodiscard]] int gpu_stream_query(GpuStream stream);

// ---- Kernels -------------------------------------------------------------------------------------------

struct GpuDim3 {
  unsigned x = 1, y = 1, z = 1;
};

// What one warp of a launched grid sees. Blocks and warps are numbered along x only.
struct GpuWarpContext {
  unsigned block = 0;            // block index in the grid
  unsigned warp = 0;             // warp index in the block
  unsigned lanes = 32;           // threads of this warp (the last warp of a block may be partial)
  unsigned grid_blocks = 0;      // blocks in the grid
  unsigned block_threads = 0;    // threads per block
  unsigned block_warps = 0;      // warps per block
  void* static_shared = nullptr;   // the block's static shared memory, shared by its warps, zeroed
  void* dynamic_shared = nullptr;  // the block's dynamic shared memory (launch size), zeroed
  size_t dynamic_shared_bytes = 0;
  void* state = nullptr;           // this warp's private state (the kernel's warp_state_bytes), zeroed
  const void* args = nullptr;      // the launch arguments (the kernel's args_bytes)
};

enum class GpuWarpStep {
  kBusy,  // did work; call again
  kIdle,  // found nothing to do; call again (the launcher may back off when every warp is idle)
  kDone,  // this warp has returned
};

using GpuWarpStepFn = GpuWarpStep (*)(GpuWarpContext& ctx);

// A kernel as the device module describes it.
struct GpuKernel {
  const char* name = nullptr;         // the device name ("gpu_nvme_main")
  GpuWarpStepFn step = nullptr;
  size_t args_bytes = 0;              // size of the argument record a launch must pass
  size_t warp_state_bytes = 0;
  size_t static_shared_bytes = 0;
  // The stand-in's own: the activity kinds (platform/activity.h) besides kActivityGpu its idle warps wake
  // for; 0 for every kind of GPU work.
  uint32_t wake_kinds = 0;
  // The stand-in's own: the kinds a round of its warps that did work signals (who waits on that work);
  // 0 for every warp and the outside driver's notification thread. A warp that returns signals them all.
  uint32_t progress_kinds = 0;
};

enum class GpuFuncAttribute { kMaxDynamicSharedMemorySize, kPreferredSharedMemoryCarveout };

struct GpuFuncAttributes {
  size_t shared_size_bytes = 0;  // static shared memory
  int max_dynamic_shared_size_bytes = 0;
  int preferred_shmem_carveout = -1;
  int max_threads_per_block = 1024;
  int num_regs = 0;
};

[[nodiscard]] int gpu_func_set_attribute(const GpuKernel& kernel, GpuFuncAttribute attribute, int value);
[[nodiscard]] int gpu_func_get_attributes(GpuFuncAttributes& attributes, const GpuKernel& kernel);

// A kernel wrote the register at reg of another device (a doorbell in a controller's window or in a page
// the outside driver forwards). On a GPU the bus write itself reaches the device; the stand-in wakes the
// polled hardware the register's page is for (every device when reg is null or its page names none), so
// it sees the write at once.
void gpu_device_register_written(const void* reg = nullptr);

// Queues a launch on stream (nullptr: the default stream, which runs it to completion before returning).
// Errors: no step function, 0 blocks or threads, more than 1024 threads per block, dynamic shared memory above
// the kernel's allowed maximum (kGpuErrorInvalidConfiguration); an argument record of the wrong size
// (kGpuErrorInvalidValue). The error is also left for gpu_get_last_error.
[[nodiscard]] int gpu_launch_kernel(const GpuKernel& kernel, GpuDim3 grid, GpuDim3 block, size_t dynamic_shared,
                                    GpuStream stream, const void* args, size_t args_bytes);

template <typename Args>
[[nodiscard]] int gpu_launch(const GpuKernel& kernel, GpuDim3 grid, GpuDim3 block, size_t dynamic_shared,
                             GpuStream stream, const Args& args) {
  return gpu_launch_kernel(kernel, grid, block, dynamic_shared, stream, &args, sizeof(Args));
}
[[nodiscard]] inline int gpu_launch(const GpuKernel& kernel, GpuDim3 grid, GpuDim3 block, size_t dynamic_shared,
                                    GpuStream stream) {
  return gpu_launch_kernel(kernel, grid, block, dynamic_shared, stream, nullptr, 0);
}

// ---- Device-module registration ------------------------------------------------------------------------
// Safe to call during static initialisation; registrations live for the process.

// Registers a device variable by name. A second registration of a name replaces the first.
void gpu_register_variable(const char* module, const char* name, void* address, size_t bytes);
// Registers a kernel by its name and returns the kernel that name meant before (nullptr if none).
const GpuKernel* gpu_register_kernel(const char* module, const GpuKernel* kernel);
// The registered kernel of that name, or nullptr.
const GpuKernel* gpu_find_kernel(const std::string& name);

}  // namespace vorla::platform
