// One engine run of the GPU data path: upload the changed queue pairs, prepare the control page's launch
// fields and the printf ring, run the set-up kernels, launch the two persistent grids, acknowledge the kick,
// and supervise (warp heartbeats, thermal throttling, DMA errors) every 500 ms until the next kick or a
// kernel assertion.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

#include "vorlaserver/common/ipc_page.h"
#include "vorlaserver/gpu/gpu_device.h"

namespace vorla {

class DMASpace;

inline constexpr int kNVMeMaxDGQNR = 128;     // largest processor-queue count
inline constexpr uint32_t kInitialClockCap = 1440;
inline constexpr uint32_t kPrintfRingBytes = 65536;

// Runs the kernels of the version the gpu thread has just acknowledged in the control page (ipc: host
// address for the host, device pointer for the kernels). REQUIRES: gpu_lock holds the gpu mutex; it is
// released only while the run waits on wake. Every return notifies all waiters of ack (and bumps
// gpu_ack_count first): a start failure or "No active DGs" at once, a launched run once the persistent grids
// are queued. Returns after the kernels stopped on a version change (0), or at once when the run cannot
// start (logged). Never returns after a kernel assertion: it parks holding the lock.
[[nodiscard]] int run_gpu_engine(std::shared_ptr<GPUDevice> gpu, std::shared_ptr<DMASpace> dma,
                                 std::unique_lock<std::mutex>& gpu_lock, std::condition_variable& wake,
                                 std::condition_variable& ack, DmaAddr ipc, int cpunr, int pd_qnr,
                                 const std::set<int>& changed);

// How many acknowledgements the engine has given (launched or given up) since the process started; read it
// under the gpu mutex. A kicker records it before waiting on ack and waits until it changes.
uint64_t gpu_ack_count();

// Primary grid block count for an SM count: min(sm − 4, 14).
int gpu_primary_blocks(int sm_count);

// Heartbeat check of every warp of both grids: a slot at 0 receives now; a slot that stays unchanged is
// reported at ages 3, 10..60 by 10, 600..3000 by 600, then every 3600 seconds.
void gpu_watchdog_scan(IPCPage* ipc, int64_t now, int primary_blocks);
void check_warp_stamp(int kernel, int block, int warp, uint32_t& slot, int64_t now);

// One thermal step: a non-zero SM clock reading below the cap and at least 465 MHz lowers the cap to
// reading − 15 and locks the clocks there. The cap is never raised and outlives runs.
void gpu_thermal_step(GPUDevice& gpu);
uint32_t gpu_clock_cap();

// The device printf ring of the current run (null between runs) and where the assertion report last
// stopped reading.
struct GpuPrintfRing {
  void* ring = nullptr;
  int32_t length = kPrintfRingBytes;
  void* last_read = nullptr;
  bool reported = false;  // a report of this ring has been made
};
GpuPrintfRing& gpu_printf_ring();

}  // namespace vorla
