// Internal state of the GPU stand-in shared by the runtime (gpu_runtime.cc), the management library
// (nvml.cc) and the control surface: configuration, faults, observations. One process-wide object.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/gpu_runtime.h"
#include "platform/gpu_sim.h"
#include "platform/mutex.h"

namespace vorla::platform::detail {

struct SimDeviceState {
  SimGpuDevice cfg;
  int ctx_refs = 0;
  unsigned flags = 0;
  bool clocks_locked = false;
  unsigned locked_mhz = 0;
};

struct SimFaultState {
  SimGpuFault fault;
  int seen = 0;
};

struct SimRegistration {
  uint64_t bytes = 0;
  unsigned flags = 0;
  uint64_t device = 0;
  void* view = nullptr;  // the second mapping that carries the device view, or null (device == host)
  size_t view_bytes = 0;
};

struct SimKernelAttributes {
  int max_dynamic_shared = -1;  // -1: the default
  int carveout = -1;
};

struct GpuSim {
  Mutex mu;
  SimGpuConfig config GUARDED_BY(mu);
  std::vector<SimDeviceState> devices GUARDED_BY(mu);
  std::vector<SimFaultState> faults GUARDED_BY(mu);
  std::map<uint64_t, SimRegistration> registrations GUARDED_BY(mu);  // by host address
  std::map<uint64_t, size_t> allocations GUARDED_BY(mu);             // device pointer -> bytes
  std::map<const GpuKernel*, SimKernelAttributes> attributes GUARDED_BY(mu);
  std::set<GpuStreamImpl*> streams GUARDED_BY(mu);
  int running_kernels GUARDED_BY(mu) = 0;
  uint64_t launches GUARDED_BY(mu) = 0;
  std::vector<std::string> launched_kernels GUARDED_BY(mu);
  int default_stream_while_running GUARDED_BY(mu) = 0;
  std::vector<std::pair<unsigned, unsigned>> locked_clocks GUARDED_BY(mu);
  std::vector<std::string> calls GUARDED_BY(mu);
  bool nvml_initialised GUARDED_BY(mu) = false;
  std::atomic<uint64_t> generation{1};  // bumped by every configuration; thread-local state of older ones is stale
};

GpuSim& gpu_sim();

// Records the call and answers the fault scripted for it, or 0.
int gpu_sim_enter(GpuSim& s, const char* call) REQUIRES(s.mu);

// Default shared-memory allowance of a kernel without an attribute (48 KiB less its static share).
inline constexpr int kDefaultDynamicShared = 48 * 1024;

}  // namespace vorla::platform::detail
