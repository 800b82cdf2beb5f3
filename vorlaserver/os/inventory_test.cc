// The inventory, lookups by NQN and WWID, and disk identity against a simulated machine.
#include "vorlaserver/os/inventory.h"

#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "testing/sim/scoped_device_machine.h"

namespace vorla {
namespace {

// NVMe on both drivers, one without a subsystem NQN, one without a slot port, a SCSI disk and a boot disk.
constexpr const char* kMachine = R"(
machine: {numa_nodes: 2}
nvme:
  - {name: nvme0, nqn: "nqn.2026-01.com.test:ctrl0", model: "Test NVMe A", serial: "SN0000000001",
     firmware: "FW10", capacity: 1073741824, block_size: 512, pci_address: "0000:3b:00.0",
     slot_address: "0000:3a:02.0", slot: 3, numa_node: 1, driver: inbox}
  - {name: nvme1, nqn: "nqn.2026-01.com.test:ctrl1", model: "Test NVMe B", serial: "SN0000000002",
     firmware: "FW20", capacity: 2147483648, block_size: 4096, pci_address: "10000:5e:00.1",
     numa_node: 0, driver: inbox}
  - {name: nvme2, nqn: "nqn.2026-01.com.test:ctrl2", serial: "SN0000000003", pci_address: "0000:60:00.0",
     slot_address: "0000:5f:01.0", driver: outside}
  - {name: nvme3, subnqn: false, vid: 0x144d, ssvid: 0x144d, serial: "S3EVNX0K123456", model: "SAMSUNG MZQLB960HAJR-00007",
     pci_address: "0000:61:00.0", slot_address: "0000:5f:02.0", driver: inbox}
scsi:
  - {name: scsi0, vendor: "ACME", product: "SAS DISK", serial: "ZS1", wwid: "600a0b80005ab3c40000000000000001",
     capacity: 536870912}
block:
  - {name: boot0, model: "Boot Disk", serial: "B1", boot: true}
)";

// The NQN expected for nvme3, which has no subsystem NQN of its own: a fixed prefix, vid and ssvid
// as four hex digits each (0x144d twice gives 144d144d), the serial padded with spaces to 20
// characters (14 plus 6 here), then the model without trailing padding. Changing nvme3 in kMachine
// means changing this text too.
constexpr const char* kBuiltNqn =
    "nqn.2014.08.org.nvmexpress:144d144dS3EVNX0K123456      SAMSUNG MZQLB960HAJR-00007";

// Builds the simulated machine from kMachine anew for each test, so disks that a test adds through
// m are not part of another test's set-up.
class InventoryTest : public ::testing::Test {
 protected:
  sim::ScopedDeviceMachine m{kMachine};
};

// Follows one controller through the whole inventory: subsystem by NQN, namespace by ID,
// controller by name, and back from the WWID. The keys 1 and "ctrl" are not in kMachine; they are
// what the listing has to choose itself.
TEST_F(InventoryTest, InventoryMatchesTheMachine) {
  NVMeInventory inv;
  ASSERT_EQ(list_nvme_subsystems(inv), 0);
  // The outside-driven controller has no disk: only the three inbox ones are listed.
  ASSERT_EQ(inv.subsystems.size(), 3u);
  ASSERT_EQ(inv.subsystems.count("nqn.2026-01.com.test:ctrl2"), 0u);

  const NVMeSubsystemInfo& a = inv.subsystems.at("nqn.2026-01.com.test:ctrl0");
  EXPECT_EQ(a.vendor, "");
  EXPECT_EQ(a.model, "Test NVMe A");
  // Only the characters given in kMachine are compared, because NVMe serial and firmware fields
  // have a fixed width and may come back padded with spaces.
  EXPECT_EQ(a.serial.substr(0, 12), "SN0000000001");
  EXPECT_EQ(a.fw_rev.substr(0, 4), "FW10");
  ASSERT_EQ(a.namespaces.size(), 1u);
  const NVMeNamespaceInfo& ns = a.namespaces.at(1);
  EXPECT_EQ(ns.name, "ns");
  EXPECT_EQ(ns.capacity, 1073741824u);
  EXPECT_EQ(ns.dev_path, m->disk_path("nvme0"));
  ASSERT_EQ(a.controllers.size(), 1u);
  const NVMeControllerInfo& c = a.controllers.at("ctrl");
  EXPECT_EQ(c.address, "0000:3b:00.0");
  EXPECT_EQ(c.transport, "pcie");
  EXPECT_EQ(c.numa_node, 1);
  EXPECT_EQ(a.ctrl_address(), "0000:3b:00.0");
  EXPECT_EQ(a.ctrl_numa_node(), 1);
  EXPECT_FALSE(a.is_fabric_only());
  // The WWID index must lead back to the same namespace: its entry holds the NQN and namespace ID
  // that find ns in subsystems.
  ASSERT_EQ(inv.wwids.count(ns.wwid), 1u);
  EXPECT_EQ(inv.wwids.at(ns.wwid).nqn, "nqn.2026-01.com.test:ctrl0");
  EXPECT_EQ(inv.wwids.at(ns.wwid).nsid, 1);

  const NVMeSubsystemInfo& b = inv.subsystems.at("nqn.2026-01.com.test:ctrl1");
  // This disk has 4096-byte blocks, so its 2147483648 bytes are 524288 blocks. Counting those
  // blocks as 512 bytes would give 268435456, and the value is also one more than a signed 32-bit
  // integer holds.
  EXPECT_EQ(b.namespaces.at(1).capacity, 2147483648u);
  // The PCI domain has five digits here, so the address text must not be cut to the usual four.
  EXPECT_EQ(b.ctrl_address(), "10000:5e:00.1");
}

// The inventory and the lookup by NQN must build the same text for a controller without an NQN;
// otherwise a subsystem that was listed could not be found again.
TEST_F(InventoryTest, ControllerWithoutNqnGetsTheBuiltForm) {
  NVMeInventory inv;
  ASSERT_EQ(list_nvme_subsystems(inv), 0);
  ASSERT_EQ(inv.subsystems.count(kBuiltNqn), 1u);
  std::string path;
  EXPECT_EQ(get_devpath_by_nqn(kBuiltNqn, path, false), 0);
  EXPECT_EQ(path, m->controller_path("nvme3"));
}

// The two controller lists are disjoint and together cover all four controllers. The boot disk
// belongs to the SCSI list, since it is neither NVMe nor one of the product's own.
TEST_F(InventoryTest, ListsSplitByDriver) {
  std::set<std::string> inbox, outside;
  ASSERT_EQ(vorla_os_nvme_list(inbox, false), 0);
  ASSERT_EQ(vorla_os_nvme_list(outside, true), 0);
  EXPECT_EQ(inbox, (std::set<std::string>{m->controller_path("nvme0"), m->controller_path("nvme1"),
                                          m->controller_path("nvme3")}));
  EXPECT_EQ(outside, std::set<std::string>{m->controller_path("nvme2")});
  std::set<std::string> scsi;
  ASSERT_EQ(scsi_list_disks(scsi), 0);
  EXPECT_EQ(scsi, (std::set<std::string>{m->disk_path("scsi0"), m->disk_path("boot0")}));
}

TEST_F(InventoryTest, LookupsByNqn) {
  std::string path;
  // The stored NQN has no trailing spaces, so this succeeds only if the lookup ignores those in
  // the argument.
  EXPECT_EQ(get_devpath_by_nqn("nqn.2026-01.com.test:ctrl0   ", path, false), 0);
  EXPECT_EQ(path, m->controller_path("nvme0"));
  // The lookup stays within the chosen list: ctrl0 is on the inbox driver, so asking for the
  // outside one gives -ENOENT (-2) instead of falling back.
  EXPECT_EQ(get_devpath_by_nqn("nqn.2026-01.com.test:ctrl0", path, true), -2);
  EXPECT_EQ(get_devpath_by_nqn("nqn.2026-01.com.test:ctrl2", path, true), 0);
  EXPECT_EQ(path, m->controller_path("nvme2"));

  PCIAddress addr = 0;
  ASSERT_EQ(get_bdf_by_nqn("nqn.2026-01.com.test:ctrl0", addr, false), 0);
  EXPECT_EQ(pci_addr_to_string(addr), "0000:3b:00.0");
  ASSERT_EQ(get_slot_bdf_by_nqn("nqn.2026-01.com.test:ctrl0", addr, false), 0);
  EXPECT_EQ(pci_addr_to_string(addr), "0000:3a:02.0");
  ASSERT_EQ(get_slot_bdf_by_nqn("nqn.2026-01.com.test:ctrl2", addr, true), 0);
  EXPECT_EQ(pci_addr_to_string(addr), "0000:5f:01.0");

  // Starts at a value that no lookup returns, so the check below shows that the call wrote the
  // node.
  int32_t node = -7;
  EXPECT_EQ(get_numa_node_by_nqn("nqn.2026-01.com.test:ctrl0", node), 0);
  EXPECT_EQ(node, 1);
  EXPECT_EQ(get_numa_node_by_nqn("nqn.2026-01.com.test:ctrl2", node), 0);  // from the outside list
  EXPECT_EQ(node, 0);
}

// nvme1 has no slot_address in kMachine. Its own address still resolves, while the slot lookup
// finds the controller but cannot read the parent's location, hence -EINVAL (-22) and not the
// -ENOENT of an unknown NQN.
TEST_F(InventoryTest, SlotLookupFailsWhereTheParentHasNoLocation) {
  LogCapture log;
  PCIAddress addr = 0;
  EXPECT_EQ(get_bdf_by_nqn("nqn.2026-01.com.test:ctrl1", addr, false), 0);
  EXPECT_EQ(get_slot_bdf_by_nqn("nqn.2026-01.com.test:ctrl1", addr, false), -22);
  EXPECT_TRUE(log.contains("warning: Get parent device location info failed: "));
}

// The NUMA lookup reports -ENOENT only after both driver lists have been tried. The two address
// lookups log different texts, so the log tells which of them failed.
TEST_F(InventoryTest, UnknownNqn) {
  LogCapture log;
  PCIAddress addr = 0;
  EXPECT_EQ(get_bdf_by_nqn("nqn.none", addr, false), -2);
  EXPECT_TRUE(log.has("error: Failed to get devpath of nqn nqn.none"));
  EXPECT_EQ(get_slot_bdf_by_nqn("nqn.none", addr, false), -2);
  EXPECT_TRUE(log.has("error: [get_slot_bdf_by_nqn]Failed to get devpath of nqn nqn.none"));
  int32_t node = 0;
  EXPECT_EQ(get_numa_node_by_nqn("nqn.none", node), -2);
}

TEST_F(InventoryTest, DiskIdentity) {
  std::string guid;
  int32_t type = 0;
  EXPECT_EQ(os_get_disk_info(m->disk_path("nvme0"), guid, type), 0);
  EXPECT_EQ(type, 1);
  EXPECT_EQ(guid, "nqn.2026-01.com.test:ctrl0");
  EXPECT_EQ(os_get_disk_info(m->disk_path("scsi0"), guid, type), 0);
  EXPECT_EQ(type, 3);
  // The WWID is "naa." followed by the identifier in upper case, although kMachine gives it in
  // lower case.
  EXPECT_EQ(guid, "naa.600A0B80005AB3C40000000000000001");
  type = 0;
  // No such disk exists, so the read fails with -ENOENT, yet the type already says NVMe. Ven_NVMe
  // is neither of the two spellings that os_list_disks accepts, so the two functions do not judge
  // the path alike.
  EXPECT_EQ(os_get_disk_info("\\\\?\\SCSI#Disk&Ven_NVMe&Prod_gone#1#{x}", guid, type), -2);
  EXPECT_EQ(type, 1);  // set before the read
  // The machine has no virtual disk at this point, so -EINVAL rather than -ENOENT shows that the
  // path text alone is enough for the refusal.
  EXPECT_EQ(os_get_disk_info("\\\\?\\scsi#disk&ven_vorla&prod_virtual_drive#1", guid, type), -22);
}

// rfind with position 0 is a prefix test. The vendor is padded to eight characters (SIM plus five
// spaces) before the product name; what follows is left unchecked. The header says a successful
// result is kept, so another test in this process cannot count on a fresh read.
TEST_F(InventoryTest, BootDiskIds) {
  auto ids = get_boot_disk_ids();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids.begin()->rfind("t10.SIM     Boot Disk", 0), 0u) << *ids.begin();
}

