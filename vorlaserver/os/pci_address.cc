// PCI address text form and location-text parser.
#include "vorlaserver/os/pci_address.h"

#include <fmt/format.h>

#include <regex>

namespace vorla {
namespace {

// Decimal value of a digit run, saturating (the fields are cut to their widths afterwards).
uint64_t decimal(const std::wstring& digits) {
  uint64_t v = 0;
  for (wchar_t c : digits) {
    if (v > (UINT64_MAX - 9) / 10) return UINT64_MAX;
    v = v * 10 + static_cast<uint64_t>(c - L'0');
  }
  return v;
}

void parse_wide(const std::wstring& text, PCIAddress& out) {
  static const std::wregex kPattern(LR"(^PCI[^0-9]*(\d*)[^0-9]+(\d+)[^0-9]+(\d+)[^0-9]+(\d+)$)",
                                    std::regex::ECMAScript);
  std::wsmatch m;
  if (!std::regex_match(text, m, kPattern)) {
    out = 0;
    return;
  }
  uint64_t domain = decimal(m[1].str());
  out = make_pci_address(static_cast<uint32_t>(domain & 0x1FFFFu), static_cast<uint32_t>(decimal(m[2].str()) & 0xFF),
                         static_cast<uint32_t>(decimal(m[3].str()) & 0xFF),
                         static_cast<uint32_t>(decimal(m[4].str()) & 0xFF));
}

}  // namespace

std::string pci_addr_to_string(uint32_t domain, uint32_t bus, uint32_t device, uint32_t function) {
  return fmt::format("{:04x}:{:02x}:{:02x}.{:x}", domain, bus, device, function);
}

std::string pci_addr_to_string(PCIAddress a) {
  return pci_addr_to_string(pci_domain(a), pci_bus(a), pci_device(a), pci_function(a));
}

void parse_pci_location(const std::u16string& text, PCIAddress& out) {
  parse_wide(std::wstring(text.begin(), text.end()), out);
}

void parse_pci_location(const std::string& text, PCIAddress& out) {
  // Location texts are ASCII; each byte stands for one UTF-16 unit.
  std::wstring w;
  for (unsigned char c : text) w.push_back(static_cast<wchar_t>(c));
  parse_wide(w, out);
}

}  // namespace vorla
