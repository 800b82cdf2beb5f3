// The simulated device tree: driver switches with their notifications, hot plug, and the PCI
// configuration space.
#include "sim/devtree/device_machine.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/storage_records.h"
#include "platform/win32_error.h"
#include "sim/pci/pci_config_space.h"
#include "testing/sim/scoped_device_machine.h"

namespace vorla::sim {
namespace {

// The two controllers start on opposite sides: nvme0 under the inbox driver, so it has a disk, and
// nvme1 under the outside driver, so it has none. The bind test needs the first state and the
// unbind test the second.
constexpr const char* kMachine = R"(
nvme:
  - {name: nvme0, nqn: "nqn.t:0", pci_address: "0000:3b:00.0", slot_address: "0000:3a:00.0", slot: 4, driver: inbox}
  - {name: nvme1, nqn: "nqn.t:1", pci_address: "0000:3c:00.0", driver: outside}
)";

struct Event {
  uint32_t type;
  // For example, custom event code 0 for nvme0 is recorded as "0:nqn.t:0".
  std::string what;  // interface path or "code:nqn"
};

// Records what the machine reports while a test drives it. Tests read the vectors right after a
// call, without waiting, so the sink and the listener must have run before that call returns.
class DeviceMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m->set_notify_sink([this](const platform::DeviceNotification& n) {
      if (n.event_type == platform::kDbtCustomEvent) {
        uint32_t code = 0;
        // The custom data holds the 32-bit code in its first four bytes, then the NQN from byte 4,
        // which must end in a zero byte because it is read as a C string.
        std::memcpy(&code, n.custom_data.data(), 4);
        events.push_back({n.event_type, std::to_string(code) + ":" +
                                            std::string(reinterpret_cast<const char*>(n.custom_data.data()) + 4)});
      } else {
        // Copied character by character into a std::string, so that it compares directly with what
        // disk_path returns.
        events.push_back({n.event_type, std::string(n.name.begin(), n.name.end())});
      }
    });
    m->set_driver_listener([this](const std::string& name, bool outside) {
      switches.push_back(name + (outside ? " outside" : " inbox"));
    });
  }
  // Goes through the storage-port path, which exists under both drivers, so it works before and
  // after a switch.
  std::string instance(const std::string& ctrl) {
    std::string id;
    EXPECT_EQ(m->interface_device(m->controller_path(ctrl), &id), 0u);
    return id;
  }
  // Returns the first listed driver whose match with the outside driver's description equals the
  // flag; with false, that is the first entry with another description. If none fits, the result
  // is an empty DriverInfo.
  platform::DriverInfo driver(const std::string& ctrl, bool outside) {
    std::vector<platform::DriverInfo> list;
    EXPECT_EQ(m->compatible_drivers(instance(ctrl), &list), 0u);
    for (const auto& d : list)
      if ((d.description == "Vorla NVMe Controller") == outside) return d;
    return {};
  }
  // Looks at the present disk interfaces only. The return code is ignored, so a failed enumeration
  // that fills nothing reads as "not listed".
  bool disk_listed(const std::string& path) {
    std::vector<platform::DeviceInterface> ifs;
    m->interfaces(platform::kGuidDevinterfaceDisk, &ifs);
    for (const auto& i : ifs)
      if (i.path == path) return true;
    return false;
  }

  ScopedDeviceMachine m{kMachine};
  std::vector<Event> events;
  // Kept apart from events, so the order of a switch relative to a notification is not recorded.
  std::vector<std::string> switches;
};

