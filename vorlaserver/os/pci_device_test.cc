// PCI configuration access and the capability walks over crafted configuration spaces.
#include "vorlaserver/os/pci_device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sim/pci/pci_config_space.h"
#include "testing/log_capture.h"

namespace vorla {
namespace {

// A control device that serves only the two configuration codes, from a configuration space, and counts
// the reads it served.
class ConfigControl : public platform::ControlDevice {
 public:
  // Notes the offset of each read before the simulated space answers it, so a test can check which
  // registers a walk touched and how many reads it took. With fail_writes set, a write request
  // returns an error and never reaches the space.
  platform::ControlReply send(uint32_t code, const void* in, uint32_t in_len, void* out, uint32_t out_len) override {
    platform::ControlReply r;
    if (fail_writes && code == 0x8D10344Cu) {
      r.error = platform::kErrGenFailure;
      return r;
    }
    // Twelve bytes reach just to the end of the offset field, which sits at byte 8 of
    // PciConfigRequest.
    if (code == 0x8D103448u && in_len >= 12) {
      uint32_t off = 0;
      std::memcpy(&off, static_cast<const uint8_t*>(in) + 8, 4);
      reads.push_back(off);
    }
    r.error = space.handle_request(code, in, in_len, out, out_len, &r.bytes_returned);
    return r;
  }
  sim::PciConfigSpace space;
  std::vector<uint32_t> reads;
  bool fail_writes = false;
};

constexpr PCIAddress kAddr = make_pci_address(0, 0x3b, 0, 0);

class PciDeviceTest : public ::testing::Test {
 protected:
  // A function with the given bytes placed in an otherwise empty space.
  void place(std::vector<std::pair<uint32_t, uint32_t>> longs, std::vector<uint8_t> mask = {}) {
    std::vector<uint8_t> img(4096, 0);
    // Each pair is an offset and a 32-bit value in host byte order, so on a little-endian host the
    // lowest byte lands at the offset itself. An offset must leave room for 4 bytes within the
    // 4096.
    for (auto [off, v] : longs) std::memcpy(img.data() + off, &v, 4);
    control->space.set_function(kAddr, img, mask);
    // Starts the record afresh, so read counts cover only the walk that follows.
    control->reads.clear();
  }
  // The order of these three members matters: handle is built from control, and dev from handle.
  std::shared_ptr<ConfigControl> control = std::make_shared<ConfigControl>();
  std::shared_ptr<VorlaHandle> handle = std::make_shared<VorlaWinHandle>(control);
  PCIDevice dev{kAddr, handle};
};

TEST_F(PciDeviceTest, StandardWalk) {
  // 0x00100000 at 0x04 sets bit 4 of byte 6, which announces the list. The chain then runs from
  // 0x40 (id 0x01) to 0x50 (id 0x10) to 0x60 (id 0x11), whose next offset of 0 ends it.
  place({{0x04, 0x00100000}, {0x34, 0x40}, {0x40, 0x5001}, {0x50, 0x6010}, {0x60, 0x0011}});
  EXPECT_EQ(dev.find_capability(0x10), 0x50u);
  EXPECT_EQ(dev.find_capability(0x11), 0x60u);
  EXPECT_EQ(dev.find_capability(0x05), 0xFFFFFFFFu);
}

TEST_F(PciDeviceTest, NoCapabilityListDoesNotReadThePointer) {
  place({{0x04, 0x00000000}, {0x34, 0x40}, {0x40, 0x0010}});
  EXPECT_EQ(dev.find_capability(0x10), 0xFFFFFFFFu);
  // Only the status byte was read; the pointer at 0x34 was not followed, although it leads to a
  // matching entry.
  EXPECT_EQ(control->reads, std::vector<uint32_t>{6});
}

TEST_F(PciDeviceTest, LoopingStandardListEnds) {
  // 0x40 leads to 0x50 and 0x50 back to 0x40, so only the bound on entries ends this walk.
  place({{0x04, 0x00100000}, {0x34, 0x40}, {0x40, 0x5001}, {0x50, 0x4005}});
  EXPECT_EQ(dev.find_capability(0x10), 0xFFFFFFFFu);
  // Two reads come before the loop, the status byte and the list pointer, then one for each entry:
  // at most 2 + 48 = 50.
  EXPECT_LE(control->reads.size(), size_t(2 + kMaxStdCapabilities));
}

TEST_F(PciDeviceTest, ExtendedWalk) {
  struct Case {
    std::vector<std::pair<uint32_t, uint32_t>> longs;
    uint16_t id;
    uint32_t want;
  } cases[] = {
      {{{0x100, 0x15010001}, {0x150, 0x00010029}}, 0x29, 0x150},   // chained
      {{{0x100, 0x15010001}, {0x150, 0x00010029}}, 0x0001, 0x100},
      {{{0x100, 0x15010001}, {0x150, 0x00010029}}, 0x0002, 0xFFFFFFFFu},  // last next offset 0
      {{{0x100, 0x00000000}}, 0x0000, 0xFFFFFFFFu},               // conventional function
      {{{0x100, 0xFFFFFFFF}}, 0xFFFF, 0xFFFFFFFFu},               // failed read
      {{{0x100, 0x15010001}, {0x150, 0x10010003}}, 0x29, 0xFFFFFFFFu},  // loop back to 0x100
  };
  for (const auto& c : cases) {
    place(c.longs);
    EXPECT_EQ(dev.find_ext_capability(c.id), c.want) << std::hex << c.id;
    // One read fetches the first header and each pass of the loop adds at most one more: at most 1
    // + 480 = 481.
    EXPECT_LE(control->reads.size(), size_t(1 + kMaxExtCapabilities));
  }
}

TEST_F(PciDeviceTest, ReadsAndWrites) {
  std::vector<uint8_t> mask(4096, 0);
  // Marks the four bytes at 0x40, which are the ones the writes below change.
  std::memset(mask.data() + 0x40, 0xFF, 4);
  place({{0x00, 0x12345678}}, mask);
  EXPECT_EQ(dev.read_config_byte(0), 0x78);
  EXPECT_EQ(dev.read_config_word(0), 0x5678);
  EXPECT_EQ(dev.read_config_long(0), 0x12345678u);
  EXPECT_EQ(dev.write_config_long(0x40, 0xAABBCCDD), 0);
  EXPECT_EQ(dev.write_config_byte(0x40, 0x11), 0);
  EXPECT_EQ(dev.write_config_word(0x42, 0x2233), 0);
  // The long write stores DD CC BB AA from 0x40 upwards. The byte write turns DD into 11, and the
  // word write at 0x42 turns BB AA into 33 22, which reads back as 0x2233CC11.
  EXPECT_EQ(dev.read_config_long(0x40), 0x2233CC11u);
  // A function that does not exist reads all ones.
  PCIDevice none(make_pci_address(0, 0x77, 0, 0), handle);
  EXPECT_EQ(none.read_config_word(0), 0xFFFF);
}

TEST_F(PciDeviceTest, FailedWriteAndMissingHandle) {
  LogCapture log;
  control->fail_writes = true;
  EXPECT_EQ(dev.write_config_word(0x40, 1), -5);
  EXPECT_TRUE(log.has("warning: Failed to write pci config."));
  // Without a handle no request is sent: reads answer all ones and writes answer -ENOENT (-2),
  // each with its own warning.
  PCIDevice orphan(kAddr, nullptr);
  EXPECT_EQ(orphan.read_config_long(0), 0xFFFFFFFFu);
  EXPECT_TRUE(log.has("warning: __pci_config_read: Failed to get vorla handle"));
  EXPECT_EQ(orphan.write_config_byte(0, 1), -2);
  EXPECT_TRUE(log.has("warning: __pci_config_write: Failed to get vorla handle"));
  // The first header reads as all ones, so the walk ends before it compares any id.
  EXPECT_EQ(orphan.find_ext_capability(1), 0xFFFFFFFFu);
}

TEST_F(PciDeviceTest, CpuSku) {
  struct Case {
    int byte;  // -1: no function
    const char* want;
  } cases[] = {{0xC0, "xcc"}, {0x40, "mcc"}, {0x00, "none"}, {-1, "none"}};
  for (const auto& c : cases) {
    PCIAddress cpu = make_pci_address(0, 0xFF, 0x1E, 3);
    // Removes the function left by the previous case; without this the -1 case would still find
    // one and not test the failed read.
    control->space.remove_function(cpu);
    if (c.byte >= 0) {
      std::vector<uint8_t> img(4096, 0);
      img[0x94] = static_cast<uint8_t>(c.byte);
      control->space.set_function(cpu, img);
    }
    std::string sku;
    EXPECT_EQ(get_cpu_sku(handle, sku), 0);
    EXPECT_EQ(sku, c.want);
  }
}

}  // namespace
}  // namespace vorla
