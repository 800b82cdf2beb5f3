// The GPU kernels as the launcher sees them. Each persistent kernel is a per-warp step function over an
// explicit warp context: a step does a bounded amount of work and never waits on another warp (warps
// coordinate through atomics only), so a CPU launcher can multiplex every warp of both grids over a few
// threads, and the device entries are `while (step(ctx)) {}` loops. The set-up kernels are grid-stride
// bodies: thread `tid` of `nthreads`; the CPU launcher calls each once with (0, 1).
//
// Run order (host side): once per activation, after the device variables `dma_pool`, `addr_offs`,
// `nvme_qps`, `kern_paddr_tbls` and `gpu_paddr_tbls` are uploaded: f81. Each engine run: f78 (control page
// device pointer, cpunr), f79 (pd_qnr, primary block count), f80, then the two persistent grids until
// every warp's step has returned false. The kernels return on their own once `version_req` differs from
// the version the run was launched for, after finishing or failing every group command they fetched.
#pragma once

#include <cstdint>

#include "vorlaserver/common/ipc_page.h"
#include "vorlaserver/gpu/device_portable.h"

namespace vorla::gpu {

inline constexpr unsigned kPrimaryWarpsPerBlock = 6;       // gpu_nvme_main: 192 threads per block
inline constexpr unsigned kPrimaryMaxBlocks = 14;
inline constexpr unsigned kSecondaryBlocks = 4;            // gpu_k2: 4 blocks of 1024 threads
inline constexpr unsigned kSecondaryWarpsPerBlock = 32;
inline constexpr unsigned kPrimarySharedBytes = 19184;     // dynamic shared memory per primary block
inline constexpr unsigned kSecondarySharedBytes = 13888;   // per secondary block
inline constexpr unsigned kSetupBlocks = 4, kSetupThreads = 512;  // f78, f80, f81

// One warp of a persistent grid. The launcher zero-fills it, sets the coordinates, the kernel's integer
// parameter and the block's shared memory, then calls the step function until it returns false.
struct WarpContext {
  uint32_t block;        // block index in the grid
  uint32_t warp;         // warp index in the block
  uint32_t grid_blocks;  // blocks in the grid
  int32_t arg;           // gpu_nvme_main: pd_qnr; gpu_k2: cpunr
  void* shared;          // the block's dynamic shared memory, shared by its warps
  uint32_t idle;         // set by a step that found nothing to do and has nothing in flight: a CPU
                         // launcher may then sleep a little (a GPU warp sleeps in the step itself)
  uint64_t state[8];     // the kernel's own state between steps (zero at launch)
};

// Set-up kernels (setup_kernels.cc), by the device kernel each one is.
VL_HD void load_run_config(IPCPage* ipc, int cpunr, unsigned tid, unsigned nthreads);     // f78
VL_HD void set_run_limits(int pd_qnr, int primary_blocks, unsigned tid, unsigned nthreads);  // f79
VL_HD void reset_run_pools(unsigned tid, unsigned nthreads);                               // f80
VL_HD void init_gf_tables(unsigned tid, unsigned nthreads);                                // f81

// Persistent kernels: one bounded step of one warp; false once the warp has finished for this run.
// Primary warps (block b, warp w: heartbeat slot b * 6 + w) poll the drives' completion queues and run
// the background jobs; secondary warps (block b, warp w: slot b * 32 + w) serve group queue b * 32 + w + 1
// of every active group.
VL_HD bool primary_warp_step(WarpContext& w);    // gpu_nvme_main (gpu_if.cc)
VL_HD bool secondary_warp_step(WarpContext& w);  // gpu_k2 (gpu_queue.cc)

// Registered, never launched by the host: read a doorbell-like word, write one.
VL_HD void read_ptr_body(uint32_t* src, uint32_t* dst);
VL_HD void set_dbl_body(uint32_t* db, uint32_t value);

}  // namespace vorla::gpu
