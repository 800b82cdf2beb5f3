// Control surface of the GPU stand-in behind platform/gpu_runtime.h and platform/nvml.h: the simulated GPUs'
// properties and management values, scripted readings, fault injection ("call X fails on its n-th use with
// error E") and what the stand-in observed. For tests and the simulated machine; the system's own code never
// calls it. gpu_sim_configure must not run while kernels of an earlier configuration still run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "platform/nvml.h"

namespace vorla::platform {

struct SimGpuDevice {
  std::string name = "Simulated GPU";
  uint8_t uuid[16] = {0x5a, 0x1d, 0x7e, 0x42, 0x9c, 0x03, 0x4b, 0x11, 0x8f, 0x60, 0x2d, 0xa4, 0x3e, 0x77, 0x10, 0xc5};
  int pci_domain = 0;
  int pci_bus = 0x3b;
  int pci_device = 0;
  uint32_t pci_device_id = 0x220410de;
  int sm_count = 82;
  int major = 8;
  int minor = 6;
  uint64_t total_global_mem = 24ull << 30;
  int shared_mem_per_block_optin = 101376;
  size_t stack_limit = 1024;
  // Answer of the peer-to-peer-token query of a device allocation (0 = tokens given).
  int p2p_tokens_result = 801;

  // Management values.
  std::string serial = "1320221012345";
  NvmlDriverModel driver_model = NvmlDriverModel::kWdm;
  NvmlDriverModel pending_driver_model = NvmlDriverModel::kWdm;
  NvmlComputeMode compute_mode = NvmlComputeMode::kDefault;
  // SM clock readings: each reading takes the next scripted value; once the script is used up a reading
  // gives the locked clock when clocks are locked, else sm_clock_mhz.
  std::deque<unsigned> sm_clock_script;
  unsigned sm_clock_mhz = 1695;
  unsigned mem_clock_mhz = 8001;
  std::deque<unsigned> temperature_script;  // same rule, falling back to temperature_c
  unsigned temperature_c = 45;
};

struct SimGpuConfig {
  std::vector<SimGpuDevice> devices{SimGpuDevice{}};
  int driver_version = 12020;
  int nvml_init_result = 0;       // what nvml_init answers
  // CPU threads that carry the warps of one launch. One by default: a signal for a kernel's warps wakes
  // every sleeping thread of it, and on this machine each wake costs more than a second thread gains. The
  // kernel tests run two, so warps on different threads stay exercised.
  unsigned launch_threads = 1;
};

// A scripted failure: the n-th call (counting from 1 after the fault is added) of the named call fails with
// error, for count calls in a row (count 0: every call from then on). Call names are the function names of
// platform/gpu_runtime.h and platform/nvml.h ("gpu_host_register", "nvml_device_get_clock_info").
struct SimGpuFault {
  std::string call;
  int nth = 1;
  int error = 999;
  int count = 1;
};

// Replaces the configuration, forgets faults, observations, allocations, registrations, attributes and
// per-thread state of earlier configurations (device-module registrations stay).
void gpu_sim_configure(const SimGpuConfig& config);
// The default configuration (one device as SimGpuDevice{} gives it).
void gpu_sim_reset();
void gpu_sim_add_fault(const SimGpuFault& fault);
void gpu_sim_clear_faults();
// Appends scripted SM clock readings / temperatures to device ordinal's script.
void gpu_sim_script_sm_clock(int ordinal, const std::vector<unsigned>& mhz);
void gpu_sim_script_temperature(int ordinal, const std::vector<unsigned>& celsius);
void gpu_sim_set_driver_model(int ordinal, NvmlDriverModel current, NvmlDriverModel pending);

struct SimGpuHostRegistration {
  uint64_t host = 0;
  uint64_t bytes = 0;
  unsigned flags = 0;
  uint64_t device = 0;
};

struct SimGpuStats {
  int primary_ctx_refs = 0;             // of device 0
  unsigned device_flags = 0;            // last gpu_set_device_flags of device 0
  size_t stack_limit = 0;               // of device 0
  NvmlComputeMode compute_mode = NvmlComputeMode::kDefault;
  NvmlDriverModel pending_driver_model = NvmlDriverModel::kWdm;
  std::vector<std::pair<unsigned, unsigned>> locked_clocks;  // every (min, max) set, in order
  std::vector<SimGpuHostRegistration> host_registrations;   // current, by host address
  size_t device_allocations = 0;        // live gpu_malloc and gpu_cu_mem_alloc allocations
  size_t device_allocated_bytes = 0;
  int live_streams = 0;
  int running_kernels = 0;              // launches that have not finished
  uint64_t launches = 0;                // launches accepted
  std::vector<std::string> launched_kernels;  // names, in launch order
  // Operations on the legacy default stream (synchronous copies, memsets, default-stream launches, device
  // synchronisation) issued while a kernel ran: on a real GPU these wait behind persistent kernels.
  int default_stream_while_running = 0;
  std::vector<std::string> calls;       // every runtime and management call, in order
};
SimGpuStats gpu_sim_stats();
// Forgets the recorded call list and launch list.
void gpu_sim_clear_calls();
// The registered device variables' names.
std::vector<std::string> gpu_sim_variables();

}  // namespace vorla::platform