TEST_F(InventoryTest, ScsiSearchByWwid) {
  std::string path = "untouched";
  EXPECT_EQ(scsi_find_disk_by_wwid("naa.600A0B80005AB3C40000000000000001", path), 0);
  EXPECT_EQ(path, m->disk_path("scsi0"));
  // Reset because the successful search above has overwritten it.
  path = "untouched";
  // Without a match the search fails; the out path stays as it was.
  EXPECT_EQ(scsi_find_disk_by_wwid("naa.0000", path), -2);
  EXPECT_EQ(path, "untouched");
}

// Describes a disk that counts as the product's own through its friendly name. The identifier is
// the vendor padded to eight characters plus the NQN; with "t10." in front, the NQN starts after
// 12 characters, the form that wwid_match accepts.
sim::SimDiskSpec vorla_disk(const std::string& name, const std::string& nqn, const std::string& path) {
  sim::SimDiskSpec d;
  d.name = name;
  d.path = path;
  d.instance_id = "SCSI\\DISK&VEN_VORLA&PROD_VIRTUAL_DRIVE\\" + name;
  d.friendly_name = "VORLA Virtual Drive SCSI Disk Device";
  d.vendor = "VORLA";
  d.product = "Virtual Drive";
  std::string id = "VORLA   " + nqn;
  d.identifiers.push_back({2, 1, 0, std::vector<uint8_t>(id.begin(), id.end())});
  d.size = 1 << 20;
  return d;
}

