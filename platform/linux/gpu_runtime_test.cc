/*
 * Exercises the GPU runtime calls against the simulated GPU, whose state is one process-wide
 * object, so the fixture resets it around each test. The small kernels are step functions called
 * per warp; they answer kDone when finished, or kIdle or kBusy to be stepped again. Their argument
 * structs hold host pointers through which the tests read results back. A launch on the default
 * stream (a null stream) has finished when it returns, so its results are checked at once; work
 * put on a created stream must be synchronized first. Remaining tests cover memory, symbols,
 * faults and device configuration.
 */
#include "platform/gpu_runtime.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/activity.h"
#include "platform/gpu_sim.h"
#include "platform/sanitizer.h"

namespace vorla::platform {
namespace {

// ---- Test kernels ---------------------------------------------------------------------------------------

struct MarkArgs {
  // The kernel writes through this pointer unchecked, so the vector behind it needs blocks times
  // warps per block elements, and must outlive the grid.
  uint32_t* out;  // one slot per warp of the grid
};

// Encodes who wrote the slot in its value: block 2, warp 1 with all 32 lanes gives 2 * 1000 + 1 *
// 10 + 1 = 2011. The last digit is 0 for a partial warp, so a wrong lane count shows up as well as
// a misplaced write.
GpuWarpStep mark_step(GpuWarpContext& c) {
  const auto& a = *static_cast<const MarkArgs*>(c.args);
  a.out[c.block * c.block_warps + c.warp] = c.block * 1000 + c.warp * 10 + (c.lanes == 32 ? 1 : 0);
  return GpuWarpStep::kDone;
}
// The two zeros are the private state per warp and the static shared memory; kState and kSpin
// below use them.
const GpuKernel kMark{"test_mark", mark_step, sizeof(MarkArgs), 0, 0};

// Warp 0 of block 0 waits until every other warp has checked in: needs the warps to be multiplexed fairly.
struct GatherArgs {
  std::atomic<uint32_t>* arrived;
  // Leaves out the waiting warp itself, which never adds to the count.
  uint32_t expected;
};
// Warp 0 of block 0 answers kIdle rather than looping inside the step, which hands control back so
// that the others can run. Each other warp adds one and is done in a single step, so none is
// counted twice.
GpuWarpStep gather_step(GpuWarpContext& c) {
  const auto& a = *static_cast<const GatherArgs*>(c.args);
  if (c.block == 0 && c.warp == 0) {
    return a.arrived->load() == a.expected ? GpuWarpStep::kDone : GpuWarpStep::kIdle;
  }
  a.arrived->fetch_add(1);
  return GpuWarpStep::kDone;
}
const GpuKernel kGather{"test_gather", gather_step, sizeof(GatherArgs), 0, 0};

// Runs until told to stop, like the persistent grids.
struct SpinArgs {
  std::atomic<bool>* stop;
};
// The flag is read anew at each step. If it is already set before the launch, each warp ends at
// its first step.
GpuWarpStep spin_step(GpuWarpContext& c) {
  return static_cast<const SpinArgs*>(c.args)->stop->load() ? GpuWarpStep::kDone : GpuWarpStep::kIdle;
}
// The 1024 bytes of static shared memory reduce what a launch may ask for dynamically, which the
// allowance test relies on.
const GpuKernel kSpin{"test_spin", spin_step, sizeof(SpinArgs), 0, 1024};

// Each warp counts its own steps in its private state; its shared memory is per block.
GpuWarpStep state_step(GpuWarpContext& c) {
  // Both counters must start at zero: the state holds sizeof(uint32_t) bytes as declared in
  // kState, and the dynamic shared memory is what the launch asked for.
  auto* n = static_cast<uint32_t*>(c.state);
  auto* block_sum = static_cast<std::atomic<uint32_t>*>(c.dynamic_shared);
  // Steps 1 and 2 answer kBusy and the third goes on, so a warp gets here only if its state
  // survives from step to step.
  if (++*n < 3) return GpuWarpStep::kBusy;
  block_sum->fetch_add(1);
  // The warp that completes the total reports for its block. With 256 threads that total is 8
  // warps; a counter common to three blocks would run on to 24 instead.
  if (block_sum->load() == c.block_warps) {
    static_cast<const MarkArgs*>(c.args)->out[c.block] = 1;
  }
  return GpuWarpStep::kDone;
}
const GpuKernel kState{"test_state", state_step, sizeof(MarkArgs), sizeof(uint32_t), 0};

// The first warp writes a "register" of another device once.
GpuWarpStep doorbell_step(GpuWarpContext& c) {
  // Limiting the write to one warp gives one register write per launch, whatever the size of the
  // grid.
  if (c.block == 0 && c.warp == 0) gpu_device_register_written();
  return GpuWarpStep::kDone;
}
// The argument size is 0, which is why this kernel is launched without an argument struct.
const GpuKernel kDoorbell{"test_doorbell", doorbell_step, 0, 0, 0};

// Stands for a device variable: 4 * 8 = 32 bytes, the bound the symbol copy tests check against.
uint64_t test_variable[4];

// Resets the simulator before a test as well as after it, so neither leftovers from elsewhere nor
// this test's own streams, faults and configuration carry over. The variable is static and
// outlives the tests, so its contents are zeroed separately.
class GpuRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gpu_sim_reset();
    gpu_register_variable("test", "test_variable", test_variable, sizeof test_variable);
    std::memset(test_variable, 0, sizeof test_variable);
  }
  void TearDown() override { gpu_sim_reset(); }
};

