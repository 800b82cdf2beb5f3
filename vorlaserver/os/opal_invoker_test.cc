/*
 * Checks COpalWinInvoker without a driver, by looking at the exact request bytes it hands to a
 * control device and at the codes it returns. Most tests wrap a RecordingDevice in a
 * VorlaWinHandle, build the invoker on it, make transfers and then inspect the device's list of
 * requests. The test keeps its own shared pointer to the device, so the list can be read while the
 * invoker still holds the handle. The remaining cases cover handles that give no device, and who
 * owns the handle once the invoker is gone.
 */
#include "vorlaserver/os/opal_invoker.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "wire/kdriver_codes.h"

namespace vorla {
namespace {

// A control device that records every request and fills receive buffers with a pattern.
struct RecordingDevice : platform::ControlDevice {
  struct Sent {
    uint32_t code;
    std::vector<uint8_t> in;
    uint32_t out_len;
  };
  std::vector<Sent> sent;
  // Returned as the error of each request; 0 stands for success.
  uint32_t answer = 0;
  platform::ControlReply send(uint32_t code, const void* in, uint32_t in_len, void* out, uint32_t out_len) override {
    auto* b = static_cast<const uint8_t*>(in);
    // The input is copied, not pointed to: DriverSecuritySend overwrites its request with zeros
    // and frees it once this call returns.
    sent.push_back({code, std::vector<uint8_t>(b, b + in_len), out_len});
    if (out) std::memset(out, 0x5A, out_len);
    return {answer, out ? out_len : 0, false};
  }
};

// A handle object that exists but yields no device, which exercises the second half of
// handle_valid().
struct NullHandle : VorlaHandle {
  NativeHandle get() override { return nullptr; }
};

// memcpy allows any alignment. The value is read in host order, so it is little-endian only on a
// little-endian host; off + 4 must lie within b.
uint32_t le32(const std::vector<uint8_t>& b, size_t off) {
  uint32_t v;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}

TEST(OpalInvoker, SendCarriesTheHeaderTheDataAndFourZeroBytes) {
  auto dev = std::make_shared<RecordingDevice>();
  COpalWinInvoker inv(std::make_shared<VorlaWinHandle>(dev));
  ASSERT_TRUE(inv.is_open());
  std::vector<uint8_t> data(4096);
  // Neighbouring bytes differ (1, 8, 15 and so on, modulo 256), so data copied one byte off would
  // not compare equal.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
  ASSERT_EQ(inv.DriverSecuritySend(3, data.data(), 4096, 1, 0x07FE), 0u);
  ASSERT_EQ(dev->sent.size(), 1u);
  const auto& s = dev->sent[0];
  EXPECT_EQ(s.code, IOCTL_OPAL_SEND);
  // 12 header bytes, 4096 data bytes and 4 zero bytes; the data therefore ends at 4108, where the
  // zeros are checked below.
  ASSERT_EQ(s.in.size(), 4112u);
  EXPECT_EQ(s.out_len, 0u);
  EXPECT_EQ(le32(s.in, 0), 3u);
  EXPECT_EQ(s.in[4], 1);
  EXPECT_EQ(s.in[5], 0);
  EXPECT_EQ(s.in[6], 0xFE);  // ComID in host order
  EXPECT_EQ(s.in[7], 0x07);
  EXPECT_EQ(le32(s.in, 8), 4096u);
  EXPECT_EQ(std::vector<uint8_t>(s.in.begin() + 12, s.in.begin() + 4108), data);
  EXPECT_EQ(le32(s.in, 4108), 0u);
}

TEST(OpalInvoker, ReceiveSendsSixteenBytesAndFillsTheCallersBuffer) {
  auto dev = std::make_shared<RecordingDevice>();
  COpalWinInvoker inv(std::make_shared<VorlaWinHandle>(dev));
  std::vector<uint8_t> buf(2048, 0);
  ASSERT_EQ(inv.DriverSecurityReceive(9, buf.data(), 2048, 1, 1), 0u);
  ASSERT_EQ(dev->sent.size(), 1u);
  const auto& s = dev->sent[0];
  EXPECT_EQ(s.code, IOCTL_OPAL_RECV);
  ASSERT_EQ(s.in.size(), 16u);
  EXPECT_EQ(le32(s.in, 0), 9u);
  EXPECT_EQ(s.in[4], 1);
  EXPECT_EQ(s.in[6], 1);
  EXPECT_EQ(le32(s.in, 8), 0u);
  EXPECT_EQ(le32(s.in, 12), 0u);
  EXPECT_EQ(s.out_len, 2048u);
  // The last byte shows that the device was given the caller's whole buffer, not a shorter one.
  EXPECT_EQ(buf[2047], 0x5A);
}

TEST(OpalInvoker, DriverErrorIsReturned) {
  auto dev = std::make_shared<RecordingDevice>();
  dev->answer = 31;
  COpalWinInvoker inv(std::make_shared<VorlaWinHandle>(dev));
  uint8_t b[16] = {};
  EXPECT_EQ(inv.DriverSecurityReceive(0, b, sizeof(b), 1, 1), 31u);
  EXPECT_EQ(inv.DriverSecuritySend(0, b, sizeof(b), 1, 1), 31u);
}

TEST(OpalInvoker, WithoutAValidHandleEveryTransferAnswers1167) {
  // An empty pointer and a handle whose get() is null must behave alike.
  for (auto handle : {std::shared_ptr<VorlaHandle>(), std::shared_ptr<VorlaHandle>(std::make_shared<NullHandle>())}) {
    COpalWinInvoker inv(handle);
    EXPECT_FALSE(inv.is_open());
    uint8_t b[16] = {};
    EXPECT_EQ(inv.DriverSecuritySend(0, b, sizeof(b), 1, 1), 1167u);
    EXPECT_EQ(inv.DriverSecurityReceive(0, b, sizeof(b), 1, 1), 1167u);
    EXPECT_EQ(inv.AtaTrustedSend(b, sizeof(b), 1, 1), 1167u);
    EXPECT_EQ(inv.ScsiSecurityProtocolIn(b, sizeof(b), 1, 1), 1167u);
    // DoIoctl never looks at open_, so this reaches its own handle check.
    EXPECT_EQ(inv.DoIoctl(IOCTL_OPAL_RECV, b, sizeof(b), b, sizeof(b), nullptr), 1167u);
  }
}

TEST(OpalInvoker, PassThroughTransportsAreNotOffered) {
  auto dev = std::make_shared<RecordingDevice>();
  COpalWinInvoker inv(std::make_shared<VorlaWinHandle>(dev));
  uint8_t b[512] = {};
  EXPECT_EQ(inv.AtaTrustedSend(b, sizeof(b), 1, 1), 50u);
  EXPECT_EQ(inv.AtaTrustedReceive(b, sizeof(b), 1, 1), 50u);
  EXPECT_EQ(inv.ScsiSecurityProtocolOut(b, sizeof(b), 1, 1), 50u);
  EXPECT_EQ(inv.ScsiSecurityProtocolIn(b, sizeof(b), 1, 1), 50u);
  // The 50 comes from the invoker itself; nothing was sent to the device.
  EXPECT_TRUE(dev->sent.empty());
}

TEST(OpalInvoker, BorrowedHandleIsNeverClosed) {
  auto dev = std::make_shared<RecordingDevice>();
  auto handle = std::make_shared<VorlaWinHandle>(dev);
  {
    COpalWinInvoker inv(handle);
    inv.Close();
    EXPECT_TRUE(inv.is_open());
  }
  // The invoker's share ended with the inner scope, leaving the one held here, and the device is
  // still reachable through it.
  EXPECT_EQ(handle.use_count(), 1);
  EXPECT_EQ(handle->get(), dev.get());
}

}  // namespace
}  // namespace vorla