TEST_F(DeviceMachineTest, BindRemovesTheDiskThenAnnouncesTheController) {
  const std::string disk = m->disk_path("nvme0");
  ASSERT_TRUE(disk_listed(disk));
  // Starts true so that the check below proves install_driver writes the flag even when no restart
  // is needed.
  bool reboot = true;
  ASSERT_EQ(m->install_driver(instance("nvme0"), driver("nvme0", true), &reboot), 0u);
  EXPECT_FALSE(reboot);
  EXPECT_EQ(m->driver_of("nvme0"), "outside");
  EXPECT_FALSE(disk_listed(disk));
  // Exactly two events, in this order: the disk goes away before the outside driver announces the
  // controller.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, platform::kDbtDeviceRemoveComplete);
  EXPECT_EQ(events[0].what, disk);
  EXPECT_EQ(events[1].type, platform::kDbtCustomEvent);
  EXPECT_EQ(events[1].what, "0:nqn.t:0");
  EXPECT_EQ(switches, std::vector<std::string>{"nvme0 outside"});
  std::string desc;
  ASSERT_EQ(m->property(instance("nvme0"), platform::DevProperty::kDriverDesc, &desc), 0u);
  EXPECT_EQ(desc, "Vorla NVMe Controller");
}

TEST_F(DeviceMachineTest, UnbindReleasesTheControllerThenTheDiskArrives) {
  // disk_path answers even while the outside driver holds the controller, and the disk that
  // arrives later must carry this same path.
  const std::string disk = m->disk_path("nvme1");
  ASSERT_FALSE(disk_listed(disk));
  bool reboot = false;
  ASSERT_EQ(m->install_driver(instance("nvme1"), driver("nvme1", false), &reboot), 0u);
  EXPECT_EQ(m->driver_of("nvme1"), "inbox");
  EXPECT_TRUE(disk_listed(disk));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].what, "1:nqn.t:1");
  EXPECT_EQ(events[1].type, platform::kDbtDeviceArrival);
  EXPECT_EQ(events[1].what, disk);
  std::string inf;
  ASSERT_EQ(m->property(instance("nvme1"), platform::DevProperty::kDriverInfPath, &inf), 0u);
  EXPECT_EQ(inf, "stornvme.inf");
}

TEST_F(DeviceMachineTest, InstallKnobs) {
  bool reboot = false;
  // A failed installation must leave the binding untouched, so nvme0 is still inbox afterwards.
  m->set_install_result(5, false);
  EXPECT_EQ(m->install_driver(instance("nvme0"), driver("nvme0", true), &reboot), 5u);
  EXPECT_EQ(m->driver_of("nvme0"), "inbox");
  // Error 0 with the restart flag: the installation succeeds and only asks for a restart.
  m->set_install_result(0, true);
  EXPECT_EQ(m->install_driver(instance("nvme0"), driver("nvme0", true), &reboot), 0u);
  EXPECT_TRUE(reboot);
  // A driver that is not on the device's list is refused.
  EXPECT_EQ(m->install_driver(instance("nvme0"), {"Other", "C:\\Windows\\INF\\other.inf"}, &reboot),
            platform::win32::kInvalidParameter);
}

TEST_F(DeviceMachineTest, HotRemovalOfAnInboxController) {
  ASSERT_TRUE(m->set_present("nvme0", false));
  std::vector<platform::DeviceInterface> ports;
  m->interfaces(platform::kGuidDevinterfaceStoragePort, &ports);
  // Both controllers expose a storage port whatever their driver, so removing nvme0 leaves
  // nvme1's.
  EXPECT_EQ(ports.size(), 1u);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, platform::kDbtDeviceRemoveComplete);
  ASSERT_TRUE(m->set_present("nvme0", true));
  EXPECT_EQ(events.back().type, platform::kDbtDeviceArrival);
  EXPECT_FALSE(m->set_present("nope", false));
}

