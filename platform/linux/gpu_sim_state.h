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
  std::mutex mu;
  SimGpuConfig config;
  std::vector<SimDeviceState> devices;
  std::vector<SimFaultState> faults;
  std::map<uint64_t, SimRegistration> registrations;  // by host address
  std::map<uint64_t, size_t> allocations;             // device pointer -> bytes
  std::map<const GpuKernel*, SimKernelAttributes> attributes;
  std::set<GpuStreamImpl*> streams;
  int running_kernels = 0;
  uint64_t launches = 0;
  std::vector<std::string> launched_kernels;
  int default_stream_while_running = 0;
  std::vector<std::pair<unsigned, unsigned>> locked_clocks;
  std::vector<std::string> calls;
  bool nvml_initialised = false;
  std::atomic<uint64_t> generation{1};  // bumped by every configuration; thread-local state of older ones is stale
};

GpuSim& gpu_sim();

// Records the call and answers the fault scripted for it, or 0. REQUIRES: gpu_sim().mu held.
int gpu_sim_enter(GpuSim& s, const char* call);

// Default shared-memory allowance of a kernel without an attribute (48 KiB less its static share).
inline constexpr int kDefaultDynamicShared = 48 * 1024;

}  // namespace vorla::platform::detail
