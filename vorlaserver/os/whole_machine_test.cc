// The device access layer against the whole simulated machine: the inventory of machine.yaml, a driver
// switch the outside driver then answers for, PCI configuration through the control device, and the same
// machine reached over its socket as vorla_simd serves it.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include "blockport/blockport.h"
#include "platform/machine_client.h"
#include "sim/devtree/device_machine.h"
#include "sim/machine/machine.h"
#include "sim/machine/sim_server.h"
#include "testing/sim/small_machine.h"
#include "vorlaserver/os/inventory.h"
#include "vorlaserver/os/nvme_bind.h"
#include "vorlaserver/os/nvme_query.h"
#include "vorlaserver/os/pci_device.h"
#include "vorlaserver/os/sysinfo.h"
#include "wire/kdriver_codes.h"
#include "wire/nvme_ctrl_info.h"

namespace vorla {
namespace {

// Builds the machine the tests share: two NVMe drives with fixed PCI and slot addresses,
// recognisable facts and a boot disk. The fixture runs it in process and records its device
// notifications. The tests then read or change it through the server's device access functions and
// compare the outcome with what the machine itself reports. The last test sends part of that
// traffic through a socket to the same machine.
sim::MachineConfig machine_config() {
  sim::MachineConfig cfg = sim::small_machine_config();
  cfg.nvme[0].pci_address = "0000:3b:00.0";
  cfg.nvme[0].slot_address = "0000:3a:00.0";
  cfg.nvme[0].slot = 5;
  cfg.nvme[1].pci_address = "0000:5e:00.0";
  cfg.nvme[1].slot_address = "0000:5d:00.0";
  cfg.nvme[1].model = "Whole Model";
  cfg.facts.maker = "Whole Maker";
  cfg.facts.cpu_brand = "Whole CPU";
  sim::BlockDiskConfig boot;
  boot.name = "boot0";
  boot.serial = "WB0";
  boot.boot = true;
  boot.capacity = 16ull << 20;
  boot.image = "boot0.img";
  cfg.block.push_back(boot);
  return cfg;
}

class WholeMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    m = sim::Machine::create(dir.str(), machine_config(), err);
    ASSERT_TRUE(m) << err;
    m->set_miniport(blockport::DriverEntry);
    m->install_in_process();
    // The callback uses this fixture's members, so it takes mu before touching events, just as the
    // test does when it reads them.
    m->subscribe([this](const platform::DeviceNotification& n) {
      std::lock_guard<std::mutex> l(mu);
      // For a custom event the first data byte is the event number and the text starts at byte 4,
      // giving entries such as "event0:nqn...". Other notifications become "disk+" on arrival and
      // "disk-" otherwise.
      if (n.event_type == platform::kDbtCustomEvent)
        events.push_back("event" + std::to_string(n.custom_data[0]) + ":" +
                         std::string(reinterpret_cast<const char*>(n.custom_data.data() + 4)));
      else
        events.push_back(n.event_type == platform::kDbtDeviceArrival ? "disk+" : "disk-");
    });
  }
  void TearDown() override {
    if (m) m->stop();
  }
  uint32_t query(const std::string& nqn) {
    NvmeCtrlInfo info{};
    // The name must fit the field. The zeroed struct supplies the terminator behind a shorter one.
    std::memcpy(info.nqn, nqn.data(), nqn.size());
    // One struct is both request and reply. Only the error matters here: 0 means the outside
    // driver answers for that name.
    return m->control(IOCTL_PCI_NVME_QUERY, &info, sizeof(info), &info, sizeof(info)).error;
  }

  sim::TempDir dir{"whole"};
  std::shared_ptr<sim::Machine> m;
  std::mutex mu;
  std::vector<std::string> events;
};

TEST_F(WholeMachineTest, InventoryAndScsiListMatchTheMachine) {
  NVMeInventory inv;
  ASSERT_EQ(list_nvme_subsystems(inv), 0);
  ASSERT_EQ(inv.subsystems.size(), 1u);  // nvme0 is the outside driver's
  const auto& s = inv.subsystems.at("nqn.2026-01.com.ostrana:test1");
  EXPECT_EQ(s.model, "Whole Model");
  EXPECT_EQ(s.ctrl_address(), "0000:5e:00.0");
  EXPECT_EQ(s.namespaces.at(1).capacity, 128ull << 20);
  std::set<std::string> scsi;
  ASSERT_EQ(scsi_list_disks(scsi), 0);
  EXPECT_EQ(scsi.size(), 2u);
  sim::DriveInfo d;
  ASSERT_TRUE(m->drive("nvme1", &d));
  EXPECT_EQ(d.disk_path, s.namespaces.at(1).dev_path);  // one name for the disk across the machine
  std::string out;
  ASSERT_EQ(os_get_sysinfo(out, "sys_vendor"), 0);
  EXPECT_EQ(out, "Whole Maker");
  EXPECT_EQ(cpu_brand_string(), "Whole CPU");
}