TEST_F(DeviceMachineTest, NvmeQueryIsCheckedByLength) {
  platform::StorageHandle h = 0;
  ASSERT_EQ(m->open(m->controller_path("nvme1"), platform::kGenericRead, 0, &h), 0u);
  // 48 bytes of query header plus 4096 bytes of identify data, 4144 in all. The one buffer serves
  // as input and output, so the refused calls must leave the query intact for the last one.
  std::vector<uint8_t> buf(48 + 4096, 0);
  platform::StorageProtocolQuery q{};
  q.property_id = platform::kStorageAdapterProtocolSpecificProperty;
  q.protocol.protocol_type = platform::kProtocolTypeNvme;
  q.protocol.data_type = platform::kNvmeDataTypeIdentify;
  q.protocol.request_value = 1;
  // Counted from the start of the protocol part, which follows 8 bytes of query header: 8 + 40
  // puts the data at byte 48.
  q.protocol.data_offset = 40;
  q.protocol.data_length = 4096;
  std::memcpy(buf.data(), &q, sizeof(q));
  uint32_t ret = 0;
  EXPECT_EQ(m->ioctl(h, platform::kIoctlStorageQueryProperty, buf.data(), 47, buf.data(), 4144, &ret),
            platform::win32::kInvalidParameter);
  EXPECT_EQ(m->ioctl(h, platform::kIoctlStorageQueryProperty, buf.data(), 48, buf.data(), 4000, &ret),
            platform::win32::kInsufficientBuffer);
  ASSERT_EQ(m->ioctl(h, platform::kIoctlStorageQueryProperty, buf.data(), 4144, buf.data(), 4144, &ret), 0u);
  EXPECT_EQ(ret, 4144u);
  // The subsystem NQN sits at byte 768 of the identify controller data, so at 816 in the buffer.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()) + 48 + 768), "nqn.t:1");
  m->close(h);
}

TEST_F(DeviceMachineTest, RawTransfersNeedWholeBlocks) {
  platform::StorageHandle h = 0;
  ASSERT_EQ(m->open(m->disk_path("nvme0"), platform::kGenericRead | platform::kGenericWrite, 0, &h), 0u);
  std::vector<uint8_t> data(4096, 0xAB), back(4096, 0);
  uint32_t done = 0;
  // The length is a whole block but offset 100 is not on a block boundary, which is enough for
  // refusal.
  EXPECT_EQ(m->write(h, 100, data.data(), 512, &done), platform::win32::kInvalidParameter);
  ASSERT_EQ(m->write(h, 8192, data.data(), 4096, &done), 0u);
  ASSERT_EQ(m->read(h, 8192, back.data(), 4096, &done), 0u);
  EXPECT_EQ(back, data);
  m->close(h);
}

