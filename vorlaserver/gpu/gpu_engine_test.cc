#include "vorlaserver/gpu/gpu_engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/gpu_runtime.h"
#include "platform/gpu_sim.h"
#include "platform/nvml.h"
#include "platform/test_clock.h"
#include "testing/gpu/gpu_test_support.h"
#include "vorlaserver/gpu/gpu_engine_internal.h"
#include "vorlaserver/gpu/gpu_modules.h"

namespace vorla {
namespace {

using namespace std::chrono_literals;
using platform::GpuKernel;
using platform::GpuWarpContext;
using platform::GpuWarpStep;

// ---- Stand-in kernels: heartbeats and the stop rule of the real ones ------------------------------------

std::atomic<IPCPage*> g_ipc{nullptr};
std::atomic<uint64_t> g_launched_version{0};
std::atomic<int> g_silent_primary_slot{-1};  // a primary warp that never shows a sign of life

template <class T>
T ld(const T& x) {
  return std::atomic_ref<T>(const_cast<T&>(x)).load();
}
template <class T>
void st(T& x, T v) {
  std::atomic_ref<T>(x).store(v);
}

GpuWarpStep test_f78(GpuWarpContext& c) {
  if (c.block == 0 && c.warp == 0) {
    auto* ipc = static_cast<const F78Args*>(c.args)->ipc;
    g_ipc = ipc;
    g_launched_version = ld(ipc->version_ack);
  }
  return GpuWarpStep::kDone;
}

// The run pools' reset touches the pools the kernels' own tests left behind (freed since): nothing to
// reset in these tests.
GpuWarpStep test_f80(GpuWarpContext&) { return GpuWarpStep::kDone; }

template <int Kernel>
GpuWarpStep test_grid(GpuWarpContext& c) {
  IPCPage* ipc = g_ipc.load();
  if (ld(ipc->version_req) != g_launched_version.load()) return GpuWarpStep::kDone;
  if (Kernel == 1) {
    const int slot = static_cast<int>(c.block * 6 + c.warp);
    if (slot != g_silent_primary_slot.load()) st(ipc->primary_stamps[slot], 0u);
  } else {
    st(ipc->secondary_stamps[c.block * 32 + c.warp], 0u);
  }
  return GpuWarpStep::kIdle;
}

const GpuKernel kTestF78{"f78", test_f78, sizeof(F78Args), 0, 0};
const GpuKernel kTestF80{"f80", test_f80, 0, 0, 0};
const GpuKernel kTestPrimary{"gpu_nvme_main", test_grid<1>, sizeof(PersistentGridArgs), 0, 0};
const GpuKernel kTestSecondary{"gpu_k2", test_grid<2>, sizeof(PersistentGridArgs), 0, 0};

// ---- Fixture: a GPU, a control page, a manual clock, and the gpu thread's locking ----------------------

constexpr int64_t kStart = 1'800'000'000;  // wall clock at the start of each test, in seconds

class GpuEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SimGpuConfig cfg;
    cfg.devices[0].sm_count = 10;  // 6 primary blocks
    cfg.launch_threads = 2;
    platform::gpu_sim_configure(cfg);
    (void)platform::nvml_init();
    detail::reset_gpu_engine_state();
    detail::release_parked_engines(false);
    ensure_gpu_modules_registered();
    saved_f78_ = platform::gpu_register_kernel("test", &kTestF78);
    saved_f80_ = platform::gpu_register_kernel("test", &kTestF80);
    saved_primary_ = platform::gpu_register_kernel("test", &kTestPrimary);
    saved_secondary_ = platform::gpu_register_kernel("test", &kTestSecondary);
    g_silent_primary_slot = -1;
    gpu_ = GPUDevice::create(nullptr, 0);
    ASSERT_TRUE(gpu_);
    page_ = static_cast<IPCPage*>(std::aligned_alloc(4096, 4096));
    std::memset(page_, 0, 4096);
    page_->work_dg = 3;
    page_->version_req = page_->version_ack = 1;
    page_->dg_active[2].member_count = 3;
    clock_ = std::make_shared<platform::ManualClock>(std::chrono::system_clock::time_point(std::chrono::seconds(kStart)));
    scoped_ = std::make_unique<platform::ScopedClock>(clock_);
  }
  void TearDown() override {
    // Whatever still runs stops at a version change (a parked run once released).
    detail::release_parked_engines(true);
    bump_version();
    clock_->advance(60s);
    if (runner_.valid()) runner_.wait_for(10s);
    scoped_.reset();
    gpu_.reset();
    platform::gpu_sim_reset();
    detail::reset_gpu_engine_state();
    for (const GpuKernel* k : {saved_f78_, saved_f80_, saved_primary_, saved_secondary_}) {
      if (k) platform::gpu_register_kernel("gpu_queue", k);
    }
    std::free(page_);
  }