TEST_F(GpuRuntimeTest, LaunchStepsEveryWarpOfTheGrid) {
  // 4 blocks of 80 threads: 3 warps each, the last one partial.
  std::vector<uint32_t> out(12, 0);
  MarkArgs a{out.data()};
  ASSERT_EQ(gpu_launch(kMark, {4}, {80}, 0, nullptr, a), kGpuSuccess);
  for (unsigned b = 0; b < 4; ++b) {
    // For block 2 the three slots are 2001, 2011 and 2020. The 80 threads fill two warps of 32
    // lanes and leave 16 for the third, whose last digit is therefore 0.
    EXPECT_EQ(out[b * 3 + 0], b * 1000 + 1);
    EXPECT_EQ(out[b * 3 + 1], b * 1000 + 11);
    EXPECT_EQ(out[b * 3 + 2], b * 1000 + 20);  // 16 lanes
  }
}

// A launch on the default stream runs on the caller's thread, which keeps its name: on the main thread that
// name is the process name programs are found by.
TEST_F(GpuRuntimeTest, DefaultStreamLaunchLeavesTheCallersThreadName) {
  // A thread of its own lets the test set a name without renaming the test runner's. The
  // assertions inside return from the lambda alone, so join is still reached.
  std::thread caller([] {
    pthread_setname_np(pthread_self(), "caller");
    std::vector<uint32_t> out(12, 0);
    MarkArgs a{out.data()};
    ASSERT_EQ(gpu_launch(kMark, {4}, {80}, 0, nullptr, a), kGpuSuccess);
    // Linux thread names take at most 16 bytes including the terminator.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    EXPECT_STREQ(name, "caller");
  });
  caller.join();
}

TEST_F(GpuRuntimeTest, WarpsWaitingOnEachOtherMakeProgress) {
  std::atomic<uint32_t> arrived{0};
  // 512 threads make 16 warps, so 4 blocks have 64 warps; minus the waiting one, 63 must check in.
  GatherArgs a{&arrived, 4 * 16 - 1};
  // The launch returns once the grid is complete. Running warp 0 to its end before starting the
  // others would hang here instead of failing.
  ASSERT_EQ(gpu_launch(kGather, {4}, {512}, 0, nullptr, a), kGpuSuccess);
  EXPECT_EQ(arrived.load(), 63u);
}

