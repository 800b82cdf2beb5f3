// PCI address text form and location-text parsing.
#include "vorlaserver/os/pci_address.h"

#include <gtest/gtest.h>

namespace vorla {
namespace {

// Checks the packed 64-bit address, its text form and the location parser against fixed expected
// values. Parsed addresses are compared through pci_addr_to_string, so the parser cases also
// exercise the unpacking of the fields.
TEST(PciAddress, TextForm) {
  EXPECT_EQ(pci_addr_to_string(0, 0x3b, 0, 0), "0000:3b:00.0");
  EXPECT_EQ(pci_addr_to_string(0x10000, 0x3b, 0, 1), "10000:3b:00.1");
  EXPECT_EQ(pci_addr_to_string(make_pci_address(0x10000, 0x3b, 0, 1)), "10000:3b:00.1");
  // Each field has its own value, so a swap would show: domain 1 lands at bit 24, bus 2 at bit 16,
  // device 3 at bit 8 and function 4 at bit 0.
  EXPECT_EQ(make_pci_address(1, 2, 3, 4), 0x01020304ull);
  EXPECT_TRUE(pci_address_is_none(0xFFFFFFFFull));
  EXPECT_TRUE(pci_address_is_none(~0ull));
  EXPECT_FALSE(pci_address_is_none(0));
}

TEST(PciAddress, ParseLocation) {
  struct Case {
    std::u16string text;
    const char* want;
  } cases[] = {
      {u"PCI bus 59, device 0, function 0", "0000:3b:00.0"},
      {u"PCI bus 3, device 0, function 0", "0000:03:00.0"},
      {u"PCI Segment 1 bus 59, device 0, function 1", "0001:3b:00.1"},
      {u"PCI Segment 65536 bus 94, device 0, function 1", "10000:5e:00.1"},
      {u"pci bus 59, device 0, function 0", "0000:00:00.0"},  // not the letters PCI
      {u"PCI bus 59, device 0", "0000:00:00.0"},              // too few numbers
      {u"", "0000:00:00.0"},
      {u"PCI bus 300, device 0, function 9", "0000:2c:00.9"},  // cut to 8 bits
  };
  for (const auto& c : cases) {
    // The non-zero start value shows that a text that does not match sets the address to zero and
    // does not leave it as it was.
    PCIAddress a = 0x123;
    parse_pci_location(c.text, a);
    EXPECT_EQ(pci_addr_to_string(a), c.want);
  }
  PCIAddress a = 0;
  parse_pci_location(std::string("PCI bus 59, device 0, function 0"), a);
  EXPECT_EQ(pci_addr_to_string(a), "0000:3b:00.0");
}

}  // namespace
}  // namespace vorla
