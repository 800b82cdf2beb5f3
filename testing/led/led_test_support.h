// Test bench of the LED tests: a simulated machine in-process with four bays (slot-control ports, one
// port with native enclosure management, one in a PCI domain above 0xFFFF), its management controller,
// a private product folder, the control device, and readers of what the bays show.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "blockport/blockport.h"
#include "platform/test_clock.h"
#include "sim/devtree/device_machine.h"
#include "sim/machine/machine.h"
#include "testing/sim/small_machine.h"
#include "vorlaapi.pb.h"
#include "vorlaserver/led/ipmi.h"
#include "vorlaserver/led/led_manager.h"
#include "vorlaserver/os/vorla_handle.h"

namespace vorla::ledtest {

// Slot ports and drive controllers of the bench.
inline constexpr PCIAddress kSlotA = make_pci_address(0, 0x3a, 0, 0);       // slot 5, slot control
inline constexpr PCIAddress kDevA = make_pci_address(0, 0x3b, 0, 0);
inline constexpr PCIAddress kSlotB = make_pci_address(0, 0x5d, 0, 0);       // slot 6, slot control
inline constexpr PCIAddress kDevB = make_pci_address(0, 0x5e, 3, 1);        // device 3 function 1
inline constexpr PCIAddress kSlotNpem = make_pci_address(0, 0x7a, 0, 0);    // slot 7, NPEM capable
inline constexpr PCIAddress kDevNpem = make_pci_address(0, 0x7b, 0, 0);
inline constexpr PCIAddress kSlotHigh = make_pci_address(0x10000, 0x01, 0, 0);  // slot 8, domain bit 16
inline constexpr PCIAddress kDevHigh = make_pci_address(0x10000, 0x02, 0, 0);
inline constexpr uint32_t kPortPcie = 0x40;  // the simulated ports' PCI Express capability

inline sim::MachineConfig bench_config() {
  sim::MachineConfig cfg;
  cfg.processors = 2;
  cfg.phys_mem_size = 320ull << 20;
  cfg.driver.kern_pool_pages = 1024;
  cfg.driver.gpu_pool_pages = 256;
  const char* ctrl[] = {"0000:3b:00.0", "0000:5e:03.1", "0000:7b:00.0", "10000:02:00.0"};
  const char* port[] = {"0000:3a:00.0", "0000:5d:00.0", "0000:7a:00.0", "10000:01:00.0"};
  for (int i = 0; i < 4; ++i) {
    sim::NvmeControllerConfig c;
    c.name = "nvme" + std::to_string(i);
    c.nqn = "nqn.2026-01.com.ostrana:led" + std::to_string(i);
    c.serial = "LED" + std::to_string(i);
    c.capacity = 16ull << 20;
    c.image = c.name + ".img";
    c.pci_address = ctrl[i];
    c.slot_address = port[i];
    c.slot = uint32_t(5 + i);
    cfg.nvme.push_back(c);
  }
  return cfg;
}

// What one slot shows, as (power, attention) texts of the observer, e.g. ("off", "on").
using Shown = std::pair<std::string, std::string>;

class LedBench : public ::testing::Test {
 protected:
  void SetUp() override { build(bench_config()); }
  void TearDown() override {
    mgr.reset();
    clock_scope.reset();
    if (machine) machine->uninstall_in_process();
    machine.reset();
    if (had_pf_)
      setenv("ProgramFiles", old_pf_.c_str(), 1);
    else
      unsetenv("ProgramFiles");
    dell_reset_server_generation();
  }

  void build(const sim::MachineConfig& cfg) {
    const char* pf = getenv("ProgramFiles");
    had_pf_ = pf != nullptr;
    if (had_pf_) old_pf_ = pf;
    setenv("ProgramFiles", dir.str().c_str(), 1);
    std::filesystem::create_directories(dir.path / "Ostrana");
    std::string err;
    machine = sim::Machine::create((dir.path / "machine").string(), cfg, err);
    ASSERT_TRUE(machine) << err;
    machine->set_miniport(blockport::DriverEntry);
    machine->install_in_process();
    machine->devtree().pci().add_npem(kSlotNpem, true);
    handle = open_kernel_interface();
    ASSERT_TRUE(handle);
    dell_reset_server_generation();
  }

  // The manual clock from now on (the lighter's ticks move only by advance()).
  void use_manual_clock() {
    manual = std::make_shared<platform::ManualClock>();
    clock_scope = std::make_unique<platform::ScopedClock>(manual);
  }
  void make_manager() { mgr = std::make_shared<VorlaLedManager>(handle); }
  // Moves the manual clock one tick on and waits (real time) until the lighter played it.
  void next_tick() {
    uint64_t played = mgr->lighter_ticks();
    manual->advance(std::chrono::milliseconds(kLedTickMs));
    mgr->wait_lighter_ticks(played + 1);
  }

  sim::LedPanel& panel() { return machine->devtree().leds(); }
  sim::SimBmc& bmc() { return machine->devtree().bmc(); }
  Shown shown(PCIAddress slot) {
    for (const auto& s : panel().slots())
      if (s.address == slot) return {s.power, s.attention};
    return {"?", "?"};
  }
  sim::SlotIndicators indicators(PCIAddress slot) {
    for (const auto& s : panel().slots())
      if (s.address == slot) return s;
    return {};
  }
  uint8_t npem_control(PCIAddress slot) {
    return uint8_t(machine->devtree().pci().peek(slot, 0x108, 1));
  }

  // A configuration with the four bench slots (numbers from 5).
  static vlapi::LedConfig bench_led_config() {
    vlapi::LedConfig c;
    c.set_vendor("Ostrana");
    c.set_slot_id_offset(5);
    for (PCIAddress a : {kSlotA, kSlotB, kSlotNpem, kSlotHigh}) {
      c.add_led_bdf(uint32_t(a & 0xFFFFFF));
      c.add_led_domain(pci_domain(a));
    }
    return c;
  }
  static void add_special(vlapi::LedConfig& c, vlapi::LedPattern p,
                          std::initializer_list<std::tuple<vlapi::LedType, vlapi::LedState, uint32_t>> steps) {
    auto& s = (*c.mutable_special_pattern())[p];
    for (auto [type, state, ms] : steps) {
      auto* step = s.add_pattern_steps();
      step->set_type(type);
      step->set_stat(state);
      step->set_ms(ms);
    }
  }
  static PdLedTarget target(PCIAddress slot, PCIAddress dev, vlapi::PhysicalDriveState state = vlapi::PDS_ONLINE) {
    PdLedTarget t;
    t.slot_bdf = slot;
    t.dev_bdf = dev;
    t.devpath = "\\\\?\\scsi#disk&ven_nvme#" + pci_addr_to_string(dev);
    t.state = state;
    return t;
  }
  void write_file(const std::string& rel, const std::string& text) {
    auto p = dir.path / "Ostrana" / "led_conf" / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }

  sim::TempDir dir{"led"};
  std::shared_ptr<sim::Machine> machine;
  std::shared_ptr<VorlaHandle> handle;
  std::shared_ptr<platform::ManualClock> manual;
  std::unique_ptr<platform::ScopedClock> clock_scope;
  std::shared_ptr<VorlaLedManager> mgr;

 private:
  bool had_pf_ = false;
  std::string old_pf_;
};

}  // namespace vorla::ledtest
