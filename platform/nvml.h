// The GPU management library the system calls in place of NVML: device handles by UUID, PCI facts, serial
// number, driver model, compute mode, clocks, locked clocks and temperature. Every call returns an NVML result
// (0 = success; the values below). nvml_init must precede the other calls (kNvmlErrorUninitialized).
#pragma once

#include <cstdint>
#include <string>

namespace vorla::platform {

enum NvmlReturn : int {
  kNvmlSuccess = 0,
  kNvmlErrorUninitialized = 1,
  kNvmlErrorInvalidArgument = 2,
  kNvmlErrorNotSupported = 3,
  kNvmlErrorNoPermission = 4,
  kNvmlErrorNotFound = 6,
  kNvmlErrorDriverNotLoaded = 9,
  kNvmlErrorGpuIsLost = 15,
  kNvmlErrorUnknown = 999,
};

const char* nvml_error_string(int result);

// A device handle (an index into the library's device list).
struct NvmlDevice {
  int index = -1;
};

enum class NvmlComputeMode : int { kDefault = 0, kExclusiveThread = 1, kProhibited = 2, kExclusiveProcess = 3 };
// Driver models (Windows): the display model and the compute-only model.
enum class NvmlDriverModel : int { kWddm = 0, kWdm = 1 };
enum class NvmlClockType : int { kGraphics = 0, kSm = 1, kMem = 2, kVideo = 3 };

struct NvmlPciInfo {
  std::string bus_id;  // "00000000:3B:00.0"
  unsigned domain = 0;
  unsigned bus = 0;
  unsigned device = 0;
  uint32_t pci_device_id = 0;     // device id << 16 | vendor id
  uint32_t pci_subsystem_id = 0;
};

[[nodiscard]] int nvml_init();
[[nodiscard]] int nvml_shutdown();
[[nodiscard]] int nvml_device_get_count(unsigned& count);
[[nodiscard]] int nvml_device_get_handle_by_index(unsigned index, NvmlDevice& device);
// uuid is the "GPU-xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" text.
[[nodiscard]] int nvml_device_get_handle_by_uuid(const std::string& uuid, NvmlDevice& device);
[[nodiscard]] int nvml_device_get_uuid(NvmlDevice device, std::string& uuid);
[[nodiscard]] int nvml_device_get_name(NvmlDevice device, std::string& name);
[[nodiscard]] int nvml_device_get_serial(NvmlDevice device, std::string& serial);
[[nodiscard]] int nvml_device_get_pci_info(NvmlDevice device, NvmlPciInfo& pci);
// current: the model in force; pending: the model after the next restart.
[[nodiscard]] int nvml_device_get_driver_model(NvmlDevice device, NvmlDriverModel& current, NvmlDriverModel& pending);
// Requests model for the next restart; force skips the check for attached displays.
[[nodiscard]] int nvml_device_set_driver_model(NvmlDevice device, NvmlDriverModel model, bool force);
[[nodiscard]] int nvml_device_get_compute_mode(NvmlDevice device, NvmlComputeMode& mode);
[[nodiscard]] int nvml_device_set_compute_mode(NvmlDevice device, NvmlComputeMode mode);
// The current clock of that domain in MHz.
[[nodiscard]] int nvml_device_get_clock_info(NvmlDevice device, NvmlClockType type, unsigned& mhz);
[[nodiscard]] int nvml_device_set_gpu_locked_clocks(NvmlDevice device, unsigned min_mhz, unsigned max_mhz);
[[nodiscard]] int nvml_device_reset_gpu_locked_clocks(NvmlDevice device);
// GPU core temperature in degrees Celsius.
[[nodiscard]] int nvml_device_get_temperature(NvmlDevice device, unsigned& celsius);

}  // namespace vorla::platform