TEST_F(WholeMachineTest, BindHandsTheControllerToTheOutsideDriverAndBack) {
  const std::string nqn = "nqn.2026-01.com.ostrana:test1";
  // Before the switch the outside driver does not know the controller; this makes the 0 after it
  // meaningful.
  EXPECT_NE(query(nqn), 0u);
  ASSERT_EQ(os_set_nvme_driver(m->devtree().controller_path("nvme1"), true), 0);
  EXPECT_EQ(query(nqn), 0u);  // the outside driver now answers for it
  sim::DriveInfo d;
  ASSERT_TRUE(m->drive("nvme1", &d));
  EXPECT_EQ(d.driver, "outside");
  std::string path;
  // While the outside driver holds the controller, the path is found only with true as the last
  // argument; with false the result is -2.
  EXPECT_EQ(get_devpath_by_nqn(nqn, path, true), 0);
  EXPECT_EQ(get_devpath_by_nqn(nqn, path, false), -2);
  ASSERT_EQ(os_set_nvme_driver(path, false), 0);
  EXPECT_NE(query(nqn), 0u);
  // Delivers outstanding notifications first, otherwise the list could still be incomplete when
  // compared.
  m->drain_notifications();
  std::lock_guard<std::mutex> l(mu);
  // Order matters: the system's disk goes before the outside driver reports the drive, and comes
  // back only after that driver has reported it again on release.
  EXPECT_EQ(events, (std::vector<std::string>{"disk-", "event0:" + nqn, "event1:" + nqn, "disk+"}));
}

TEST_F(WholeMachineTest, PciConfigurationThroughTheControlDevice) {
  auto handle = open_kernel_interface();
  ASSERT_TRUE(handle);
  PCIAddress slot = 0;
  ASSERT_EQ(get_slot_bdf_by_nqn("nqn.2026-01.com.ostrana:test1", slot, false), 0);
  PCIDevice port(slot, handle);
  // Capability 0x10 is PCI Express. Its Slot Capabilities register lies at offset 0x14 and holds
  // the physical slot number in bits 19 to 31, hence the shift by 19.
  uint32_t cap = port.find_capability(0x10);
  ASSERT_NE(cap, 0xFFFFFFFFu);
  EXPECT_EQ(port.read_config_long(cap + 0x14) >> 19, 0u);  // slot number 0 for nvme1
  // 0x3a is the bus of the slot address given to nvme0 in machine_config(), where slot is 5: the
  // register then holds 5 << 19 = 0x280000 in those bits.
  PCIDevice port0(make_pci_address(0, 0x3a, 0, 0), handle);
  EXPECT_EQ(port0.read_config_long(port0.find_capability(0x10) + 0x14) >> 19, 5u);
  std::string sku;
  ASSERT_EQ(get_cpu_sku(handle, sku), 0);
  EXPECT_EQ(sku, "none");
}

TEST_F(WholeMachineTest, SameMachineOverItsSocket) {
  sim::SimServer server(m, dir.str() + "/control.sock");
  std::string err;
  ASSERT_TRUE(server.start(err)) << err;
  auto remote = platform::make_remote_machine(platform::socket_machine_transport(dir.str() + "/control.sock"));
  // Only these three services are moved to the socket. The test keeps m as well, so it can check
  // directly what the remote calls did.
  platform::set_devtree(remote.devtree);
  platform::set_storage(remote.storage);
  platform::set_wmi(remote.wmi);
  NVMeInventory inv;
  ASSERT_EQ(list_nvme_subsystems(inv), 0);
  EXPECT_EQ(inv.subsystems.count("nqn.2026-01.com.ostrana:test1"), 1u);
  ASSERT_EQ(bind_nvme_by_nqn("nqn.2026-01.com.ostrana:test1"), 0);
  sim::DriveInfo d;
  // Asks the machine itself, not the socket, which proves that the remote bind changed the same
  // machine.
  ASSERT_TRUE(m->drive("nvme1", &d));
  EXPECT_EQ(d.driver, "outside");
  std::string out;
  ASSERT_EQ(os_get_sysinfo(out, "product_name"), 0);
  // machine_config() leaves the product as the small machine sets it, so the expected text is
  // taken from the configuration.
  EXPECT_EQ(out, m->config().facts.product);
  m->install_in_process();  // back to the in-process services before the server goes away
  server.stop();
}

}  // namespace
}  // namespace vorla
