// Bridges the device code's CPU build to the GPU runtime: each persistent kernel's per-warp step function
// and each set-up kernel's body becomes a runtime kernel, and every device variable is registered by name.
#include "vorlaserver/gpu/gpu_modules.h"

#include <mutex>

#include "platform/activity.h"
#include "vorlaserver/gpu/device_symbols.h"
#include "vorlaserver/gpu/gpu_kernels.h"

namespace vorla {
namespace {

using platform::GpuKernel;
using platform::GpuWarpContext;
using platform::GpuWarpStep;

// A persistent warp keeps the device code's own context between steps.
struct PersistentWarp {
  bool started;
  gpu::WarpContext w;
};

template <bool (*Step)(gpu::WarpContext&)>
GpuWarpStep persistent_step(GpuWarpContext& c) {
  auto* p = static_cast<PersistentWarp*>(c.state);
  if (!p->started) {
    p->started = true;
    p->w.block = c.block;
    p->w.warp = c.warp;
    p->w.grid_blocks = c.grid_blocks;
    p->w.arg = static_cast<const PersistentGridArgs*>(c.args)->value;
    p->w.shared = c.dynamic_shared;
  }
  if (!Step(p->w)) return GpuWarpStep::kDone;
  return p->w.idle ? GpuWarpStep::kIdle : GpuWarpStep::kBusy;
}

// The CPU build runs a set-up body once, as thread 0 of 1, on the grid's first warp.
bool first_warp(const GpuWarpContext& c) { return c.block == 0 && c.warp == 0; }

GpuWarpStep f78_step(GpuWarpContext& c) {
  const auto& a = *static_cast<const F78Args*>(c.args);
  if (first_warp(c)) gpu::load_run_config(a.ipc, a.cpunr, 0, 1);
  return GpuWarpStep::kDone;
}
GpuWarpStep f79_step(GpuWarpContext& c) {
  const auto& a = *static_cast<const F79Args*>(c.args);
  if (first_warp(c)) gpu::set_run_limits(a.pd_qnr, a.primary_blocks, 0, 1);
  return GpuWarpStep::kDone;
}
GpuWarpStep f80_step(GpuWarpContext& c) {
  if (first_warp(c)) gpu::reset_run_pools(0, 1);
  return GpuWarpStep::kDone;
}
GpuWarpStep f81_step(GpuWarpContext& c) {
  if (first_warp(c)) gpu::init_gf_tables(0, 1);
  return GpuWarpStep::kDone;
}
GpuWarpStep read_ptr_step(GpuWarpContext& c) {
  const auto& a = *static_cast<const ReadPtrArgs*>(c.args);
  if (first_warp(c)) gpu::read_ptr_body(a.src, a.dst);
  return GpuWarpStep::kDone;
}
GpuWarpStep set_dbl_step(GpuWarpContext& c) {
  const auto& a = *static_cast<const SetDblArgs*>(c.args);
  if (first_warp(c)) gpu::set_dbl_body(a.db, a.value);
  return GpuWarpStep::kDone;
}

// In the CPU build the primary warps sleep through group submissions and the secondary ones through drive
// completions they do not reap. Member completions the primary warps reaped wake every warp (the secondary
// ones advance their commands; the background walk may wait on another primary warp). The secondary warps'
// progress (group completions posted, commands finished and their stripe locks released) is for the
// driver's notification thread and the other secondary warps only.
const GpuKernel kGpuNvmeMain{"gpu_nvme_main", persistent_step<gpu::primary_warp_step>,
                             sizeof(PersistentGridArgs), sizeof(PersistentWarp), 0, platform::kActivityGpuDrives,
                             platform::kActivityGpu};
const GpuKernel kGpuK2{"gpu_k2", persistent_step<gpu::secondary_warp_step>, sizeof(PersistentGridArgs),
                       sizeof(PersistentWarp), 0, platform::kActivityGpuQueues,
                       platform::kActivityDriver | platform::kActivityGpuQueues};
const GpuKernel kF78{"f78", f78_step, sizeof(F78Args), 0, 0};
const GpuKernel kF79{"f79", f79_step, sizeof(F79Args), 0, 0};
const GpuKernel kF80{"f80", f80_step, 0, 0, 0};
const GpuKernel kF81{"f81", f81_step, 0, 0, 0};
const GpuKernel kReadPtr{"read_ptr", read_ptr_step, sizeof(ReadPtrArgs), 0, 0};
const GpuKernel kSetDbl{"set_dbl", set_dbl_step, sizeof(SetDblArgs), 0, 0};

// The device code registers its variables in one registry at static initialisation; hand them all to the
// runtime under the module that asks.
void register_variables(const char* module) {
  for (const gpu::DeviceSymbol& s : gpu::device_symbols()) {
    platform::gpu_register_variable(module, s.name, s.addr, s.size);
  }
}

}  // namespace

void register_gpu_queue_module() {
  for (const GpuKernel* k : {&kGpuNvmeMain, &kGpuK2, &kF78, &kF79, &kF80, &kF81}) {
    platform::gpu_register_kernel("gpu_queue", k);
  }
  register_variables("gpu_queue");
}

void register_gpu_if_module() {
  platform::gpu_register_kernel("gpu_if", &kReadPtr);
  platform::gpu_register_kernel("gpu_if", &kSetDbl);
}

void register_flush_dma_module() { register_variables("flush_dma"); }

void ensure_gpu_modules_registered() {
  static std::once_flag once;
  std::call_once(once, [] {
    register_gpu_queue_module();
    register_gpu_if_module();
    register_flush_dma_module();
  });
}

const platform::GpuKernel* gpu_kernel(const char* name) {
  ensure_gpu_modules_registered();
  return platform::gpu_find_kernel(name);
}

}  // namespace vorla