// A kernel's register write reaches the machine's devices: a device waiting for activity wakes, whether
// the write comes while it sleeps (a stream's launch) or before its sleep (the default stream's launch
// runs to completion first).
TEST_F(GpuRuntimeTest, ARegisterWriteWakesTheDevicesWaiter) {
  ActivityWord* a = activity_word();
  {
    GpuStream s = nullptr;
    ASSERT_EQ(gpu_stream_create(s), kGpuSuccess);
    // Set up before the launch, so that a register write arriving ahead of wait() still counts as
    // activity. The long timeout keeps a slow machine from failing the test.
    ActivityWait device(a, kActivityDevice);
    ASSERT_EQ(gpu_launch(kDoorbell, {2}, {64}, 0, s), kGpuSuccess);
    EXPECT_TRUE(device.wait(std::chrono::minutes(10)));
    // The wake may come while other warps of the grid still run, so the stream is drained before
    // it is destroyed.
    ASSERT_EQ(gpu_stream_synchronize(s), kGpuSuccess);
    ASSERT_EQ(gpu_stream_destroy(s), kGpuSuccess);
  }
  ActivityWait device(a, kActivityDevice);
  // Taken before the launch, because the kernel has already run when the launch returns; the count
  // must differ by then, and the wait that follows must not sleep through it.
  const uint32_t before = activity_count(a);
  ASSERT_EQ(gpu_launch(kDoorbell, {1}, {32}, 0, nullptr), kGpuSuccess);
  EXPECT_NE(activity_count(a), before);
  EXPECT_TRUE(device.wait(std::chrono::minutes(10)));
}

TEST_F(GpuRuntimeTest, WarpStateIsPrivateAndSharedMemoryPerBlock) {
  std::vector<uint32_t> out(3, 0);
  MarkArgs a{out.data()};
  // 256 threads are 8 warps per block. The 64 bytes of dynamic shared memory are more than the
  // 4-byte counter at their start needs.
  ASSERT_EQ(gpu_launch(kState, {3}, {256}, 64, nullptr, a), kGpuSuccess);
  EXPECT_EQ(out, (std::vector<uint32_t>{1, 1, 1}));
}

TEST_F(GpuRuntimeTest, LaunchConfigurationErrors) {
  std::vector<uint32_t> out(64, 0);
  MarkArgs a{out.data()};
  // The cases walk the limits: an empty grid, an empty block, 1025 threads against the accepted
  // 1024, and one byte over 48 KiB next to exactly 48 KiB, which passes because kMark has no
  // static share.
  struct Case {
    GpuDim3 grid;
    GpuDim3 block;
    size_t shared;
    int error;
  } cases[] = {
      {{0}, {32}, 0, kGpuErrorInvalidConfiguration},
      {{1}, {0}, 0, kGpuErrorInvalidConfiguration},
      {{1}, {1025}, 0, kGpuErrorInvalidConfiguration},
      {{1}, {32}, 48 * 1024 + 1, kGpuErrorInvalidConfiguration},
      {{1}, {32}, 48 * 1024, kGpuSuccess},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gpu_launch(kMark, c.grid, c.block, c.shared, nullptr, a), c.error);
    // Reading the last error also clears it, so the second read gives success. This also keeps one
    // case from leaking into the next.
    EXPECT_EQ(gpu_get_last_error(), c.error);
    EXPECT_EQ(gpu_get_last_error(), kGpuSuccess);
  }
  // The size passed must match the one declared in the kernel; one byte short is refused.
  EXPECT_EQ(gpu_launch_kernel(kMark, {1}, {32}, 0, nullptr, &a, sizeof a - 1), kGpuErrorInvalidValue);
}

TEST_F(GpuRuntimeTest, DynamicSharedAllowanceFollowsTheAttribute) {
  // Already set, so the one launch that is accepted at the end finishes at its first step instead
  // of spinning forever.
  std::atomic<bool> stop{true};
  SpinArgs a{&stop};
  GpuFuncAttributes fa;
  ASSERT_EQ(gpu_func_get_attributes(fa, kSpin), kGpuSuccess);
  EXPECT_EQ(fa.shared_size_bytes, 1024u);
  // 49152 - 1024 = 48128 bytes remain, so the request for 60000 below is refused until the
  // attribute is raised.
  EXPECT_EQ(fa.max_dynamic_shared_size_bytes, 48 * 1024 - 1024);
  EXPECT_EQ(gpu_launch(kSpin, {1}, {32}, 60000, nullptr, a), kGpuErrorInvalidConfiguration);
  // 101376 bytes are 99 KiB; with the kernel's own 1 KiB that would make 100 KiB, which is
  // refused.
  EXPECT_EQ(gpu_func_set_attribute(kSpin, GpuFuncAttribute::kMaxDynamicSharedMemorySize, 101376),
            kGpuErrorInvalidValue);
  ASSERT_EQ(gpu_func_set_attribute(kSpin, GpuFuncAttribute::kMaxDynamicSharedMemorySize, 60000), kGpuSuccess);
  ASSERT_EQ(gpu_func_get_attributes(fa, kSpin), kGpuSuccess);
  // An allowance set explicitly is reported as given, without the static 1024 bytes taken off.
  EXPECT_EQ(fa.max_dynamic_shared_size_bytes, 60000);
  EXPECT_EQ(gpu_launch(kSpin, {1}, {32}, 60000, nullptr, a), kGpuSuccess);
}

