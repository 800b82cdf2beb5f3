/*
 * Checks the GPU management calls against a simulated machine with two devices. The fixture
 * configures the simulator and initialises the library before each test, and resets the simulator
 * afterwards because its state is shared by the whole process. Tests get a handle by index or
 * UUID, act through it, then compare the answers with scripted values or with what the simulator
 * recorded. Tests that need another starting state change the simulator first.
 */
#include "platform/nvml.h"

#include <gtest/gtest.h>

#include "platform/gpu_sim.h"

namespace vorla::platform {
namespace {

class NvmlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SimGpuConfig cfg;
    cfg.devices.resize(2);
    // Only the last byte differs from the default UUID, so the second device's text ends in 01
    // where the default ends in c5.
    cfg.devices[1].uuid[15] = 0x01;
    cfg.devices[1].pci_bus = 0x5e;
    cfg.devices[1].serial = "SN-2";
    gpu_sim_configure(cfg);
    ASSERT_EQ(nvml_init(), kNvmlSuccess);
  }
  void TearDown() override { gpu_sim_reset(); }
};

TEST_F(NvmlTest, CallsBeforeInitAreRefused) {
  // Undoes the nvml_init made by SetUp, so the lookup below meets an uninitialised library.
  gpu_sim_reset();
  NvmlDevice d;
  EXPECT_EQ(nvml_device_get_handle_by_uuid("GPU-5a1d7e42-9c03-4b11-8f60-2da43e7710c5", d), kNvmlErrorUninitialized);
  SimGpuConfig cfg;
  cfg.nvml_init_result = kNvmlErrorDriverNotLoaded;
  gpu_sim_configure(cfg);
  EXPECT_EQ(nvml_init(), kNvmlErrorDriverNotLoaded);
}

TEST_F(NvmlTest, HandlesAreFoundByUuidText) {
  NvmlDevice d;
  ASSERT_EQ(nvml_device_get_handle_by_uuid("GPU-5a1d7e42-9c03-4b11-8f60-2da43e771001", d), kNvmlSuccess);
  EXPECT_EQ(d.index, 1);
  std::string serial, uuid;
  ASSERT_EQ(nvml_device_get_serial(d, serial), kNvmlSuccess);
  EXPECT_EQ(serial, "SN-2");
  ASSERT_EQ(nvml_device_get_uuid(d, uuid), kNvmlSuccess);
  EXPECT_EQ(uuid, "GPU-5a1d7e42-9c03-4b11-8f60-2da43e771001");
  NvmlPciInfo pci;
  ASSERT_EQ(nvml_device_get_pci_info(d, pci), kNvmlSuccess);
  EXPECT_EQ(pci.bus_id, "00000000:5E:00.0");
  EXPECT_EQ(nvml_device_get_handle_by_uuid("GPU-00000000-0000-0000-0000-000000000000", d), kNvmlErrorNotFound);
  // The fixture has two devices, so index 7 is outside the list and the handle check refuses it.
  EXPECT_EQ(nvml_device_get_serial(NvmlDevice{7}, serial), kNvmlErrorInvalidArgument);
}

TEST_F(NvmlTest, ClockReadingsFollowTheScriptThenTheLockedClock) {
  NvmlDevice d;
  ASSERT_EQ(nvml_device_get_handle_by_index(0, d), kNvmlSuccess);
  // Two scripted values answer the loop's two reads. The third read finds the script empty and
  // gets the default 1695, and the fourth, after the lock, gets 1380.
  gpu_sim_script_sm_clock(0, {1395, 1380});
  unsigned mhz = 0;
  std::vector<unsigned> seen;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(nvml_device_get_clock_info(d, NvmlClockType::kSm, mhz), kNvmlSuccess);
    seen.push_back(mhz);
  }
  ASSERT_EQ(nvml_device_get_clock_info(d, NvmlClockType::kSm, mhz), kNvmlSuccess);
  seen.push_back(mhz);
  ASSERT_EQ(nvml_device_set_gpu_locked_clocks(d, 1380, 1380), kNvmlSuccess);
  ASSERT_EQ(nvml_device_get_clock_info(d, NvmlClockType::kSm, mhz), kNvmlSuccess);
  seen.push_back(mhz);
  EXPECT_EQ(seen, (std::vector<unsigned>{1395, 1380, 1695, 1380}));
  EXPECT_EQ(gpu_sim_stats().locked_clocks, (std::vector<std::pair<unsigned, unsigned>>{{1380, 1380}}));
  // The minimum is above the maximum, so the call is refused.
  EXPECT_EQ(nvml_device_set_gpu_locked_clocks(d, 1400, 1300), kNvmlErrorInvalidArgument);
}

TEST_F(NvmlTest, DriverModelSwitchWaitsForRestart) {
  // Current and pending start equal, so the difference seen below can come only from the set call.
  gpu_sim_set_driver_model(0, NvmlDriverModel::kWddm, NvmlDriverModel::kWddm);
  NvmlDevice d;
  ASSERT_EQ(nvml_device_get_handle_by_index(0, d), kNvmlSuccess);
  ASSERT_EQ(nvml_device_set_driver_model(d, NvmlDriverModel::kWdm, true), kNvmlSuccess);
  NvmlDriverModel cur, pend;
  ASSERT_EQ(nvml_device_get_driver_model(d, cur, pend), kNvmlSuccess);
  EXPECT_EQ(cur, NvmlDriverModel::kWddm);
  EXPECT_EQ(pend, NvmlDriverModel::kWdm);
}

TEST_F(NvmlTest, ComputeModeTemperatureAndFaults) {
  NvmlDevice d;
  ASSERT_EQ(nvml_device_get_handle_by_index(0, d), kNvmlSuccess);
  ASSERT_EQ(nvml_device_set_compute_mode(d, NvmlComputeMode::kExclusiveProcess), kNvmlSuccess);
  EXPECT_EQ(gpu_sim_stats().compute_mode, NvmlComputeMode::kExclusiveProcess);
  // One scripted value: the first read gives 83 and the second falls back to the default 45.
  gpu_sim_script_temperature(0, {83});
  unsigned t = 0;
  ASSERT_EQ(nvml_device_get_temperature(d, t), kNvmlSuccess);
  EXPECT_EQ(t, 83u);
  ASSERT_EQ(nvml_device_get_temperature(d, t), kNvmlSuccess);
  EXPECT_EQ(t, 45u);
  // The same call succeeded earlier in this test, so the refusal below comes from the added fault.
  gpu_sim_add_fault({"nvml_device_set_compute_mode", 1, kNvmlErrorNoPermission, 1});
  EXPECT_EQ(nvml_device_set_compute_mode(d, NvmlComputeMode::kDefault), kNvmlErrorNoPermission);
}

}  // namespace
}  // namespace vorla::platform
