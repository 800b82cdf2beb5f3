/*
 * Pins the byte-level agreement with the outside driver: how control codes are composed and named,
 * the total of the preallocated buffers, where the address delta lies, and how a service request
 * is framed. Expected values are spelled out independently of the helpers under test, so a change
 * to a shared constant shows up here.
 */
#include "wire/kdriver_records.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vorla {
namespace {

TEST(KdriverRecords, CodesAreDeviceType4Function900PlusN) {
  struct Case { uint32_t code; uint32_t n; const char* name; };
  const Case cases[] = {
      {IOCTL_GET_DMA_POOL, 0, "IOCTL_GET_DMA_POOL"},       {IOCTL_MAP_RANGE, 1, "IOCTL_MAP_RANGE"},
      {IOCTL_PCI_NVME_QUERY, 4, "IOCTL_PCI_NVME_QUERY"},   {IOCTL_BLK_RESET, 11, "IOCTL_BLK_RESET"},
      {IOCTL_DG_CREATE, 12, "IOCTL_DG_CREATE"},            {IOCTL_GET_CPU_NR, 19, "IOCTL_GET_CPU_NR"},
      {IOCTL_DG_RESET, 21, "IOCTL_DG_RESET"},              {IOCTL_DBLFW_SETUP, 22, "IOCTL_DBLFW_SETUP"},
      {IOCTL_PCI_INTERNAL_IO, 27, "IOCTL_PCI_INTERNAL_IO"}, {IOCTL_PD_SET_DG, 31, "IOCTL_PD_SET_DG"},
      {IOCTL_PCI_NVME_CTRLER_DISABLE, 32, "IOCTL_PCI_NVME_CTRLER_DISABLE"},
  };
  for (const auto& c : cases) {
    // For n = 19: 0x913 << 2 is 0x244C, and device type 4 in the high half makes 0x4244C.
    EXPECT_EQ(c.code, (4u << 16) | ((0x900u + c.n) << 2)) << c.name;
    EXPECT_STREQ(kdriver_code_name(c.code), c.name);
  }
  // 0x42468 is n = 26, which has no code assigned.
  EXPECT_STREQ(kdriver_code_name(0x42468), "UNKNOWN");
  EXPECT_EQ(IOCTL_PCI_CONFIG_READ, (0x8D10u << 16) | (0xD12u << 2));
  EXPECT_EQ(IOCTL_PCI_CONFIG_WRITE, (0x8D10u << 16) | (0xD13u << 2));
}

TEST(KdriverRecords, PreallocBuffersAddUp) {
  uint64_t total = 0;
  // Only the sum is compared, so buffers that swap sizes would still pass.
  for (uint32_t i = 0; i < PreallocMemRecord::kEntries; ++i) total += prealloc_buffer_size(i);
  EXPECT_EQ(total, 4096ull + 512 * 65536 + 512 * 16384 + 2080 * 32768 + 2080 * 8192 + 36 * 4096);
}

TEST(KdriverRecords, VaDeltaSitsInTheUnreadBytes) {
  KernDmaPool p{};
  set_kern_va_delta(p, -0x1234);
  EXPECT_EQ(kern_va_delta(p), -0x1234);
  int64_t raw;
  // Offset 20 is not a multiple of 8, hence the copy instead of a direct 64-bit read.
  std::memcpy(&raw, reinterpret_cast<uint8_t*>(&p) + 20, 8);
  EXPECT_EQ(raw, -0x1234);
}

TEST(KdriverRecords, ServiceEnvelopeParsing) {
  // 8 bytes of code and length, 8 of payload and 8 of trailer.
  uint8_t buf[24] = {};
  uint32_t hdr[2] = {IOCTL_VD_RESUME, 8};
  std::memcpy(buf, hdr, 8);
  uint32_t code = 0, len = 0;
  const uint8_t* payload = nullptr;
  ASSERT_TRUE(parse_miniport_request(buf, sizeof(buf), code, payload, len));
  EXPECT_EQ(code, IOCTL_VD_RESUME);
  EXPECT_EQ(len, 8u);
  EXPECT_EQ(payload, buf + 8);
  EXPECT_EQ(miniport_request_size(8), 24u);
  EXPECT_FALSE(parse_miniport_request(buf, 23, code, payload, len));  // trailer missing
  // Adding the 16 framing bytes in 32 bits would wrap to 8 and seem to fit.
  hdr[1] = 0xFFFFFFF8u;                                                // length overflowing the buffer
  std::memcpy(buf, hdr, 8);
  EXPECT_FALSE(parse_miniport_request(buf, sizeof(buf), code, payload, len));
  EXPECT_FALSE(parse_miniport_request(buf, 4, code, payload, len));
}

}  // namespace
}  // namespace vorla