  DmaAddr ipc_addr() const {
    return DmaAddr{reinterpret_cast<uint64_t>(page_), reinterpret_cast<uint64_t>(page_), 0x200001000ull};
  }

  int run_now(int cpunr = 4, int pd_qnr = 2) {
    std::unique_lock<std::mutex> lock(mu_);
    return run_gpu_engine(gpu_, nullptr, lock, wake_, ack_, ipc_addr(), cpunr, pd_qnr, changed_);
  }

  // Starts the run on a gpu thread and waits (real time, bounded) for its acknowledgement.
  void launch() {
    const uint64_t before = gpu_ack_count();
    runner_ = std::async(std::launch::async, [this] { return run_now(); });
    std::unique_lock<std::mutex> lock(mu_);
    ASSERT_TRUE(ack_.wait_for(lock, 10s, [&] { return gpu_ack_count() != before; }));
  }

  static size_t clock_reads() {
    size_t n = 0;
    for (const auto& c : platform::gpu_sim_stats().calls) n += c == "nvml_device_get_clock_info";
    return n;
  }

  // Waits (real time, bounded) until every live warp has shown a sign of life since the last scan.
  void wait_for_heartbeats() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    auto all_zero = [&] {
      for (int i = 0; i < 36; ++i) {
        if (i != g_silent_primary_slot.load() && ld(page_->primary_stamps[i]) != 0) return false;
      }
      for (int i = 0; i < 128; ++i) {
        if (ld(page_->secondary_stamps[i]) != 0) return false;
      }
      return true;
    };
    while (!all_zero() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100us);
  }

  // One supervision period: once the run waits on the clock (and the warps have beaten), lets 500 ms pass
  // and waits until the run's supervision step is done and it waits again.
  void tick(std::chrono::milliseconds period = 500ms) {
    clock_->wait_for_sleepers(1);
    wait_for_heartbeats();
    const size_t reads = clock_reads();
    {
      std::lock_guard<std::mutex> lock(mu_);  // the run is inside its wait and holds nothing
      clock_->advance(period);
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (clock_reads() == reads && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100us);
    clock_->wait_for_sleepers(1);  // the step is over once the run waits (or parks) again
  }

  void bump_version() {
    std::lock_guard<std::mutex> lock(mu_);
    st(page_->version_req, ld(page_->version_req) + 1);
    wake_.notify_one();
  }

  // A kick as the service makes it: bump, wake, wait for the acknowledgement or the run's end.
  int kick_and_join() {
    bump_version();
    EXPECT_EQ(runner_.wait_for(10s), std::future_status::ready);
    return runner_.get();
  }

  std::shared_ptr<GPUDevice> gpu_;
  IPCPage* page_ = nullptr;
  std::shared_ptr<platform::ManualClock> clock_;
  std::unique_ptr<platform::ScopedClock> scoped_;
  std::mutex mu_;
  std::condition_variable wake_, ack_;
  std::set<int> changed_;
  std::future<int> runner_;
  const GpuKernel* saved_f78_ = nullptr;
  const GpuKernel* saved_f80_ = nullptr;
  const GpuKernel* saved_primary_ = nullptr;
  const GpuKernel* saved_secondary_ = nullptr;
};

TEST(GpuEngine, PrimaryBlockCount) {
  EXPECT_EQ(gpu_primary_blocks(82), 14);
  EXPECT_EQ(gpu_primary_blocks(10), 6);
  EXPECT_EQ(gpu_primary_blocks(5), 1);
  EXPECT_EQ(gpu_primary_blocks(4), 0);
}

