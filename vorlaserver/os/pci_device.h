// Configuration-space access to one PCI function through the outside driver's control device, with the
// standard and PCI Express capability walks, and the processor's die class read this way.
//
// Reads answer all ones when they fail (callers test for it); writes answer 0, -EIO when the request failed
// or -ENOENT without a handle. Walks are bounded: a looping capability list ends with -1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "vorlaserver/os/pci_address.h"
#include "vorlaserver/os/vorla_handle.h"

namespace vorla {

// Input of IOCTL_PCI_CONFIG_READ and IOCTL_PCI_CONFIG_WRITE (24 bytes). A read has 4 bytes of output with
// the value in its low bytes; a write has none.
struct PciConfigRequest {
  uint64_t address;  // PCIAddress
  uint32_t offset;
  uint32_t value;    // 0 for reads
  uint64_t width;    // 1, 2 or 4
};
static_assert(sizeof(PciConfigRequest) == 24);
static_assert(offsetof(PciConfigRequest, offset) == 8);
static_assert(offsetof(PciConfigRequest, value) == 12);
static_assert(offsetof(PciConfigRequest, width) == 16);

// Capability-list bounds: 48 entries fit the standard space, 480 the extended one.
inline constexpr int kMaxStdCapabilities = 48;
inline constexpr int kMaxExtCapabilities = 480;

class PCIDevice {
 public:
  PCIDevice(PCIAddress address, std::shared_ptr<VorlaHandle> handle)
      : address_(address), handle_(std::move(handle)) {}

  PCIAddress address() const { return address_; }

  uint8_t read_config_byte(uint32_t offset) const;
  uint16_t read_config_word(uint32_t offset) const;
  uint32_t read_config_long(uint32_t offset) const;
  [[nodiscard]] int write_config_byte(uint32_t offset, uint8_t value) const;
  [[nodiscard]] int write_config_word(uint32_t offset, uint16_t value) const;
  [[nodiscard]] int write_config_long(uint32_t offset, uint32_t value) const;

  // Offset of a capability in the standard list, or -1 (as u32: 0xFFFFFFFF).
  uint32_t find_capability(uint8_t id) const;
  // Offset of a capability in the PCI Express extended list, or -1.
  uint32_t find_ext_capability(uint16_t id) const;

 private:
  // 0 and the value, or -ENOENT without a handle, -EIO when the request failed.
  [[nodiscard]] int read(uint32_t offset, uint32_t width, uint32_t& value) const;
  [[nodiscard]] int write(uint32_t offset, uint32_t width, uint32_t value) const;

  PCIAddress address_;
  std::shared_ptr<VorlaHandle> handle_;
};

// The processor die class from 0000:ff:1e.3 byte 0x94: "xcc" (0xC0), "mcc" (0x40), else "none". Always 0.
[[nodiscard]] int get_cpu_sku(const std::shared_ptr<VorlaHandle>& handle, std::string& sku);

}  // namespace vorla
