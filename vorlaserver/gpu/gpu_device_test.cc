/*
 * Exercises GPUDevice and its free functions against a simulated GPU runtime, NVML and DMA driver,
 * so no hardware is needed. Tests set up a simulated GPU, make a chosen call fail where needed,
 * then check the return value, the log text and the simulator's own records, such as context
 * references, registrations and live streams. The simulator is state shared by the whole process,
 * so the fixture configures it before a test and resets it afterwards. The mapping tests add a
 * fake driver, which must outlive the device that unmaps through it.
 */
#include "vorlaserver/gpu/gpu_device.h"

#include <cstring>

#include <gtest/gtest.h>

#include "platform/gpu_runtime.h"
#include "platform/gpu_sim.h"
#include "platform/nvml.h"
#include "platform/sanitizer.h"
#include "testing/gpu/gpu_test_support.h"

namespace vorla {
namespace {

using platform::SimGpuConfig;

class GpuDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override { configure(SimGpuConfig{}); }
  void TearDown() override { platform::gpu_sim_reset(); }
  // Static and separate from SetUp so that a test can start over with another GPU in the middle of
  // its body. NVML is started here directly because the code under test does so just once per
  // process, which would not serve later configurations.
  static void configure(const SimGpuConfig& cfg) {
    platform::gpu_sim_configure(cfg);
    (void)platform::nvml_init();
  }
};

TEST(GpuUuidText, LowerCaseEightFourFourFourTwelve) {
  // Upper-case hex digits and bytes such as 0x01 and 0x00 show that the text is lower case and
  // keeps leading zeros.
  const uint8_t u[16] = {0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89, 0x9A, 0xBC, 0xDE, 0xF0, 0x00, 0x11, 0x22, 0x33};
  EXPECT_EQ(gpu_uuid_text(u), "GPU-abcdef01-2345-6789-9abc-def000112233");
}

TEST_F(GpuDeviceTest, CreatePreparesTheDevice) {
  LogCapture log;
  auto gpu = GPUDevice::create(nullptr, 0);
  ASSERT_TRUE(gpu);
  auto st = platform::gpu_sim_stats();
  // One reference is held while the object lives, and the check after reset() expects 0, so create
  // and the destructor have to balance.
  EXPECT_EQ(st.primary_ctx_refs, 1);
  EXPECT_EQ(st.device_flags, platform::kGpuDeviceMapHost);
  EXPECT_EQ(st.stack_limit, 4096u);
  EXPECT_EQ(st.compute_mode, platform::NvmlComputeMode::kExclusiveProcess);
  EXPECT_TRUE(log.has_message("GPU PCI Device: 0000:3b:00.0"));
  EXPECT_TRUE(log.has_message("GPU BAR1 support: false"));
  EXPECT_EQ(gpu_sm_count(), 82);
  EXPECT_EQ(gpu_cc_major(), 8);
  EXPECT_FALSE(gpu->bar1_support());
  EXPECT_EQ(gpu->uuid_text(), "GPU-5a1d7e42-9c03-4b11-8f60-2da43e7710c5");
  gpu.reset();
  EXPECT_EQ(platform::gpu_sim_stats().primary_ctx_refs, 0);
  EXPECT_TRUE(log.has_message("GPUDevice releasing primary ctx"));
}

// Walks the steps in the order create runs them. The first five cases fail before a context
// reference is held, the later ones after it, and the count must be 0 in both groups.
TEST_F(GpuDeviceTest, EachCreateStepFailureLogsAndReleasesTheContext) {
  const std::string nr_text = std::string("Unable to get symbol address of cc_event_nr, ") +
                              platform::gpu_error_string(platform::kGpuErrorInvalidSymbol);
  struct Case {
    const char* call;
    int nth;
    std::string message;
  } cases[] = {
      {"gpu_set_device", 1, "Failed to set current CUDA device"},
      {"gpu_set_device_flags", 1, "Failed to set device flag: 35"},
      {"gpu_set_device", 2, "Failed to set current CUDA device"},
      {"gpu_cu_device_get", 1, "Failed to get CUdevice"},
      {"gpu_cu_primary_ctx_retain", 1, "Failed to retain primary context"},
      {"gpu_get_device_properties", 1, "Failed to get CUDA device properties"},
      {"nvml_device_get_handle_by_uuid", 1, "Failed to get NVML Device"},
      {"gpu_device_get_limit", 1, "Unable to get Stack Size"},
      {"gpu_device_set_limit", 1, "Unable to set Stack Size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Configures the simulator anew for each case, so that call counts and faults of the previous
    // case do not shift the nth call.
    configure(SimGpuConfig{});
    // The number selects which call fails: gpu_set_device appears twice in the table because
    // create selects the device before and after setting the flags.
    platform::gpu_sim_add_fault({c.call, c.nth, platform::kGpuErrorInsufficientDriver, 1});
    LogCapture log;
    EXPECT_FALSE(GPUDevice::create(nullptr, 0));
    EXPECT_TRUE(log.has_message(c.message));
    EXPECT_EQ(platform::gpu_sim_stats().primary_ctx_refs, 0);
  }
  // The first lookup is cc_event_nr and the second cc_event_list, so nth decides which name the
  // message must contain.
  for (int nth : {1, 2}) {
    configure(SimGpuConfig{});
    platform::gpu_sim_add_fault({"gpu_get_symbol_address", nth, platform::kGpuErrorInvalidSymbol, 1});
    LogCapture log;
    EXPECT_FALSE(GPUDevice::create(nullptr, 0));
    EXPECT_TRUE(log.has_message(std::string("Unable to get symbol address of ") + (nth == 1 ? "cc_event_nr" : "cc_event_list") +
                             ", " + platform::gpu_error_string(platform::kGpuErrorInvalidSymbol)));
    EXPECT_EQ(platform::gpu_sim_stats().primary_ctx_refs, 0);
  }
}

TEST_F(GpuDeviceTest, ComputeModeFailureDoesNotFailCreation) {
  platform::gpu_sim_add_fault({"nvml_device_set_compute_mode", 1, platform::kNvmlErrorNoPermission, 1});
  LogCapture log;
  EXPECT_TRUE(GPUDevice::create(nullptr, 0));
  EXPECT_TRUE(log.has_message("Failed to set Exclusive Process Compute Mode"));
}

TEST_F(GpuDeviceTest, ComputeCapabilityGate) {
  struct Case {
    int major, minor;
    // 9 and 10 lie between accepted values, so a simple minimum check in the code would fail this
    // table.
    bool accepted;
  } cases[] = {{6, 1, true}, {7, 5, true}, {8, 6, true}, {12, 0, true}, {9, 0, false}, {10, 0, false}, {5, 2, false}};
  for (const auto& c : cases) {
    SimGpuConfig cfg;
    cfg.devices[0].major = c.major;
    cfg.devices[0].minor = c.minor;
    // Differs from the 82 that the default configuration reports, so a value left over from
    // another test would show up.
    cfg.devices[0].sm_count = 10;
    configure(cfg);
    LogCapture log;
    EXPECT_EQ(static_cast<bool>(GPUDevice::create(nullptr, 0)), c.accepted) << c.major << "." << c.minor;
    EXPECT_EQ(log.has_message("Unsupported compute capability: " + std::to_string(c.major) + "." + std::to_string(c.minor)),
              !c.accepted);
    // Expected for refused GPUs too: create stores both numbers before it tests the major version.
    EXPECT_EQ(gpu_sm_count(), 10);
    EXPECT_EQ(gpu_cc_major(), c.major);
  }
}

TEST_F(GpuDeviceTest, StackLimitAlreadyLargeEnoughIsLeftAlone) {
  SimGpuConfig cfg;
  cfg.devices[0].stack_limit = 8192;
  configure(cfg);
  ASSERT_TRUE(GPUDevice::create(nullptr, 0));
  EXPECT_EQ(platform::gpu_sim_stats().stack_limit, 8192u);
  // The unchanged limit alone would not tell whether 8192 had been written again, so the call
  // record is searched as well.
  for (const auto& c : platform::gpu_sim_stats().calls) EXPECT_NE(c, "gpu_device_set_limit");
}

// The three cases cover the driver limit from both sides, 11039 and 11040, and a refused token
// query. Support ends up false each time, so the log lines are what tells the paths apart.
TEST_F(GpuDeviceTest, Bar1Decision) {
  struct Case {
    int driver;
    int p2p;
    std::vector<std::string> lines;
    std::vector<std::string> absent;
  } cases[] = {
      {11039, 0, {"Driver have page release bug: 11039", "GPU BAR1 support: false"},
       {"Failed to setup bar1 support, disable bar1 support"}},
      {11040, 0, {"GPU BAR1 support: true", "Failed to setup bar1 support, disable bar1 support"}, {}},
      {11040, platform::kGpuErrorNotSupported, {"GPU BAR1 support: false"},
       {"Failed to setup bar1 support, disable bar1 support"}},
  };
  for (const auto& c : cases) {
    SimGpuConfig cfg;
    cfg.driver_version = c.driver;
    cfg.devices[0].p2p_tokens_result = c.p2p;
    configure(cfg);
    LogCapture log;
    auto gpu = GPUDevice::create(nullptr, 0);
    ASSERT_TRUE(gpu);
    EXPECT_FALSE(gpu->bar1_support());
    for (const auto& l : c.lines) EXPECT_TRUE(log.has_message(l)) << l;
    for (const auto& l : c.absent) EXPECT_FALSE(log.has_message(l)) << l;
    // The probe's 1024-byte block must be gone again, also when the token query was refused.
    EXPECT_EQ(platform::gpu_sim_stats().device_allocations, 0u);
  }
}

TEST_F(GpuDeviceTest, ClockReadAndLock) {
  auto gpu = GPUDevice::create(nullptr, 0);
  ASSERT_TRUE(gpu);
  platform::gpu_sim_script_sm_clock(0, {1395});
  EXPECT_EQ(gpu->get_gpu_clock(), 1395u);
  gpu->set_gpu_clock(1380);
  // One locked pair with equal ends: the same value serves as minimum and maximum.
  EXPECT_EQ(platform::gpu_sim_stats().locked_clocks, (std::vector<std::pair<unsigned, unsigned>>{{1380, 1380}}));
  LogCapture log;
  platform::gpu_sim_add_fault({"nvml_device_get_clock_info", 1, platform::kNvmlErrorUnknown, 1});
  EXPECT_EQ(gpu->get_gpu_clock(), 0u);
  EXPECT_TRUE(log.has_message("Failed to get GPU clock"));
  platform::gpu_sim_add_fault({"nvml_device_set_gpu_locked_clocks", 1, platform::kNvmlErrorNoPermission, 1});
  gpu->set_gpu_clock(1300);
  EXPECT_TRUE(log.has_message("Failed to set GPU clock"));
}

TEST_F(GpuDeviceTest, TccModeCheck) {
  // Starts as true so that the first check proves the function clears it.
  bool reboot = true;
  EXPECT_TRUE(ensure_tcc_mode(0, reboot));
  EXPECT_FALSE(reboot);

  // The switch changes just the pending model. The current one stays WDDM, so the failure cases
  // below still get as far as the set call.
  platform::gpu_sim_set_driver_model(0, platform::NvmlDriverModel::kWddm, platform::NvmlDriverModel::kWddm);
  LogCapture log;
  EXPECT_TRUE(ensure_tcc_mode(0, reboot));
  EXPECT_TRUE(reboot);
  EXPECT_EQ(platform::gpu_sim_stats().pending_driver_model, platform::NvmlDriverModel::kWdm);
  EXPECT_TRUE(log.has_message("Current not run at TCC mode."));
  EXPECT_TRUE(log.has_message("Set TCC mode success, Please rebbot OS."));

  struct Case {
    const char* call;
    const char* message;
  } cases[] = {{"gpu_get_device_properties", "Failed to get CUDA device properties"},
               {"nvml_device_get_handle_by_uuid", "Failed to get NVML Device"},
               {"nvml_device_get_driver_model", "Failed to Get DriverModel!"},
               {"nvml_device_set_driver_model", "Failed to set TCC Mode."}};
  for (const auto& c : cases) {
    // 999 is just a nonzero code, as the function tests for success alone. The cases follow its
    // call order, each getting one step further.
    platform::gpu_sim_add_fault({c.call, 1, 999, 1});
    log.clear();
    EXPECT_FALSE(ensure_tcc_mode(0, reboot)) << c.call;
    // The successful switch above left reboot true, so the first failing case also shows that the
    // flag is cleared before anything can fail.
    EXPECT_FALSE(reboot);
    EXPECT_TRUE(log.has_message(c.message)) << c.call;
  }
}

// ---- Range mapping --------------------------------------------------------------------------------------

class GpuMapTest : public GpuDeviceTest {
 protected:
  void SetUp() override {
    GpuDeviceTest::SetUp();
    driver_ = std::make_unique<test::FakeDmaDriver>();
    handle_ = driver_->open_handle();
    ASSERT_TRUE(handle_);
    gpu_ = GPUDevice::create(handle_, 0);
    ASSERT_TRUE(gpu_);
  }
  // Order matters: the device's destructor unmaps through the handle, and the handle comes from
  // the driver, so they go in the reverse order of SetUp.
  void TearDown() override {
    gpu_.reset();
    handle_.reset();
    driver_.reset();
    GpuDeviceTest::TearDown();
  }
  uint64_t buf(uint32_t i) { return driver_->prealloc().addr[i]; }

  std::unique_ptr<test::FakeDmaDriver> driver_;
  std::shared_ptr<VorlaHandle> handle_;
  std::shared_ptr<GPUDevice> gpu_;
};

TEST_F(GpuMapTest, MappedRangeHasThreeViewsOfTheSameBytes) {
  const uint64_t phys = buf(1);
  DmaAddr a = gpu_->map_host_range(phys, 65536, true);
  ASSERT_NE(a.phys, 0u);
  EXPECT_EQ(a.phys, phys);
  // Where the platform gives a range a single view, the host and GPU addresses may be equal, so
  // the comparison is skipped there.
  if (!platform::kOneViewPerRange) {
    EXPECT_NE(a.uva, a.dptr);
  }
  EXPECT_NE(a.uva, a.phys);
  EXPECT_NE(a.dptr, a.phys);
  // A byte written through the host address must be readable through the GPU address and in the
  // driver's own memory, which proves that the three refer to the same bytes.
  reinterpret_cast<uint8_t*>(a.uva)[100] = 0x5a;
  EXPECT_EQ(reinterpret_cast<uint8_t*>(a.dptr)[100], 0x5a);
  EXPECT_EQ(driver_->host(phys)[100], 0x5a);
  auto regs = platform::gpu_sim_stats().host_registrations;
  ASSERT_EQ(regs.size(), 1u);
  // 3 is portable plus mapped, the flags for RAM. The second range below is mapped with is_ram
  // false and must show 7, with the I/O memory flag added.
  EXPECT_EQ(regs[0].flags, 3u);

  DmaAddr db = gpu_->map_host_range(buf(5185), 4096, false);
  ASSERT_NE(db.phys, 0u);
  regs = platform::gpu_sim_stats().host_registrations;
  ASSERT_EQ(regs.size(), 2u);
  // Matched by host address, so the test does not depend on the order in which registrations are
  // listed.
  for (const auto& r : regs) EXPECT_EQ(r.flags, r.host == db.uva ? 7u : 3u);
}

TEST_F(GpuMapTest, RemappingAndQueuedReleases) {
  LogCapture log;
  const uint64_t p1 = buf(1), p2 = buf(2);
  DmaAddr a = gpu_->map_host_range(p1, 65536, true);
  DmaAddr b = gpu_->map_host_range(p2, 65536, true);
  ASSERT_NE(a.phys, 0u);
  ASSERT_NE(b.phys, 0u);
  // Remembered so that the repeated request can be shown not to reach the driver again.
  const int maps = driver_->map_calls;

  // Same address, same length: the same three numbers and no new mapping; a queued release is cancelled.
  gpu_->queue_unmap(p1, 65536);
  EXPECT_EQ(gpu_->queued_unmaps().size(), 1u);
  DmaAddr again = gpu_->map_host_range(p1, 65536, true);
  EXPECT_EQ(again.uva, a.uva);
  EXPECT_EQ(again.dptr, a.dptr);
  EXPECT_EQ(again.phys, a.phys);
  EXPECT_EQ(driver_->map_calls, maps);
  EXPECT_TRUE(gpu_->queued_unmaps().empty());

  // Another length fails and leaves the first mapping alone.
  DmaAddr bad = gpu_->map_host_range(p1, 4096, true);
  // The OR is 0 just when the three fields are 0, which is the failure value.
  EXPECT_EQ(bad.uva | bad.dptr | bad.phys, 0u);
  EXPECT_TRUE(log.has_message(fmt::format("GPUDevice: {}~65536 already mapped with different len 4096",
                                       reinterpret_cast<void*>(p1))));
  EXPECT_EQ(gpu_->mapped_ranges().count(p1), 1u);

  // Queued ranges stay usable until the flush, which releases them in ascending order.
  gpu_->queue_unmap(p2, 65536);
  // Queued as p2, then p1, while the check below sorts the two addresses, so release order has to
  // come from the address and not from the queueing.
  gpu_->queue_unmap(p1, 65536);
  EXPECT_EQ(gpu_->mapped_ranges().size(), 2u);
  gpu_->flush_unmap_queue();
  EXPECT_TRUE(gpu_->mapped_ranges().empty());
  EXPECT_EQ(driver_->unmap_order(), (std::vector<uint64_t>{std::min(p1, p2), std::max(p1, p2)}));
  EXPECT_TRUE(driver_->live_maps().empty());
  EXPECT_TRUE(platform::gpu_sim_stats().host_registrations.empty());

  log.clear();
  // After the flush p1 is no longer known, so both calls must log and do nothing: one message each
  // makes two.
  gpu_->queue_unmap(p1, 65536);
  gpu_->unmap_host_range(p1, 65536);
  EXPECT_EQ(log.count("Physical address not mapped"), 2u);
}

TEST_F(GpuMapTest, MappingFailuresGiveTheZeroTriple) {
  LogCapture log;
  const uint64_t p = buf(3);
  driver_->fail_map_phys = p;
  DmaAddr a = gpu_->map_host_range(p, 65536, true);
  EXPECT_EQ(a.phys, 0u);
  EXPECT_TRUE(log.has_message(fmt::format("GPUDevice: failed to mmap {}", reinterpret_cast<void*>(p))));
  // Lets the driver map p again, so that the loop below gets past the mapping and fails at the
  // registration steps.
  driver_->fail_map_phys = 0;

  // Both faults strike after the driver has mapped the range, so the mapping has to be undone; for
  // the second one the host registration has to go as well.
  for (const char* call : {"gpu_host_register", "gpu_host_get_device_pointer"}) {
    platform::gpu_sim_add_fault({call, 1, platform::kGpuErrorInvalidValue, 1});
    log.clear();
    a = gpu_->map_host_range(p, 65536, true);
    EXPECT_EQ(a.phys, 0u) << call;
    EXPECT_TRUE(log.contains("GPUDevice: failed to register host mem ")) << call;
    EXPECT_TRUE(driver_->live_maps().empty()) << call;
    EXPECT_TRUE(platform::gpu_sim_stats().host_registrations.empty()) << call;
    EXPECT_TRUE(gpu_->mapped_ranges().empty()) << call;
  }
}

TEST_F(GpuMapTest, DestructorFlushesQueuedRanges) {
  const uint64_t p = buf(4);
  ASSERT_NE(gpu_->map_host_range(p, 65536, true).phys, 0u);
  ASSERT_NE(gpu_->map_host_range(buf(5), 65536, true).phys, 0u);
  gpu_->queue_unmap(p, 65536);
  gpu_.reset();
  auto live = driver_->live_maps();
  EXPECT_EQ(live.count(p), 0u);
  // Whether a range is released on destruction depends on queue_unmap having been called for it,
  // not on the device going away.
  EXPECT_EQ(live.count(buf(5)), 1u);  // never queued: stays mapped
}

// ---- Event list -----------------------------------------------------------------------------------------

TEST_F(GpuDeviceTest, EventListFetchAndClear) {
  auto gpu = GPUDevice::create(nullptr, 0);
  ASSERT_TRUE(gpu);
  std::vector<uint64_t> events(8192);
  // Each entry carries its own index, so a shifted or short copy would show: entry 3 is
  // 0x0100000000000003.
  for (size_t i = 0; i < events.size(); ++i) events[i] = (uint64_t{1} << 56) | i;
  ASSERT_EQ(platform::gpu_memcpy_to_symbol("cc_event_list", events.data(), 65536), platform::kGpuSuccess);
  auto set_count = [](uint32_t n) {
    ASSERT_EQ(platform::gpu_memcpy_to_symbol("cc_event_nr", &n, 4), platform::kGpuSuccess);
  };
  // A value no step here produces, so the 0 expected after the failed fetch must have been written
  // by it.
  uint32_t count = 99;
  const uint64_t* entries = nullptr;
  LogCapture log;

  set_count(0);
  // -5 is -EIO. An empty list is answered like an error, with count and entries cleared.
  EXPECT_EQ(gpu->fetch_event_list(count, entries), -5);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(entries, nullptr);

  // The largest count allowed: 8192 entries of 8 bytes fill the 65536-byte buffer exactly. One
  // more, 8193, must be refused below.
  set_count(8192);
  ASSERT_EQ(gpu->fetch_event_list(count, entries), 0);
  EXPECT_EQ(count, 8192u);
  EXPECT_EQ(std::memcmp(entries, events.data(), 65536), 0);

  set_count(8193);
  EXPECT_EQ(gpu->fetch_event_list(count, entries), -5);
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(log.has_message("Reported invalid event number: 8193"));

  // Empties the call record, so that the check two steps on proves the count is refused, with -22
  // for -EINVAL, before any GPU call.
  platform::gpu_sim_clear_calls();
  EXPECT_EQ(gpu->clear_event_list(8193), -22);
  EXPECT_TRUE(log.has_message("Invalid event number: 8193"));
  EXPECT_TRUE(platform::gpu_sim_stats().calls.empty());

  set_count(3);
  ASSERT_EQ(gpu->clear_event_list(3), 0);
  uint32_t n = 1;
  uint64_t first[4] = {};
  ASSERT_EQ(platform::gpu_memcpy_from_symbol(&n, "cc_event_nr", 4), platform::kGpuSuccess);
  // Reads 32 bytes, one entry more than the 3 that were cleared. The fourth must still hold its
  // old value, which shows that the clear stops at count.
  ASSERT_EQ(platform::gpu_memcpy_from_symbol(first, "cc_event_list", 32), platform::kGpuSuccess);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(first[0] | first[1] | first[2], 0u);
  EXPECT_EQ(first[3], events[3]);

  platform::gpu_sim_add_fault({"gpu_stream_create", 1, platform::kGpuErrorMemoryAllocation, 1});
  EXPECT_EQ(gpu->clear_event_list(1), -5);
  EXPECT_TRUE(log.has_message(std::string("clear_event_list Failed to create copy stream, ") +
                           platform::gpu_error_string(platform::kGpuErrorMemoryAllocation)));
  // Counts the streams of the whole test, so the early exits of the fetches above must have
  // destroyed theirs too.
  EXPECT_EQ(platform::gpu_sim_stats().live_streams, 0);
}

}  // namespace
}  // namespace vorla