TEST(GpuEngine, StampAgesThatAreReported) {
  LogCapture log;
  std::vector<int64_t> reported;
  for (int64_t age = 0; age <= 11000; ++age) {
    uint32_t slot = 1000;
    log.clear();
    check_warp_stamp(2, 3, 31, slot, 1000 + age);
    if (!log.messages().empty()) {
      EXPECT_EQ(log.messages()[0], fmt::format("GPU Kernel 2 Block 3 Warp 31 no response over {} seconds", age));
      reported.push_back(age);
    }
    EXPECT_EQ(slot, 1000u);
  }
  EXPECT_EQ(reported, (std::vector<int64_t>{3, 10, 20, 30, 40, 50, 60, 600, 1200, 1800, 2400, 3000, 3600, 7200, 10800}));
  uint32_t zero = 0;
  check_warp_stamp(1, 0, 0, zero, 4321);
  EXPECT_EQ(zero, 4321u);
}

TEST_F(GpuEngineTest, ThermalStepsOnlyEverLowerTheCap) {
  LogCapture log;
  platform::gpu_sim_script_sm_clock(0, {1395, 1380, 1300, 464, 0, 1500});
  for (int i = 0; i < 6; ++i) gpu_thermal_step(*gpu_);
  EXPECT_EQ(platform::gpu_sim_stats().locked_clocks,
            (std::vector<std::pair<unsigned, unsigned>>{{1380, 1380}, {1285, 1285}}));
  EXPECT_EQ(gpu_clock_cap(), 1285u);
  EXPECT_TRUE(log.has_message("GPU Thermal Throttled: Under clock to 1380 MHz"));
  EXPECT_TRUE(log.has_message("GPU Thermal Throttled: Under clock to 1285 MHz"));
}

TEST_F(GpuEngineTest, LaunchSetsTheControlPageAndHeartbeatsKeepTheWatchdogQuiet) {
  page_->pd_dma_errors[5] = 9;
  page_->primary_flags[1] = 7;
  page_->secondary_flags[100] = 7;
  LogCapture log;
  launch();
  EXPECT_EQ(ld(page_->primary_blocks), 6u);
  EXPECT_EQ(ld(page_->pd_dma_errors[5]), 0u);
  EXPECT_EQ(ld(page_->primary_flags[1]), 0);
  EXPECT_EQ(ld(page_->secondary_flags[100]), 0);
  EXPECT_EQ(ld(page_->primary_stamps[6 * 6]), 0u);  // block 6 is not launched: untouched
  auto st1 = platform::gpu_sim_stats();
  EXPECT_EQ(st1.live_streams, 2);
  EXPECT_EQ(st1.running_kernels, 2);
  std::vector<std::string> order(st1.launched_kernels.end() - 5, st1.launched_kernels.end());
  EXPECT_EQ(order, (std::vector<std::string>{"f78", "f79", "f80", "gpu_nvme_main", "gpu_k2"}));
  void* ring = gpu_printf_ring().ring;
  EXPECT_NE(ring, nullptr);

  for (int i = 0; i < 20; ++i) tick();  // ten seconds of supervision
  for (const auto& l : log.messages()) EXPECT_EQ(l.find("no response"), std::string::npos) << l;

  EXPECT_EQ(kick_and_join(), 0);
  EXPECT_EQ(ld(page_->work_dg), -1);
  auto st2 = platform::gpu_sim_stats();
  EXPECT_EQ(st2.live_streams, 0);
  EXPECT_EQ(st2.running_kernels, 0);
  EXPECT_EQ(st2.default_stream_while_running, 0);
  EXPECT_EQ(gpu_printf_ring().ring, nullptr);
  EXPECT_EQ(gpu_printf_ring().last_read, nullptr);
  uint32_t ring_len = 0;
  void* ring_ptr = nullptr;
  ASSERT_EQ(platform::gpu_memcpy_from_symbol(&ring_len, "printfBufferLength", 4), platform::kGpuSuccess);
  ASSERT_EQ(platform::gpu_memcpy_from_symbol(&ring_ptr, "globalPrintfBuffer", 8), platform::kGpuSuccess);
  EXPECT_EQ(ring_len, kPrintfRingBytes);
  EXPECT_EQ(ring_ptr, ring);
}

