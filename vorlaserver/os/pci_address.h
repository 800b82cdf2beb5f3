// The PCI function address of the system: one 64-bit value (function bits 0-7, device 8-15, bus 16-23,
// domain 24-40, the rest zero), its text form "%.4x:%.2x:%.2x.%.1x", and the parser of Windows location
// texts ("PCI bus 59, device 0, function 0").
#pragma once

#include <cstdint>
#include <string>

namespace vorla {

using PCIAddress = uint64_t;

// An address whose low 32 bits are all ones (or all bits) names no function.
inline constexpr PCIAddress kPciAddressNone = 0xFFFFFFFFull;

constexpr PCIAddress make_pci_address(uint32_t domain, uint32_t bus, uint32_t device, uint32_t function) {
  return (uint64_t(domain & 0x1FFFFu) << 24) | (uint64_t(bus & 0xFFu) << 16) | (uint64_t(device & 0xFFu) << 8) |
         uint64_t(function & 0xFFu);
}
constexpr uint32_t pci_domain(PCIAddress a) { return uint32_t(a >> 24) & 0x1FFFFu; }
constexpr uint32_t pci_bus(PCIAddress a) { return uint32_t(a >> 16) & 0xFFu; }
constexpr uint32_t pci_device(PCIAddress a) { return uint32_t(a >> 8) & 0xFFu; }
constexpr uint32_t pci_function(PCIAddress a) { return uint32_t(a) & 0xFFu; }
constexpr bool pci_address_is_none(PCIAddress a) { return (a & 0xFFFFFFFFull) == 0xFFFFFFFFull; }

// "dddd:bb:dd.f" in lower-case hexadecimal with at least 4, 2, 2 and 1 digits.
std::string pci_addr_to_string(uint32_t domain, uint32_t bus, uint32_t device, uint32_t function);
std::string pci_addr_to_string(PCIAddress a);

// Parses a location text (UTF-16, as the device property holds it). A text that does not match gives the
// all-zero address.
void parse_pci_location(const std::u16string& text, PCIAddress& out);
void parse_pci_location(const std::string& text, PCIAddress& out);

}  // namespace vorla
