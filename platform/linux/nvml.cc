// The GPU management stand-in: answers from the simulated devices of the GPU stand-in, with scripted clock
// and temperature readings, recorded locked clocks and a driver-model switch that waits for a restart.
#include "platform/nvml.h"

#include <cstdio>

#include "platform/linux/gpu_sim_state.h"

namespace vorla::platform {

namespace {

using detail::GpuSim;
using detail::gpu_sim;
using detail::SimDeviceState;

// Lookup by UUID compares this text exactly, so the lower-case digits and the 8-4-4-4-12 grouping
// matter. Bytes 5a 1d 7e 42 come out as "GPU-5a1d7e42-". The full text is 40 characters, which
// fits buf with its terminator.
std::string uuid_text(const uint8_t (&u)[16]) {
  char buf[64];
  std::snprintf(buf, sizeof buf,
                "GPU-%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1], u[2], u[3],
                u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
  return buf;
}

// Enters a device call: records it, answers its fault, checks initialisation and the handle.
int enter_device(GpuSim& s, const char* call, NvmlDevice device, SimDeviceState*& out) REQUIRES(s.mu) {
  // Cleared first so that out is null on each error return below.
  out = nullptr;
  // The fault comes before the other checks, so a scripted error is returned even when the library
  // is not initialised or the handle is bad.
  if (int e = detail::gpu_sim_enter(s, call)) return e;
  if (!s.nvml_initialised) return kNvmlErrorUninitialized;
  // The sign is tested before the cast, which would turn a negative index into a huge one. With
  // two devices, 0 and 1 pass and 2 is refused.
  if (device.index < 0 || static_cast<size_t>(device.index) >= s.devices.size()) return kNvmlErrorInvalidArgument;
  // Points into s.devices, so callers use it only while they still hold s.mu.
  out = &s.devices[static_cast<size_t>(device.index)];
  return kNvmlSuccess;
}

// Each call uses up one scripted value from the front; an empty script gives the fallback and
// stays empty. A script of 1395, 1380 answers two calls, and the third gets the fallback.
unsigned next_reading(std::deque<unsigned>& script, unsigned fallback) {
  if (script.empty()) return fallback;
  unsigned v = script.front();
  script.pop_front();
  return v;
}

}  // namespace

const char* nvml_error_string(int result) {
  switch (result) {
    case kNvmlSuccess: return "Success";
    case kNvmlErrorUninitialized: return "Uninitialized";
    case kNvmlErrorInvalidArgument: return "Invalid Argument";
    case kNvmlErrorNotSupported: return "Not Supported";
    case kNvmlErrorNoPermission: return "Insufficient Permissions";
    case kNvmlErrorNotFound: return "Not Found";
    case kNvmlErrorDriverNotLoaded: return "Driver Not Loaded";
    case kNvmlErrorGpuIsLost: return "GPU is lost";
    // Codes not listed above still get a printable text, so callers never receive null.
    default: return "Unknown Error";
  }
}

int nvml_init() {
  auto& s = gpu_sim();
  MutexLock lock(s.mu);
  if (int e = detail::gpu_sim_enter(s, "nvml_init")) return e;
  // A configured failure returns before the flag is set, so an uninitialised library stays that
  // way and device calls keep being refused.
  if (s.config.nvml_init_result != 0) return s.config.nvml_init_result;
  s.nvml_initialised = true;
  return kNvmlSuccess;
}

int nvml_shutdown() {
  auto& s = gpu_sim();
  MutexLock lock(s.mu);
  if (int e = detail::gpu_sim_enter(s, "nvml_shutdown")) return e;
  if (!s.nvml_initialised) return kNvmlErrorUninitialized;
  // The state is a flag, not a count: one shutdown ends any number of nvml_init calls, and a
  // second shutdown reports kNvmlErrorUninitialized.
  s.nvml_initialised = false;
  return kNvmlSuccess;
}

int nvml_device_get_count(unsigned& count) {
  auto& s = gpu_sim();
  MutexLock lock(s.mu);
  if (int e = detail::gpu_sim_enter(s, "nvml_device_get_count")) return e;
  if (!s.nvml_initialised) return kNvmlErrorUninitialized;
  // Written only on success; on an error the caller's count keeps its old value.
  count = static_cast<unsigned>(s.devices.size());
  return kNvmlSuccess;
}

int nvml_device_get_handle_by_index(unsigned index, NvmlDevice& device) {
  auto& s = gpu_sim();
  MutexLock lock(s.mu);
  if (int e = detail::gpu_sim_enter(s, "nvml_device_get_handle_by_index")) return e;
  if (!s.nvml_initialised) return kNvmlErrorUninitialized;
  if (index >= s.devices.size()) return kNvmlErrorInvalidArgument;
  // A handle is just the position in s.devices. It owns nothing, and enter_device checks it again
  // on each use.
  device.index = static_cast<int>(index);
  return kNvmlSuccess;
}

int nvml_device_get_handle_by_uuid(const std::string& uuid, NvmlDevice& device) {
  auto& s = gpu_sim();
  MutexLock lock(s.mu);
  if (int e = detail::gpu_sim_enter(s, "nvml_device_get_handle_by_uuid")) return e;
  if (!s.nvml_initialised) return kNvmlErrorUninitialized;
  // Formats and compares each device's UUID in turn. If two devices share a UUID the lower index
  // wins, and when none matches the caller's handle is left unchanged.
  for (size_t i = 0; i < s.devices.size(); ++i) {
    if (uuid_text(s.devices[i].cfg.uuid) == uuid) {
      device.index = static_cast<int>(i);
      return kNvmlSuccess;
    }
  }
  return kNvmlErrorNotFound;
}

int nvml_device_get_uuid(NvmlDevice device, std::string& uuid) {
  auto& s = gpu_sim();
  MutexLock lock(s.mu);
  SimDeviceState* d;
  if (int e = enter_device(s, "nvml_device_get_uuid", device, d)) return e;
  uuid = uuid_text(d->cfg.uuid);
  return kNvmlSuccess;
}

int nvml_device_get_name(NvmlDevice device, std::string& name) {
  auto& s = gpu_sim();
  MutexLock lock(s.mu);
  SimDeviceState* d;
  if (int e = enter_device(s, "nvml_device_get_name", device, d)) return e;
  name = d->cfg.name;
  return kNvmlSuccess;
}

int nvml_device_get_serial(NvmlDevice device, std::string& serial) {
  auto& s = gpu_sim();
  MutexLock lock(s.mu);
  SimDeviceState* d;
  if (int e = enter_device(s, "nvml_device_get_serial", device, d)) return e;
  serial = d->cfg.serial;
  return kNvmlSuccess;
}

int nvml_device_get_pci_info(NvmlDevice device, NvmlPciInfo& pci) {
  auto& s = gpu_sim();
  MutexLock lock(s.mu);
  SimDeviceState* d;
  if (int e = enter_device(s, "nvml_device_get_pci_info", device, d)) return e;
  char buf[32];
  // The text uses upper-case hex with a fixed function number of 0: domain 0, bus 0x5e, device 0
  // gives "00000000:5E:00.0".
  std::snprintf(buf, sizeof buf, "%08X:%02X:%02X.0", static_cast<unsigned>(d->cfg.pci_domain),
                static_cast<unsigned>(d->cfg.pci_bus), static_cast<unsigned>(d->cfg.pci_device));
  pci.bus_id = buf;
  pci.domain = static_cast<unsigned>(d->cfg.pci_domain);
  pci.bus = static_cast<unsigned>(d->cfg.pci_bus);
  pci.device = static_cast<unsigned>(d->cfg.pci_device);
  pci.pci_device_id = d->cfg.pci_device_id;
  // A constant, not taken from the device's configuration like the fields above.
  pci.pci_subsystem_id = 0;
  return kNvmlSuccess;
}

int nvml_device_get_driver_model(NvmlDevice device, NvmlDriverModel& current, NvmlDriverModel& pending) {
  auto& s = gpu_sim();
  MutexLock lock(s.mu);
  SimDeviceState* d;
  if (int e = enter_device(s, "nvml_device_get_driver_model", device, d)) return e;
  current = d->cfg.driver_model;
  pending = d->cfg.pending_driver_model;
  return kNvmlSuccess;
}

int nvml_device_set_driver_model(NvmlDevice device, NvmlDriverModel model, bool force) {
  auto& s = gpu_sim();
  MutexLock lock(s.mu);
  SimDeviceState* d;
  if (int e = enter_device(s, "nvml_device_set_driver_model", device, d)) return e;
  // Only the pending model changes. The current one stays as it was, so
  // nvml_device_get_driver_model reports two different values until something else updates it.
  d->cfg.pending_driver_model = model;
  return kNvmlSuccess;
}

int nvml_device_get_compute_mode(NvmlDevice device, NvmlComputeMode& mode) {
  auto& s = gpu_sim();
  MutexLock lock(s.mu);
  SimDeviceState* d;
  if (int e = enter_device(s, "nvml_device_get_compute_mode", device, d)) return e;
  mode = d->cfg.compute_mode;
  return kNvmlSuccess;
}

int nvml_device_set_compute_mode(NvmlDevice device, NvmlComputeMode mode) {
  auto& s = gpu_sim();
  MutexLock lock(s.mu);
  SimDeviceState* d;
  if (int e = enter_device(s, "nvml_device_set_compute_mode", device, d)) return e;
  // Takes effect at once, unlike the driver model, which has a separate pending value.
  d->cfg.compute_mode = mode;
  return kNvmlSuccess;
}

int nvml_device_get_clock_info(NvmlDevice device, NvmlClockType type, unsigned& mhz) {
  auto& s = gpu_sim();
  MutexLock lock(s.mu);
  SimDeviceState* d;
  if (int e = enter_device(s, "nvml_device_get_clock_info", device, d)) return e;
  switch (type) {
    case NvmlClockType::kSm:
    case NvmlClockType::kGraphics:
      // Both clock types draw from the same script, so reading one uses up a value the other would
      // have seen. A scripted value wins over a locked clock, and the locked clock wins over the
      // configured one.
      mhz = next_reading(d->cfg.sm_clock_script, d->clocks_locked ? d->locked_mhz : d->cfg.sm_clock_mhz);
      break;
    case NvmlClockType::kMem: mhz = d->cfg.mem_clock_mhz; break;
    // Reports the configured SM clock directly; neither the script nor a lock affects it.
    case NvmlClockType::kVideo: mhz = d->cfg.sm_clock_mhz; break;
  }
  return kNvmlSuccess;
}

int nvml_device_set_gpu_locked_clocks(NvmlDevice device, unsigned min_mhz, unsigned max_mhz) {
  auto& s = gpu_sim();
  MutexLock lock(s.mu);
  SimDeviceState* d;
  if (int e = enter_device(s, "nvml_device_set_gpu_locked_clocks", device, d)) return e;
  // Checked before anything is stored, so a refused range leaves an earlier lock and the recorded
  // list as they were. Equal limits are accepted.
  if (min_mhz > max_mhz) return kNvmlErrorInvalidArgument;
  d->clocks_locked = true;
  // The upper limit becomes the reading: locking 1200 to 1380 makes later unscripted SM readings
  // 1380.
  d->locked_mhz = max_mhz;
  // One list serves all devices and keeps the order of the calls. Resetting the clocks does not
  // remove entries, so a test can still see the lock afterwards.
  s.locked_clocks.emplace_back(min_mhz, max_mhz);
  return kNvmlSuccess;
}

int nvml_device_reset_gpu_locked_clocks(NvmlDevice device) {
  auto& s = gpu_sim();
  MutexLock lock(s.mu);
  SimDeviceState* d;
  if (int e = enter_device(s, "nvml_device_reset_gpu_locked_clocks", device, d)) return e;
  // Clearing the flag is enough, because nvml_device_get_clock_info reads locked_mhz only while it
  // is set. Resetting a device that was never locked also succeeds.
  d->clocks_locked = false;
  return kNvmlSuccess;
}

int nvml_device_get_temperature(NvmlDevice device, unsigned& celsius) {
  auto& s = gpu_sim();
  MutexLock lock(s.mu);
  SimDeviceState* d;
  if (int e = enter_device(s, "nvml_device_get_temperature", device, d)) return e;
  // Scripted temperatures are used up first, then each call repeats the configured one.
  celsius = next_reading(d->cfg.temperature_script, d->cfg.temperature_c);
  return kNvmlSuccess;
}

}  // namespace vorla::platform