// Runs the search without any virtual disk, then with two, so that a match has to come from the
// NQN and not from being the only candidate.
TEST_F(InventoryTest, VirtualDriveDisk) {
  std::string out = "before";
  EXPECT_EQ(find_vd_disk_by_wwid("nqn.vd.1", out), -2);
  EXPECT_EQ(out, "N/A");
  m->add_disk(vorla_disk("vd1", "nqn.vd.1", "\\\\?\\scsi#disk&ven_vorla&prod_virtual_drive#4&1&0&000001#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}"));
  m->add_disk(vorla_disk("vd2", "nqn.vd.2", "\\\\?\\scsi#disk&ven_vorla&prod_virtual_drive#4&1&0&000002#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}"));
  std::set<std::string> own;
  ASSERT_EQ(os_list_disks(own, true, false), 0);
  EXPECT_EQ(own.size(), 2u);
  ASSERT_EQ(find_vd_disk_by_wwid("nqn.vd.2", out), 0);
  EXPECT_EQ(out, "\\\\.\\PHYSICALDRIVE" + std::to_string(m->disk_state("vd2")->number));
  // The earlier successful path must be replaced by N/A, so a caller never keeps the disk of
  // another drive.
  EXPECT_EQ(find_vd_disk_by_wwid("nqn.vd.3", out), -2);
  EXPECT_EQ(out, "N/A");
  // Own disks never enter the NVMe inventory or the SCSI list.
  std::set<std::string> scsi;
  ASSERT_EQ(scsi_list_disks(scsi), 0);
  EXPECT_EQ(scsi.size(), 2u);
}