TEST(MachineFileAdditions, BuiltNqnAndVolumesRoundTrip) {
  MachineConfig cfg;
  std::string error;
  ASSERT_TRUE(parse_machine_config(R"(
machine: {cpu_die: mcc, hwschmode: 2}
nvme:
  - {name: n, subnqn: false, vid: 0x144d, ssvid: 0x144d, serial: "S1", model: "M 1"}
volumes:
  - {disk: n, mount: "D:\\", lock_failures: 2}
)", cfg, error)) << error;
  ASSERT_EQ(cfg.nvme.size(), 1u);
  EXPECT_FALSE(cfg.nvme[0].subnqn);
  // With subnqn false the NQN is built from the prefix, both ids as four hex digits, the serial
  // padded with spaces to 20 characters, and the model without trailing padding.
  EXPECT_EQ(cfg.nvme[0].nqn, "nqn.2014.08.org.nvmexpress:144d144dS1                  M 1");
  MachineConfig back;
  ASSERT_TRUE(parse_machine_config(emit_machine_config(cfg), back, error)) << error;
  EXPECT_FALSE(back.nvme[0].subnqn);
  EXPECT_EQ(back.nvme[0].nqn, cfg.nvme[0].nqn);
  ASSERT_EQ(back.volumes.size(), 1u);
  EXPECT_EQ(back.volumes[0].mount, "D:\\");
  EXPECT_EQ(back.volumes[0].lock_failures, 2u);
  EXPECT_EQ(back.facts.cpu_die, "mcc");
  EXPECT_EQ(back.facts.hwschmode, 2);
  // A volume must name a configured disk, or the whole file is rejected.
  EXPECT_FALSE(parse_machine_config("volumes: [{disk: nobody}]\n", back, error));
}

TEST(PciConfigSpace, MasksAbsentFunctionsAndRequestLengths) {
  MachineConfig cfg;
  std::string error;
  ASSERT_TRUE(parse_machine_config(R"(
machine: {cpu_die: xcc}
nvme:
  - {name: n, nqn: "nqn.t:p", pci_address: "0000:3b:00.0", slot_address: "0000:3a:00.0", slot: 9}
)", cfg, error));
  PciConfigSpace pci(cfg);
  uint64_t port = pci_address_value(0, 0x3a, 0, 0);
  uint64_t ep = pci_address_value(0, 0x3b, 0, 0);
  EXPECT_EQ(pci.peek(pci_address_value(0, 0xff, 0x1e, 3), 0x94, 1), 0xC0u);
  EXPECT_EQ(pci.peek(ep, 0x0B, 1), 0x01u);  // mass storage
  EXPECT_EQ(pci.peek(port, kPortPcieCap + 0x14, 4) >> 19, 9u);  // physical slot number
  // Only the slot control bits are writable on the port; the vendor id is not.
  ASSERT_EQ(pci.write(port, kPortPcieCap + 0x18, 2, 0xFFFF), 0u);
  // Of 0xFFFF, bits 0 to 10 and 12 stick; bit 11 and bits 13 to 15 are dropped.
  EXPECT_EQ(pci.peek(port, kPortPcieCap + 0x18, 2), 0x17FFu);
  ASSERT_EQ(pci.write(port, 0, 2, 0x1234), 0u);
  EXPECT_EQ(pci.peek(port, 0, 2), 0x8086u);
  // The vendor id write is logged although it changed nothing.
  ASSERT_EQ(pci.write_log().size(), 2u);
  // An absent function reads all ones and ignores writes.
  uint64_t none = pci_address_value(0, 0x77, 0, 0);
  uint32_t v = 0;
  ASSERT_EQ(pci.read(none, 0, 2, &v), 0u);
  EXPECT_EQ(v, 0xFFFFu);
  EXPECT_EQ(pci.write(none, 0, 4, 1), 0u);
  // Still two: a write to an absent function succeeds but is not logged.
  EXPECT_EQ(pci.write_log().size(), 2u);
  EXPECT_EQ(pci.read(ep, 0, 3, &v), platform::win32::kInvalidParameter);
  // 4094 + 4 runs past the 4096 bytes of a function's configuration space.
  EXPECT_EQ(pci.read(ep, 4094, 4, &v), platform::win32::kInvalidParameter);

  // 8 + 4 + 4 + 8 = 24 bytes without padding, so a length of 23 is one short.
  struct Req {
    uint64_t address;
    uint32_t offset, value;
    uint64_t width;
  } r{ep, 0, 0, 2};
  uint8_t out[4] = {};
  uint32_t ret = 0;
  EXPECT_EQ(pci.handle_request(0x8D103448u, &r, 23, out, 4, &ret), platform::win32::kInvalidParameter);
  // The reply takes four bytes even for a width of 2, so a two-byte buffer is too small.
  EXPECT_EQ(pci.handle_request(0x8D103448u, &r, 24, out, 2, &ret), platform::win32::kInsufficientBuffer);
  ASSERT_EQ(pci.handle_request(0x8D103448u, &r, 24, out, 4, &ret), 0u);
  EXPECT_EQ(ret, 4u);
  EXPECT_EQ(out[0] | (out[1] << 8), 0x1D0F);
}

TEST(PciConfigSpace, ParseAddress) {
  uint64_t a = 0;
  EXPECT_TRUE(parse_pci_address("10000:3b:1f.7", a));
  EXPECT_EQ(a, pci_address_value(0x10000, 0x3b, 0x1f, 7));
  EXPECT_FALSE(parse_pci_address("0000:3b:00", a));
  // A device number has five bits, so 1f is the highest and 20 is refused.
  EXPECT_FALSE(parse_pci_address("0000:3b:20.0", a));
  EXPECT_FALSE(parse_pci_address("0000:3b:00.0x", a));
}

}  // namespace
}  // namespace vorla::sim