TEST_F(GpuRuntimeTest, StreamsRunCopiesAndLaunchesInOrder) {
  GpuStream s = nullptr;
  ASSERT_EQ(gpu_stream_create(s), kGpuSuccess);
  // These buffers are used by asynchronous calls, so they must stay alive until the stream is
  // synchronized.
  uint64_t in[4] = {1, 2, 3, 4};
  uint64_t back[4] = {};
  ASSERT_EQ(gpu_memcpy_to_symbol_async("test_variable", in, sizeof in, 0, s), kGpuSuccess);
  std::vector<uint32_t> out(16, 0);
  MarkArgs a{out.data()};
  ASSERT_EQ(gpu_launch(kMark, {1}, {512}, 0, s, a), kGpuSuccess);
  // Reads 16 bytes from offset 8, the second and third elements, into back[1] and back[2].
  // Overtaking the first copy would yield the zeros written by SetUp instead of 2 and 3.
  ASSERT_EQ(gpu_memcpy_from_symbol_async(back + 1, "test_variable", 16, 8, s), kGpuSuccess);
  ASSERT_EQ(gpu_stream_synchronize(s), kGpuSuccess);
  EXPECT_EQ(gpu_stream_query(s), kGpuSuccess);
  EXPECT_EQ(back[1], 2u);
  EXPECT_EQ(back[2], 3u);
  // Warp 15 of block 0 with all lanes: 0 * 1000 + 15 * 10 + 1 = 151.
  EXPECT_EQ(out[15], 151u);
  ASSERT_EQ(gpu_stream_destroy(s), kGpuSuccess);
  EXPECT_EQ(gpu_sim_stats().live_streams, 0);
  // The work above went to the created stream, so nothing was counted against the default one.
  EXPECT_EQ(gpu_sim_stats().default_stream_while_running, 0);
}

TEST_F(GpuRuntimeTest, PersistentKernelRunsUntilToldAndDefaultStreamUseIsCounted) {
  GpuStream s = nullptr;
  ASSERT_EQ(gpu_stream_create(s), kGpuSuccess);
  std::atomic<bool> stop{false};
  SpinArgs a{&stop};
  ASSERT_EQ(gpu_launch(kSpin, {4}, {1024}, 0, s, a), kGpuSuccess);
  // The grid idles until the flag is set, so the stream has to report unfinished work here.
  EXPECT_EQ(gpu_stream_query(s), kGpuErrorNotReady);
  uint64_t v = 7;
  ASSERT_EQ(gpu_memcpy_to_symbol("test_variable", &v, 8), kGpuSuccess);  // would block behind the grid
  ASSERT_EQ(gpu_device_synchronize(), kGpuSuccess);                        // likewise; does not hang here
  // The copy and the device synchronization count once each, since both came while the grid was
  // running.
  EXPECT_EQ(gpu_sim_stats().default_stream_while_running, 2);
  EXPECT_EQ(gpu_sim_stats().running_kernels, 1);
  // Must come before the synchronization, which waits for the grid to end. The flag lives on this
  // stack, so the grid has to be finished before the test returns.
  stop = true;
  ASSERT_EQ(gpu_stream_synchronize(s), kGpuSuccess);
  EXPECT_EQ(gpu_sim_stats().running_kernels, 0);
  ASSERT_EQ(gpu_stream_destroy(s), kGpuSuccess);
}

