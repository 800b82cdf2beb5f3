// run_gpu_engine and its supervision: heartbeats, thermal throttling and DMA-error reports.
#include "vorlaserver/gpu/gpu_engine.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>

#include "platform/clock.h"
#include "platform/gpu_runtime.h"
#include "vorlaserver/common/log.h"
#include "vorlaserver/gpu/dma_space.h"
#include "vorlaserver/gpu/gpu_engine_internal.h"
#include "vorlaserver/gpu/gpu_kernels.h"
#include "vorlaserver/gpu/gpu_modules.h"
#include "vorlaserver/gpu/gpu_resources.h"

namespace vorla {

using namespace platform;

namespace {

std::atomic<uint32_t> g_clock_cap{kInitialClockCap};
std::atomic<uint64_t> g_ack_count{0};
std::atomic<bool> g_release_parked{false};
GpuPrintfRing g_ring;

constexpr auto kSupervisionPeriod = std::chrono::milliseconds(500);

// The control page is shared with the kernels without locks: every access is a whole, atomic one.
template <class T>
T load(const T& x) {
  return std::atomic_ref<T>(const_cast<T&>(x)).load(std::memory_order_acquire);
}
template <class T, class U>
void store(T& x, U v) {
  std::atomic_ref<T>(x).store(static_cast<T>(v), std::memory_order_release);
}

bool version_changed(const IPCPage* ipc) { return load(ipc->version_req) != load(ipc->version_ack); }
bool asserted(const IPCPage* ipc) { return load(ipc->assert_handled) != 0 || load(ipc->assert_code) != 0; }

bool any_active_group(const IPCPage* ipc) {
  for (const auto& dg : ipc->dg_active) {
    if (load(dg.member_count) != 0) return true;
  }
  return false;
}

int64_t wall_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(clock().wall_now().time_since_epoch()).count();
}

void prepare_launch_fields(IPCPage* ipc, int blocks) {
  const auto now = static_cast<uint32_t>(wall_seconds());
  for (int b = 0; b < blocks && b < static_cast<int>(gpu::kPrimaryMaxBlocks); ++b) {
    for (unsigned w = 0; w < gpu::kPrimaryWarpsPerBlock; ++w) store(ipc->primary_stamps[b * 6 + w], now);
    store(ipc->primary_flags[b], 0);
  }
  for (int i = 0; i < kIpcSecondaryStamps; ++i) {
    store(ipc->secondary_stamps[i], now);
    store(ipc->secondary_flags[i], 0);
  }
  store(ipc->primary_blocks, static_cast<uint32_t>(std::max(blocks, 0)));
  for (auto& e : ipc->pd_dma_errors) store(e, 0);
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

// The DMA-error counters of one run, as last logged. A counter's first errors are logged at once; after
// that a counter that keeps rising (a drive failing every command) is logged at most once in
// kChangePeriod, and one that stays the same once in kRepeatPeriod, each line with the number of ticks
// not logged, so a failing drive does not fill the log with a line every 500 ms.
struct DmaErrorReport {
  static constexpr auto kChangePeriod = std::chrono::seconds(10);
  static constexpr auto kRepeatPeriod = std::chrono::seconds(60);
  uint32_t logged[kIpcMaxSlots] = {};
  uint32_t suppressed[kIpcMaxSlots] = {};
  std::chrono::steady_clock::time_point logged_at[kIpcMaxSlots] = {};

  void tick(const IPCPage* ipc) {
    const auto now = clock().now();
    for (int i = 0; i < kIpcMaxSlots; ++i) {
      const uint32_t n = load(ipc->pd_dma_errors[i]);
      if (n == 0) {
        logged[i] = suppressed[i] = 0;
        continue;
      }
      const bool changed = n != logged[i];
      if (changed && (logged[i] == 0 || now - logged_at[i] >= kChangePeriod)) {
        if (suppressed[i] == 0) {
          logger()->error("PDInst[{}] have {} DMA errors", i, n);
        } else {
          logger()->error("PDInst[{}] have {} DMA errors ({} reports suppressed)", i, n, suppressed[i]);
        }
      } else if (!changed && now - logged_at[i] >= kRepeatPeriod) {
        logger()->error("PDInst[{}] have {} DMA errors ({} unchanged reports suppressed)", i, n, suppressed[i]);
      } else {
        ++suppressed[i];
        continue;
      }
      logged[i] = n;
      suppressed[i] = 0;
      logged_at[i] = now;
    }
  }
};

// Streams and ring of one run; released on the way out unless persistent kernels may still use them.
struct RunResources {
  GpuStream s1 = nullptr;
  GpuStream s2 = nullptr;

  void release() {
    if (s1) (void)gpu_stream_destroy(s1);
    if (s2) (void)gpu_stream_destroy(s2);
    s1 = s2 = nullptr;
    if (g_ring.ring) (void)gpu_free(g_ring.ring);
    g_ring.ring = nullptr;
    g_ring.last_read = nullptr;
  }
};

[[nodiscard]] int make_ring() {
  g_ring.length = kPrintfRingBytes;
  void* ring = nullptr;
  if (gpu_malloc(&ring, kPrintfRingBytes) != kGpuSuccess) return -ENOMEM;
  g_ring.ring = ring;
  if (gpu_memset(ring, 0, kPrintfRingBytes) != kGpuSuccess) return -EIO;
  g_ring.last_read = ring;
  g_ring.reported = false;
  const uint32_t len = kPrintfRingBytes;
  if (gpu_memcpy_to_symbol("globalPrintfBuffer", &ring, sizeof ring) != kGpuSuccess) return -EIO;
  if (gpu_memcpy_to_symbol("printfBufferPtr", &ring, sizeof ring) != kGpuSuccess) return -EIO;
  if (gpu_memcpy_to_symbol("printfBufferLength", &len, sizeof len) != kGpuSuccess) return -EIO;
  return 0;
}

// Tells the kernels where the driver's completion notify page is (null: none, the miniport polls). A stale
// pointer from an earlier activation must never survive, so a failed copy stops the start.
[[nodiscard]] int set_notify_page(const DMASpace* dma) {
  uint64_t dptr = dma ? dma->notify_page().dptr : 0;
  if (gpu_memcpy_to_symbol("cpl_notify_page", &dptr, sizeof dptr) != kGpuSuccess) return -EIO;
  return 0;
}

// f78, f79, f80 on stream 1, then waits for them. The persistent grids rely on what they set up, so a failed
// set-up kernel stops the start.
[[nodiscard]] int run_setup_kernels(GpuStream s1, uint64_t ipc_dptr, int cpunr, int pd_qnr, int blocks) {
  const GpuKernel* f78 = gpu_kernel("f78");
  const GpuKernel* f79 = gpu_kernel("f79");
  const GpuKernel* f80 = gpu_kernel("f80");
  int rc = kGpuErrorInvalidSymbol;
  const char* failed = !f78 ? "f78" : !f79 ? "f79" : !f80 ? "f80" : nullptr;
  if (!failed) {
    const GpuDim3 grid{gpu::kSetupBlocks}, block{gpu::kSetupThreads};
    if ((rc = gpu_launch(*f78, grid, block, 0, s1, F78Args{reinterpret_cast<IPCPage*>(ipc_dptr), cpunr}))) {
      failed = "f78";
    } else if ((rc = gpu_launch(*f79, {1}, {1}, 0, s1, F79Args{pd_qnr, blocks}))) {
      failed = "f79";
    } else if ((rc = gpu_launch(*f80, grid, block, 0, s1))) {
      failed = "f80";
    } else if ((rc = gpu_stream_synchronize(s1))) {
      failed = "setup";
    }
  }
  if (failed) {
    logger()->error("Launch {} grid Error: {}", failed, gpu_error_string(rc));
    return -EIO;
  }
  return 0;
}

// Raises a persistent grid's dynamic shared memory allowance; which names "primary" or "secondary".
[[nodiscard]] int allow_shared(const GpuKernel& k, int bytes, const char* which) {
  if (int rc = gpu_func_set_attribute(k, GpuFuncAttribute::kMaxDynamicSharedMemorySize, bytes)) {
    logger()->error("Set {} grid shared memory size:{} failed", which, bytes);
    logger()->error("Set grid attribute Error: {}", gpu_error_string(rc));
    return -EIO;
  }
  GpuFuncAttributes a;
  if (gpu_func_get_attributes(a, k) == kGpuSuccess) {
    logger()->debug("Set {} grid attributes ({}, {}, {})", which, a.preferred_shmem_carveout, a.shared_size_bytes,
                    a.max_dynamic_shared_size_bytes);
  }
  return 0;
}

// Keeps the GPU and the lock as they are for the assertion report, for good. Only a test's release ends it.
void park() {
  while (!g_release_parked.load()) clock().sleep_for(std::chrono::seconds(60));
}

}  // namespace

int gpu_primary_blocks(int sm_count) { return std::min(sm_count - 4, static_cast<int>(gpu::kPrimaryMaxBlocks)); }
uint64_t gpu_ack_count() { return g_ack_count.load(); }
uint32_t gpu_clock_cap() { return g_clock_cap.load(); }
GpuPrintfRing& gpu_printf_ring() { return g_ring; }

void check_warp_stamp(int kernel, int block, int warp, uint32_t& slot, int64_t now) {
  const uint32_t stamp = load(slot);
  if (stamp == 0) {
    store(slot, static_cast<uint32_t>(now));
    return;
  }
  // Stamps hold the low 32 bits of the time; the difference is taken in the same width.
  const int64_t age = static_cast<uint32_t>(static_cast<uint32_t>(now) - stamp);
  const bool report = age == 3 || (age >= 4 && age <= 60 && age % 10 == 0) ||
                      (age >= 61 && age <= 3599 && age % 600 == 0) || (age >= 3600 && age % 3600 == 0);
  if (report) {
    logger()->error("GPU Kernel {} Block {} Warp {} no response over {} seconds", kernel, block, warp, age);
  }
}

void gpu_watchdog_scan(IPCPage* ipc, int64_t now, int primary_blocks) {
  for (int b = 0; b < primary_blocks && b < static_cast<int>(gpu::kPrimaryMaxBlocks); ++b) {
    for (int w = 0; w < static_cast<int>(gpu::kPrimaryWarpsPerBlock); ++w) {
      check_warp_stamp(1, b, w, ipc->primary_stamps[b * 6 + w], now);
    }
  }
  for (int b = 0; b < static_cast<int>(gpu::kSecondaryBlocks); ++b) {
    for (int w = 0; w < static_cast<int>(gpu::kSecondaryWarpsPerBlock); ++w) {
      check_warp_stamp(2, b, w, ipc->secondary_stamps[b * 32 + w], now);
    }
  }
}

void gpu_thermal_step(GPUDevice& gpu) {
  const uint32_t reading = gpu.get_gpu_clock();
  const uint32_t cap = g_clock_cap.load();
  if (reading == 0 || reading >= cap || reading < 465) return;
  g_clock_cap = reading - 15;
  gpu.set_gpu_clock(reading - 15);
  logger()->warn("GPU Thermal Throttled: Under clock to {} MHz", reading - 15);
}

int run_gpu_engine(std::shared_ptr<GPUDevice> gpu, std::shared_ptr<DMASpace> dma,
                   std::unique_lock<std::mutex>& gpu_lock, std::condition_variable& wake,
                   std::condition_variable& ack, DmaAddr ipc_addr, int cpunr, int pd_qnr,
                   const std::set<int>& changed) {
  auto log = logger();
  auto* ipc = reinterpret_cast<IPCPage*>(ipc_addr.uva);
  auto acknowledge = [&ack] {
    ++g_ack_count;
    ack.notify_all();
  };
  RunResources res;
  auto give_up = [&](int rc, bool release) {
    if (release) res.release();
    acknowledge();
    return rc;
  };

  const int blocks = gpu_primary_blocks(gpu_sm_count());
  if (cpunr > kNVMeMaxDGQNR) {
    log->error("cpunr({}) > NVMeMaxDGQNR({})", cpunr, kNVMeMaxDGQNR);
    return give_up(0, false);
  }
  if (update_nvme_qps(changed) != 0) {
    log->error("Failed to update nvme qps");
    return give_up(-EIO, false);
  }
  if (!any_active_group(ipc)) {
    log->info("No active DGs");
    return give_up(0, false);
  }
  prepare_launch_fields(ipc, blocks);

  if (gpu_stream_create(res.s1) != kGpuSuccess) {
    log->error("Failed to create stream 1");
    return give_up(-EIO, true);
  }
  if (gpu_stream_create(res.s2) != kGpuSuccess) {
    log->error("Failed to create stream 2");
    return give_up(-EIO, true);
  }
  if (make_ring() != 0) {
    log->error("Failed to init cuPrintf");
    return give_up(-ENOMEM, true);
  }
  if (set_notify_page(dma.get()) != 0) {
    log->error("Failed to set the completion notify page");
    return give_up(-EIO, true);
  }
  if (run_setup_kernels(res.s1, ipc_addr.dptr, cpunr, pd_qnr, blocks) != 0) return give_up(-EIO, true);

  const GpuKernel* primary = gpu_kernel("gpu_nvme_main");
  const GpuKernel* secondary = gpu_kernel("gpu_k2");
  if (!primary || !secondary) {
    log->error("Launch {} grid Error: {}", primary ? "secondary" : "primary", gpu_error_string(kGpuErrorInvalidSymbol));
    return give_up(-EIO, true);
  }
  if (allow_shared(*primary, gpu::kPrimarySharedBytes, "primary") != 0) return give_up(-EIO, true);
  if (allow_shared(*secondary, gpu::kSecondarySharedBytes, "secondary") != 0) return give_up(-EIO, true);

  (void)gpu_get_last_error();  // only the launches' own outcome counts below
  // A grid of 0 or fewer blocks (4 SMs or fewer) is refused by the launch itself.
  (void)gpu_launch(*primary, {static_cast<unsigned>(std::max(blocks, 0))}, {gpu::kPrimaryWarpsPerBlock * 32},
                   gpu::kPrimarySharedBytes, res.s1, PersistentGridArgs{pd_qnr});
  if (int rc = gpu_get_last_error()) {
    log->error("Launch primary grid Error: {}", gpu_error_string(rc));
    return give_up(-EIO, true);
  }
  (void)gpu_launch(*secondary, {gpu::kSecondaryBlocks}, {gpu::kSecondaryWarpsPerBlock * 32},
                   gpu::kSecondarySharedBytes, res.s2, PersistentGridArgs{cpunr});
  if (int rc = gpu_get_last_error()) {
    // The primary grid runs until the next kick changes the version; its stream and the ring stay.
    log->error("Launch secondary grid Error: {}", gpu_error_string(rc));
    return give_up(-EIO, false);
  }
  acknowledge();
  (void)gpu_stream_query(res.s1);
  (void)gpu_stream_query(res.s2);

  if (!version_changed(ipc)) {
    DmaErrorReport dma_errors;
    while (!asserted(ipc)) {
      const bool kicked = clock().wait_for(gpu_lock, wake, kSupervisionPeriod, [ipc] { return version_changed(ipc); });
      if (!kicked) {
        gpu_watchdog_scan(ipc, wall_seconds(), blocks);
        gpu_thermal_step(*gpu);
        dma_errors.tick(ipc);
      }
      if (version_changed(ipc)) break;
    }
  }
  store(ipc->work_dg, -1);
  if (asserted(ipc)) {
    park();
    return -EBUSY;
  }

  (void)gpu_stream_synchronize(res.s1);
  (void)gpu_stream_synchronize(res.s2);
  (void)gpu_stream_destroy(res.s1);
  (void)gpu_stream_destroy(res.s2);
  res.s1 = res.s2 = nullptr;
  (void)gpu_device_synchronize();
  res.release();
  return 0;
}

namespace detail {

void release_parked_engines(bool on) { g_release_parked = on; }
void reset_gpu_engine_state() {
  g_clock_cap = kInitialClockCap;
  g_ring = GpuPrintfRing{};
}

}  // namespace detail

}  // namespace vorla
