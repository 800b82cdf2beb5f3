// Registration of the device modules (gpu_queue, gpu_if, flush_dma) with the GPU runtime: their kernels by
// device name and their device variables by name and size, and the launch records of the kernels the host
// launches. Registration happens once per process, before the first use of the GPU.
#pragma once

#include <cstdint>

#include "platform/gpu_runtime.h"
#include "vorlaserver/common/ipc_page.h"

namespace vorla {

// Launch records of the host-launched kernels.
struct F78Args {
  IPCPage* ipc;  // device pointer of the control page
  int32_t cpunr;
};
struct F79Args {
  int32_t pd_qnr;
  int32_t primary_blocks;
};
struct PersistentGridArgs {
  int32_t value;  // gpu_nvme_main: pd_qnr; gpu_k2: cpunr
};
struct ReadPtrArgs {
  uint32_t* src;
  uint32_t* dst;
};
struct SetDblArgs {
  uint32_t* db;
  uint32_t value;
};

void register_gpu_queue_module();
void register_gpu_if_module();
void register_flush_dma_module();

// Registers the three modules once per process (idempotent, thread-safe).
void ensure_gpu_modules_registered();

// The registered kernel of that device name, after making sure the modules are registered. Null when no
// module defines it.
const platform::GpuKernel* gpu_kernel(const char* name);

}  // namespace vorla