TEST_F(GpuRuntimeTest, SymbolCopiesAreBoundsChecked) {
  uint64_t v[5] = {};
  uint64_t addr = 0;
  size_t size = 0;
  ASSERT_EQ(gpu_get_symbol_address("test_variable", addr), kGpuSuccess);
  // The simulated device address of a variable is the address of its host array.
  EXPECT_EQ(addr, reinterpret_cast<uint64_t>(test_variable));
  ASSERT_EQ(gpu_get_symbol_size("test_variable", size), kGpuSuccess);
  EXPECT_EQ(size, 32u);
  // Against 32 bytes, 40 is too long, and 8 at offset 32 would end at 40; 8 at offset 24 ends
  // exactly at 32 and is accepted.
  EXPECT_EQ(gpu_memcpy_to_symbol("test_variable", v, 40), kGpuErrorInvalidValue);
  EXPECT_EQ(gpu_memcpy_to_symbol("test_variable", v, 8, 32), kGpuErrorInvalidValue);
  EXPECT_EQ(gpu_memcpy_to_symbol("test_variable", v, 8, 24), kGpuSuccess);
  EXPECT_EQ(gpu_memcpy_from_symbol(v, "no_such_variable", 8), kGpuErrorInvalidSymbol);
  EXPECT_EQ(gpu_get_symbol_address("no_such_variable", addr), kGpuErrorInvalidSymbol);
}