// The gpu thread's cycle: a kick ends the run, the thread takes the new version and runs again.
TEST_F(GpuEngineTest, EachKickEndsTheRunAndTheNextVersionRelaunches) {
  for (int version = 0; version < 3; ++version) {
    st(page_->version_ack, ld(page_->version_req));
    launch();
    EXPECT_EQ(g_launched_version.load(), ld(page_->version_ack));
    tick();
    EXPECT_EQ(kick_and_join(), 0);
    EXPECT_EQ(platform::gpu_sim_stats().running_kernels, 0);
  }
  EXPECT_EQ(platform::gpu_sim_stats().live_streams, 0);
  EXPECT_EQ(platform::gpu_sim_stats().device_allocations, 0u);
}

TEST_F(GpuEngineTest, SilentWarpIsReportedAndDmaErrorsAreLoggedAtABoundedRate) {
  g_silent_primary_slot = 2;  // block 0, warp 2
  LogCapture log;
  launch();
  for (int i = 0; i < 7; ++i) tick();  // 3.5 s
  EXPECT_GE(log.count("GPU Kernel 1 Block 0 Warp 2 no response over 3 seconds"), 1u);
  st(page_->pd_dma_errors[3], 3u);
  tick();
  EXPECT_EQ(log.count("PDInst[3] have 3 DMA errors"), 1u);  // the first errors at once
  // A drive failing every command: the counter rises at every tick, and is logged once in 10 s.
  for (uint32_t n = 4; n < 4 + 19; ++n) {
    st(page_->pd_dma_errors[3], n);
    tick();
  }
  const auto dma_lines = [&] {
    const auto all = log.messages();
    return std::count_if(all.begin(), all.end(), [](const std::string& m) { return m.rfind("PDInst[3] have", 0) == 0; });
  };
  EXPECT_EQ(dma_lines(), 1) << "logged again within 10 s";
  st(page_->pd_dma_errors[3], 23u);
  tick();  // 10 s after the first line
  EXPECT_EQ(log.count("PDInst[3] have 23 DMA errors (19 reports suppressed)"), 1u);
  // A counter that stays: quiet for a minute, then one reminder with the number left out.
  tick();
  tick(59s);
  EXPECT_EQ(dma_lines(), 2);
  tick();
  EXPECT_EQ(log.count("PDInst[3] have 23 DMA errors (2 unchanged reports suppressed)"), 1u);
  // Gone and back: logged at once again.
  st(page_->pd_dma_errors[3], 0u);
  tick();
  st(page_->pd_dma_errors[3], 1u);
  tick();
  EXPECT_EQ(log.count("PDInst[3] have 1 DMA errors"), 1u);
  EXPECT_EQ(kick_and_join(), 0);
}

TEST_F(GpuEngineTest, KickEndsTheWaitAtOnceWithoutASupervisionStep) {
  platform::gpu_sim_script_sm_clock(0, {1000});
  launch();
  clock_->wait_for_sleepers(1);
  EXPECT_EQ(kick_and_join(), 0);  // no clock advance: only the kick can have ended the wait
  EXPECT_TRUE(platform::gpu_sim_stats().locked_clocks.empty());
  EXPECT_EQ(gpu_clock_cap(), kInitialClockCap);
}

TEST_F(GpuEngineTest, SupervisionThrottlesOnScriptedReadings) {
  platform::gpu_sim_script_sm_clock(0, {1395, 1380, 1300});
  LogCapture log;
  launch();
  for (int i = 0; i < 3; ++i) tick();
  clock_->wait_for_sleepers(1);
  EXPECT_EQ(platform::gpu_sim_stats().locked_clocks,
            (std::vector<std::pair<unsigned, unsigned>>{{1380, 1380}, {1285, 1285}}));
  EXPECT_EQ(kick_and_join(), 0);
}