// Own-ness ignores case (VORLA matches), while NVMe-ness accepts only the all-lower and all-upper
// spellings, so Ven_Nvme lands in the other list. The first two disks keep a VORLA instance ID and
// vendor; changing the friendly name is enough to make them foreign.
TEST_F(InventoryTest, NvmeNessByExactCase) {
  sim::SimDiskSpec upper = vorla_disk("u", "x", "\\\\?\\SCSI#DISK&VEN_NVME&PROD_X#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");
  upper.friendly_name = "Some Disk";
  sim::SimDiskSpec mixed = vorla_disk("m", "y", "\\\\?\\SCSI#DISK&Ven_Nvme&PROD_Y#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");
  mixed.friendly_name = "Other Disk";
  sim::SimDiskSpec own_upper = vorla_disk("o", "z", "\\\\?\\scsi#disk&ven_vorla&prod_z#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");
  own_upper.friendly_name = "VORLA disk";
  m->add_disk(upper);
  m->add_disk(mixed);
  m->add_disk(own_upper);
  std::set<std::string> nvme, other, own;
  ASSERT_EQ(os_list_disks(nvme, false, true), 0);
  ASSERT_EQ(os_list_disks(other, false, false), 0);
  ASSERT_EQ(os_list_disks(own, true, false), 0);
  // Membership is checked instead of equality because these lists also hold the disks of kMachine,
  // which has no own disks.
  EXPECT_EQ(nvme.count(upper.path), 1u);
  EXPECT_EQ(other.count(mixed.path), 1u);
  EXPECT_EQ(own, std::set<std::string>{own_upper.path});
}

// In the long form, "t10." plus VORLA plus three spaces makes 12 characters; with two spaces the
// NQN starts at 11 and must not match. The last case guards the leading-i rule: without its i the
// WWID is empty and would equal the empty NQN.
TEST(WwidMatch, Rules) {
  struct Case {
    const char* wwid;
    const char* nqn;
    bool match;
  } cases[] = {
      {"nqn.a", "nqn.a", true},
      {"iqn.a", "nqn.a", true},       // differs only in a leading i
      {"xqn.a", "nqn.a", false},
      {"t10.VORLA   nqn.a", "nqn.a", true},  // 12 characters, then the NQN
      {"t10.VORLA  nqn.a", "nqn.a", false},
      {"short", "nqn.a", false},
      {"i", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(wwid_match(c.wwid, c.nqn), c.match) << c.wwid << " / " << c.nqn;
}

TEST(DeviceInterfacePath, Prefix) {
  EXPECT_TRUE(is_device_interface_path("\\\\?\\"));
  EXPECT_FALSE(is_device_interface_path("\\\\?"));
  EXPECT_FALSE(is_device_interface_path("\\\\.\\PHYSICALDRIVE1"));
}

}  // namespace
}  // namespace vorla