TEST_F(GpuRuntimeTest, SharedHostMemoryGetsASecondViewOfTheSameBytes) {
  // A shared mapping of a memory file can be mapped a second time at another address, which gives
  // two views of the same pages.
  int fd = memfd_create("phys", 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
  auto* base = static_cast<uint8_t*>(mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  ASSERT_NE(base, MAP_FAILED);
  // The mapping keeps the file's memory alive after the descriptor is closed.
  close(fd);
  uint8_t* host = base + 0x3000;
  ASSERT_EQ(gpu_host_register(host, 0x2000, kGpuHostRegisterPortable | kGpuHostRegisterMapped), kGpuSuccess);
  uint64_t dptr = 0;
  // Asks with a pointer inside the range; the offset must carry over, so taking 0x10 off again
  // gives the start of the device view.
  ASSERT_EQ(gpu_host_get_device_pointer(dptr, host + 0x10), kGpuSuccess);
  auto* dev = reinterpret_cast<uint8_t*>(dptr) - 0x10;
  // With kOneViewPerRange set the addresses are not required to differ; the byte checks that
  // follow apply in both cases.
  if (!kOneViewPerRange) {
    EXPECT_NE(dev, host);
  }
  // The last byte of the 0x2000 registered, so the view has to cover the whole range. The two
  // writes check both directions.
  host[0x1fff] = 0xab;
  EXPECT_EQ(dev[0x1fff], 0xab);
  dev[5] = 0xcd;
  EXPECT_EQ(host[5], 0xcd);

  GpuPointerAttributes pa;
  ASSERT_EQ(gpu_pointer_get_attributes(pa, dev + 8), kGpuSuccess);
  EXPECT_EQ(pa.type, GpuMemoryType::kHost);
  // A device address is translated back to the host address at the same offset, even though the
  // query used the other view.
  EXPECT_EQ(pa.host_pointer, reinterpret_cast<uint64_t>(host + 8));
  EXPECT_EQ(pa.flags, 3u);

  // One range lies inside the registration; the next starts a page before it and, being 0x1001
  // long, overlaps it by a single byte. Both must be refused.
  EXPECT_EQ(gpu_host_register(host + 0x1000, 0x1000, 3), kGpuErrorHostMemoryAlreadyRegistered);
  EXPECT_EQ(gpu_host_register(host - 0x1000, 0x1001, 3), kGpuErrorHostMemoryAlreadyRegistered);
  // Unregistering takes the start address that was registered, not an address within the range.
  EXPECT_EQ(gpu_host_unregister(host + 0x1000), kGpuErrorHostMemoryNotRegistered);
  ASSERT_EQ(gpu_sim_stats().host_registrations.size(), 1u);
  EXPECT_EQ(gpu_host_unregister(host), kGpuSuccess);
  EXPECT_TRUE(gpu_sim_stats().host_registrations.empty());
  munmap(base, 1 << 20);
}

// Vector memory is private rather than a shared mapping, so no second view is made and the device
// pointer equals the host pointer.
TEST_F(GpuRuntimeTest, PrivateHostMemoryKeepsOneAddress) {
  std::vector<uint8_t> buf(8192);
  ASSERT_EQ(gpu_host_register(buf.data(), buf.size(), 3), kGpuSuccess);
  uint64_t dptr = 0;
  ASSERT_EQ(gpu_host_get_device_pointer(dptr, buf.data()), kGpuSuccess);
  EXPECT_EQ(dptr, reinterpret_cast<uint64_t>(buf.data()));
  EXPECT_EQ(gpu_host_unregister(buf.data()), kGpuSuccess);
}

TEST_F(GpuRuntimeTest, DeviceMemoryIsTracked) {
  void* p = nullptr;
  ASSERT_EQ(gpu_malloc(&p, 1000), kGpuSuccess);
  uint64_t q = 0;
  ASSERT_EQ(gpu_cu_mem_alloc(q, 1024), kGpuSuccess);
  EXPECT_EQ(gpu_sim_stats().device_allocations, 2u);
  // Bytes are counted as requested, without rounding: 1000 + 1024 = 2024, summed over both
  // allocation calls.
  EXPECT_EQ(gpu_sim_stats().device_allocated_bytes, 2024u);
  uint64_t tok = 0;
  uint32_t va = 0;
  EXPECT_EQ(gpu_cu_pointer_get_p2p_tokens(q, tok, va), kGpuErrorNotSupported);
  EXPECT_EQ(gpu_free(p), kGpuSuccess);
  // The first free removed the pointer from the tracked allocations, so a second one is reported
  // as an error.
  EXPECT_EQ(gpu_free(p), kGpuErrorInvalidDevicePointer);
  EXPECT_EQ(gpu_cu_mem_free(q), kGpuSuccess);
  EXPECT_EQ(gpu_sim_stats().device_allocations, 0u);
}

TEST_F(GpuRuntimeTest, FaultsHitTheNthCallForCountCalls) {
  // The fields are the call, the first call to fail, the error and how many calls fail: starting
  // at call 2 for 2 calls, calls 2 and 3 fail and call 4 succeeds again.
  gpu_sim_add_fault({"gpu_set_device", 2, kGpuErrorInsufficientDriver, 2});
  EXPECT_EQ(gpu_set_device(0), kGpuSuccess);
  EXPECT_EQ(gpu_set_device(0), kGpuErrorInsufficientDriver);
  EXPECT_EQ(gpu_set_device(0), kGpuErrorInsufficientDriver);
  EXPECT_EQ(gpu_set_device(0), kGpuSuccess);
  // With a count of 0 the fault is not used up by the first failure; the second call fails too,
  // and the pointer stays null.
  gpu_sim_add_fault({"gpu_malloc", 1, kGpuErrorMemoryAllocation, 0});
  void* p = nullptr;
  EXPECT_EQ(gpu_malloc(&p, 8), kGpuErrorMemoryAllocation);
  EXPECT_EQ(gpu_malloc(&p, 8), kGpuErrorMemoryAllocation);
  EXPECT_EQ(p, nullptr);
}

TEST_F(GpuRuntimeTest, DevicesFollowTheConfiguration) {
  SimGpuConfig cfg;
  // Device 0 keeps the defaults; changing device 1 alone shows that properties are looked up per
  // device.
  cfg.devices.resize(2);
  cfg.devices[1].sm_count = 10;
  cfg.devices[1].major = 12;
  cfg.devices[1].minor = 0;
  gpu_sim_configure(cfg);
  int n = 0;
  ASSERT_EQ(gpu_get_device_count(n), kGpuSuccess);
  EXPECT_EQ(n, 2);
  GpuDeviceProp p;
  ASSERT_EQ(gpu_get_device_properties(p, 1), kGpuSuccess);
  EXPECT_EQ(p.multi_processor_count, 10);
  EXPECT_EQ(p.major, 12);
  // Two devices have the ordinals 0 and 1, so 2 is the first invalid one.
  EXPECT_EQ(gpu_set_device(2), kGpuErrorInvalidDevice);
  // Nothing has been retained yet, so there is no reference to give back; the retain below brings
  // the count to 1.
  EXPECT_EQ(gpu_cu_primary_ctx_release(0), kGpuErrorInvalidContext);
  EXPECT_EQ(gpu_cu_primary_ctx_retain(0), kGpuSuccess);
  EXPECT_EQ(gpu_sim_stats().primary_ctx_refs, 1);
  // An empty device list gives a different error from a bad ordinal: there is no device at all.
  gpu_sim_configure(SimGpuConfig{{}});
  EXPECT_EQ(gpu_set_device(0), kGpuErrorNoDevice);
}

}  // namespace
}  // namespace vorla::platform