TEST_F(GpuEngineTest, AssertionParksWithTheRingKept) {
  launch();
  st(page_->assert_code, 0xdeadu);
  tick();
  clock_->wait_for_sleepers(1);  // parked: sleeping in 60-second steps
  EXPECT_EQ(runner_.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(ld(page_->work_dg), -1);
  EXPECT_NE(gpu_printf_ring().ring, nullptr);
  EXPECT_EQ(platform::gpu_sim_stats().live_streams, 2);
  // A kick now gets no acknowledgement; the kicker must look at assert_code instead of waiting.
  const uint64_t acks = gpu_ack_count();
  detail::release_parked_engines(true);
  clock_->advance(60s);
  EXPECT_EQ(runner_.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(runner_.get(), -16);
  EXPECT_EQ(gpu_ack_count(), acks);
}

// Every start failure acknowledges, so a kicker waiting on the acknowledgement is released.
TEST_F(GpuEngineTest, EveryEarlyReturnReleasesTheKicker) {
  const std::string bad_config = platform::gpu_error_string(platform::kGpuErrorInvalidConfiguration);
  const std::string invalid = platform::gpu_error_string(platform::kGpuErrorInvalidValue);
  struct Case {
    const char* name;
    int cpunr;
    int sm_count;
    bool no_groups;
    platform::SimGpuFault fault;
    std::vector<std::string> lines;
  } cases[] = {
      {"cpunr", 129, 10, false, {}, {"cpunr(129) > NVMeMaxDGQNR(128)"}},
      {"upload", 4, 10, false, {"gpu_get_symbol_address", 1, 13, 1}, {"Failed to update nvme qps"}},
      {"no groups", 4, 10, true, {}, {"No active DGs"}},
      {"stream 1", 4, 10, false, {"gpu_stream_create", 1, 2, 1}, {"Failed to create stream 1"}},
      {"stream 2", 4, 10, false, {"gpu_stream_create", 2, 2, 1}, {"Failed to create stream 2"}},
      {"ring", 4, 10, false, {"gpu_malloc", 1, 2, 1}, {"Failed to init cuPrintf"}},
      {"primary attribute", 4, 10, false, {"gpu_func_set_attribute", 1, 1, 1},
       {"Set primary grid shared memory size:19184 failed", "Set grid attribute Error: " + invalid}},
      {"secondary attribute", 4, 10, false, {"gpu_func_set_attribute", 2, 1, 1},
       {"Set secondary grid shared memory size:13888 failed", "Set grid attribute Error: " + invalid}},
      {"primary launch", 4, 4, false, {}, {"Launch primary grid Error: " + bad_config}},
      {"secondary launch", 4, 10, false, {"gpu_launch_kernel", 5, 9, 1}, {"Launch secondary grid Error: " + bad_config}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::SimGpuConfig cfg;
    cfg.devices[0].sm_count = c.sm_count;
    platform::gpu_sim_configure(cfg);
    (void)platform::nvml_init();
    gpu_ = GPUDevice::create(nullptr, 0);
    ASSERT_TRUE(gpu_);
    page_->dg_active[2].member_count = c.no_groups ? 0 : 3;
    page_->version_ack = page_->version_req;
    if (!c.fault.call.empty()) platform::gpu_sim_add_fault(c.fault);
    platform::gpu_sim_clear_calls();

    // A kicker already waiting on the acknowledgement.
    std::atomic<bool> waiting{false};
    auto kicker = std::async(std::launch::async, [&] {
      std::unique_lock<std::mutex> lock(mu_);
      const uint64_t before = gpu_ack_count();
      waiting = true;
      return ack_.wait_for(lock, 10s, [&] { return gpu_ack_count() != before; });
    });
    while (!waiting) std::this_thread::yield();
    LogCapture log;
    (void)run_now(c.cpunr);
    EXPECT_TRUE(kicker.get());
    for (const auto& l : c.lines) EXPECT_TRUE(log.has_message(l)) << l;
    const auto st = platform::gpu_sim_stats();
    if (std::string(c.name) == "cpunr") {
      for (const auto& call : st.calls) EXPECT_NE(call, "gpu_get_symbol_address");
    }
    if (std::string(c.name) == "secondary launch") {
      // The primary grid already runs; it stops at the next version change.
      EXPECT_EQ(st.running_kernels, 1);
      bump_version();
      platform::gpu_sim_reset();
      (void)platform::nvml_init();
    } else {
      EXPECT_EQ(st.live_streams, 0);
      EXPECT_EQ(st.running_kernels, 0);
      EXPECT_EQ(st.device_allocations, 0u);
    }
    if (c.no_groups) {
      for (const auto& call : st.calls) EXPECT_NE(call, "gpu_stream_create");
    }
  }
}

}  // namespace
}  // namespace vorla
