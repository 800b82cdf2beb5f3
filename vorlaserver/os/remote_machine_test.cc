// The device access layer against a machine in another process: the same answers through the console
// channel's device requests as in-process (the transport here calls the machine's request handler directly;
// the socket only frames the same text).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/machine_client.h"
#include "sim/devtree/device_service.h"
#include "testing/sim/scoped_device_machine.h"
#include "vorlaserver/os/disk_volume.h"
#include "vorlaserver/os/inventory.h"
#include "vorlaserver/os/nvme_query.h"
#include "vorlaserver/os/sysinfo.h"

namespace vorla {
namespace {

// Puts a simulated machine behind the remote client and runs inventory, disk and
// system-information calls through it. The fixture's transport hands each request text to the
// device service and returns the answer as text, so both directions pass through JSON. SetUp
// points the process-wide platform interfaces at the remote ones, and the tests compare what comes
// back with this description or with the machine's own state. The last test uses a transport that
// fails on every request.
constexpr const char* kMachine = R"(
machine: {maker: "Remote Maker", cpu_brand: "Remote CPU"}
nvme:
  - {name: nvme0, nqn: "nqn.r:0", model: "R Model", serial: "RS0", pci_address: "0000:3b:00.0",
     slot_address: "0000:3a:00.0", driver: inbox}
  - {name: nvme1, nqn: "nqn.r:1", pci_address: "0000:3c:00.0", driver: outside}
scsi:
  - {name: scsi0, wwid: "600a0b80005ab3c40000000000000009"}
block:
  - {name: boot0, boot: true}
volumes:
  - {disk: scsi0, mount: "D:\\"}
)";

class RemoteMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dm = m.get();
    remote = platform::make_remote_machine([dm](const std::string& req, std::string& resp) {
      nlohmann::json out;
      // A request that is not served returns false, the same result that the unreachable transport
      // in the last test gives.
      if (!sim::serve_device_request(*dm, nlohmann::json::parse(req), out)) return false;
      resp = out.dump();
      return true;
    });
    platform::set_devtree(remote.devtree);
    platform::set_storage(remote.storage);
    platform::set_wmi(remote.wmi);
    platform::set_registry(remote.registry);
    platform::set_cpu(remote.cpu);
  }
  // Declared before remote and so destroyed after it, because the transport holds a plain pointer
  // to this machine.
  sim::ScopedDeviceMachine m{kMachine};
  platform::RemoteMachine remote;
};

TEST_F(RemoteMachineTest, InventoryAndLookups) {
  NVMeInventory inv;
  ASSERT_EQ(list_nvme_subsystems(inv), 0);
  // Two controllers are described, but only nvme0, the one with the inbox driver, is expected in
  // the list. nvme1 can still be looked up by its NQN below.
  ASSERT_EQ(inv.subsystems.size(), 1u);
  const auto& s = inv.subsystems.at("nqn.r:0");
  EXPECT_EQ(s.model, "R Model");
  EXPECT_EQ(s.ctrl_address(), "0000:3b:00.0");
  PCIAddress slot = 0;
  ASSERT_EQ(get_slot_bdf_by_nqn("nqn.r:0", slot, false), 0);
  EXPECT_EQ(pci_addr_to_string(slot), "0000:3a:00.0");
  EXPECT_EQ(get_slot_bdf_by_nqn("nqn.r:1", slot, true), -22);  // no slot port: the root has no location
  std::string path;
  EXPECT_EQ(get_devpath_by_nqn("nqn.r:1", path, true), 0);
  bool vwc = false;
  EXPECT_EQ(vorla_os_nvme_get_vwc(path, vwc), 0);
  EXPECT_TRUE(vwc);
}

TEST_F(RemoteMachineTest, DisksVolumesAndFacts) {
  const std::string disk = m->disk_path("scsi0");
  EXPECT_TRUE(os_disk_has_volume(disk));
  ASSERT_EQ(os_disk_set_offline(disk, true), 0);
  EXPECT_TRUE(m->disk_state("scsi0")->offline);
  // Taking the disk offline is expected to make it read-only as well; both flags are checked on
  // the machine itself and not through the remote.
  EXPECT_TRUE(m->disk_state("scsi0")->read_only);
  std::string out;
  ASSERT_EQ(os_get_sysinfo(out, "sys_vendor"), 0);
  EXPECT_EQ(out, "Remote Maker");
  EXPECT_EQ(cpu_brand_string(), "Remote CPU");
  bool changed = false;
  os_enable_hags(changed);
  EXPECT_TRUE(changed);
  auto ids = get_boot_disk_ids();
  EXPECT_FALSE(ids.empty());
}

TEST(UnreachableMachine, AnswersLikeAnEmptyMachine) {
  // With no answer from the machine, listing disks still succeeds with an empty set, while the
  // disk size gives -EACCES (-13) and the vendor text gives -1.
  auto remote = platform::make_remote_machine([](const std::string&, std::string&) { return false; });
  platform::set_devtree(remote.devtree);
  platform::set_storage(remote.storage);
  platform::set_wmi(remote.wmi);
  std::set<std::string> disks;
  EXPECT_EQ(os_list_disks(disks, false, false), 0);
  EXPECT_TRUE(disks.empty());
  uint64_t size = 0;
  EXPECT_EQ(os_get_disk_size("\\\\.\\PHYSICALDRIVE0", size), -13);
  std::string out;
  EXPECT_EQ(os_get_sysinfo(out, "sys_vendor"), -1);
  // remote is local to this test, so the interfaces taken from it are cleared before a later test
  // can use them.
  platform::set_devtree(nullptr);
  platform::set_storage(nullptr);
  platform::set_wmi(nullptr);
}

}  // namespace
}  // namespace vorla
