// PCI configuration access through the control device, and the capability walks.
#include "vorlaserver/os/pci_device.h"

#include <cerrno>
#include <cstring>

#include "vorlaserver/common/log.h"
#include "wire/kdriver_codes.h"

namespace vorla {
namespace {

// Sends configuration reads and writes for one PCI function to the control device, and builds the
// capability walks and the die-class lookup on the reads. The public readers turn an error into
// all ones of their width, so a walk also stops on a failed read without a separate error path,
// while the writers pass the error code on. Values are cut to the access width with a mask; width
// 4 has its own case because shifting a 32-bit value by 32 bits is undefined.
uint32_t all_ones(uint32_t width) { return width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1; }

}  // namespace

// value is set only on success; on an error the caller's variable keeps what it held.
int PCIDevice::read(uint32_t offset, uint32_t width, uint32_t& value) const {
  NativeHandle h = handle_ ? handle_->get() : nullptr;
  if (!h) {
    logger()->warn("{}: Failed to get vorla handle", "__pci_config_read");
    return -ENOENT;
  }
  PciConfigRequest req{address_, offset, 0, width};
  uint8_t out[4] = {};
  if (!kernel_ioctl(h, IOCTL_PCI_CONFIG_READ, &req, sizeof(req), out, sizeof(out), nullptr)) return -EIO;
  uint32_t v = 0;
  std::memcpy(&v, out, 4);
  // Drops what lies above the requested width: with width 1, 0x12345678 becomes 0x78.
  value = v & all_ones(width);
  return 0;
}

int PCIDevice::write(uint32_t offset, uint32_t width, uint32_t value) const {
  NativeHandle h = handle_ ? handle_->get() : nullptr;
  if (!h) {
    logger()->warn("{}: Failed to get vorla handle", "__pci_config_write");
    return -ENOENT;
  }
  PciConfigRequest req{address_, offset, value & all_ones(width), width};
  if (!kernel_ioctl(h, IOCTL_PCI_CONFIG_WRITE, &req, sizeof(req), nullptr, 0, nullptr)) {
    logger()->warn("Failed to write pci config.");
    return -EIO;
  }
  return 0;
}

uint8_t PCIDevice::read_config_byte(uint32_t offset) const {
  uint32_t v = 0;
  return read(offset, 1, v) == 0 ? static_cast<uint8_t>(v) : 0xFF;
}

uint16_t PCIDevice::read_config_word(uint32_t offset) const {
  uint32_t v = 0;
  return read(offset, 2, v) == 0 ? static_cast<uint16_t>(v) : 0xFFFF;
}

uint32_t PCIDevice::read_config_long(uint32_t offset) const {
  uint32_t v = 0;
  return read(offset, 4, v) == 0 ? v : 0xFFFFFFFFu;
}

int PCIDevice::write_config_byte(uint32_t offset, uint8_t value) const { return write(offset, 1, value); }
int PCIDevice::write_config_word(uint32_t offset, uint16_t value) const { return write(offset, 2, value); }
int PCIDevice::write_config_long(uint32_t offset, uint32_t value) const { return write(offset, 4, value); }

uint32_t PCIDevice::find_capability(uint8_t id) const {
  // Byte 6 is the low half of the status register, and bit 4 there says that a capability list
  // exists. A failed read gives 0xFF, which has the bit set; if the pointer read fails too, its
  // 0xFF keeps the loop from starting.
  if (!(read_config_byte(6) & 0x10)) return 0xFFFFFFFFu;
  uint32_t ptr = read_config_byte(0x34);
  // A list that loops back on itself would never end: stop after as many entries as the space can hold.
  for (int n = 0; n < kMaxStdCapabilities && ptr != 0 && ptr != 0xFF; ++n) {
    uint16_t header = read_config_word(ptr);
    // The low byte is the capability id and the high byte the offset of the next entry: 0x5001 is
    // id 0x01 with the next entry at 0x50.
    if ((header & 0xFF) == id) return ptr;
    ptr = header >> 8;
  }
  return 0xFFFFFFFFu;
}

uint32_t PCIDevice::find_ext_capability(uint16_t id) const {
  uint32_t offset = 0x100;
  uint32_t header = read_config_long(offset);
  for (int n = 0; n < kMaxExtCapabilities && header != 0 && header != 0xFFFFFFFFu; ++n) {
    if ((header & 0xFFFF) == id) return offset;
    // The top 12 bits hold the next offset, and the mask clears its two lowest bits to keep it
    // 4-byte aligned: 0x15010001 gives 0x150.
    offset = (header >> 20) & 0xFFC;
    if (offset == 0) break;
    header = read_config_long(offset);  // all ones (ending the walk) when it fails
  }
  return 0xFFFFFFFFu;
}

int get_cpu_sku(const std::shared_ptr<VorlaHandle>& handle, std::string& sku) {
  PCIDevice dev(make_pci_address(0, 0xFF, 0x1E, 3), handle);
  uint8_t v = dev.read_config_byte(0x94);
  // A failed read gives 0xFF, which matches neither value, so it also ends as "none".
  sku = v == 0xC0 ? "xcc" : v == 0x40 ? "mcc" : "none";
  return 0;
}

}  // namespace vorla
