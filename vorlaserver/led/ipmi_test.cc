// IPMI requests through WMI's Microsoft_IPMI class, answered by the simulated management controller: the
// command-text parser, the runner, responses cut to the caller's buffer, and the vendor drive-state route
// with its exact request bytes.
#include "vorlaserver/led/ipmi.h"

#include <gtest/gtest.h>

#include "platform/machine_client.h"
#include "testing/led/led_test_support.h"
#include "testing/log_capture.h"

namespace vorla::ledtest {
namespace {

std::string hex(const std::vector<uint8_t>& b) { return platform::to_hex(b.data(), b.size()); }

TEST(IpmiParseTest, CommandTexts) {
  struct Case {
    const char* text;
    int rc;
    std::vector<std::string> commands;  // "netfn cmd data..." in hex
  };
  const Case cases[] = {
      {"ipmitool raw 0x06 0x59 0x00 0xdd 0x02 0x00", 0, {"06 59 00dd0200"}},
      {"raw 6 1 && raw 0x30 0xd5 1", 0, {"06 01 ", "30 d5 01"}},
      {"raw 6 1 & raw 6 1", 0, {"06 01 ", "06 01 "}},
      {"0X10 2", 0, {"00 02 "}},                  // upper-case X: decimal, leading digit 0
      {"6 1 300 12abc", 0, {"06 01 2c0c"}},       // bytes are the low 8 bits; trailing text ignored
      {"raw 6", -22, {}},                         // no command number
      {"raw 6 1 && raw six 1", -22, {}},          // a word without a digit fails the whole text
      {"6 1 0x100000000", -22, {}},               // beyond 32 bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<IpmiRawCommand> out;
    ASSERT_EQ(ipmi_parse_raw_commands(c.text, out), c.rc);
    ASSERT_EQ(out.size(), c.commands.size());
    for (size_t i = 0; i < out.size(); ++i) {
      std::string got = fmt::format("{:02x} {:02x} {}", out[i].netfn, out[i].cmd, hex(out[i].data));
      EXPECT_EQ(got, c.commands[i]);
    }
  }
}

TEST(IpmiParseTest, PasswordsAreRedactedForLogs) {
  EXPECT_EQ(ipmi_redact_commands("raw 0x06 0x01"), "raw 0x06 0x01");
  EXPECT_EQ(ipmi_redact_commands("raw 0x06 0x47 0x02 0x02 0x73 0x65 && raw 6 1"), "raw 0x06 0x47 *** && raw 6 1");
}

class IpmiTest : public LedBench {};

TEST_F(IpmiTest, RawRequestsReachTheController) {
  uint8_t resp[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  int size = sizeof(resp);
  uint8_t cc = 0xFF;
  // Get Device ID answers 11 bytes: cut to the 4-byte buffer.
  ASSERT_EQ(ipmi_cmdraw_ms(0x01, 0x06, 0, kIpmiBmcAddress, 0, nullptr, 0, resp, &size, &cc), 0);
  EXPECT_TRUE(ipmi_opened());
  ipmi_close_ms();
  EXPECT_FALSE(ipmi_opened());
  EXPECT_EQ(cc, 0);
  EXPECT_EQ(size, 4);
  EXPECT_EQ(resp[0], 0x20);
  // An unknown command: the call succeeds with the completion code and no byte.
  size = sizeof(resp);
  ASSERT_EQ(ipmi_request_once(0x06, 0x77, {1, 2}, resp, &size, &cc), 0);
  EXPECT_EQ(cc, 0xC1);
  EXPECT_EQ(size, 0);
  auto reqs = bmc().requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].netfn, 0x06);
  EXPECT_EQ(reqs[1].cmd, 0x77);
  EXPECT_EQ(hex(reqs[1].data), "0102");
  EXPECT_FALSE(ipmi_opened());
}

TEST_F(IpmiTest, WithoutControllerEveryRequestFailsAtOpen) {
  bmc().set_present(false);
  uint8_t resp[8];
  int size = sizeof(resp);
  uint8_t cc = 0;
  EXPECT_EQ(ipmi_open_ms(), -1);
  EXPECT_EQ(ipmi_request_once(0x06, 0x01, {}, resp, &size, &cc), -1);
  EXPECT_LT(ipmi_exec_raw_commands("raw 6 1"), 0);
  bmc().set_present(true);
  EXPECT_EQ(ipmi_exec_raw_commands("raw 6 1 && raw 6 1"), 0);
  EXPECT_EQ(bmc().requests().size(), 2u);
  EXPECT_LT(ipmi_exec_raw_commands("raw 6 1 && raw 6 0x77 && raw 6 1"), 0);  // later commands still sent
  EXPECT_EQ(bmc().requests().size(), 5u);
}

TEST_F(IpmiTest, EnabledCommandRunsWhenAConfigurationIsApplied) {
  make_manager();
  vlapi::LedConfig c = bench_led_config();
  c.set_enabled_cmd("null");
  {
    LogCapture log;
    ASSERT_EQ(mgr->set_config(c), 0);
    EXPECT_FALSE(log.contains("LED config enabled"));
    EXPECT_TRUE(bmc().requests().empty());
  }
  c.set_enabled_cmd("ipmitool raw 0x06 0x01");
  {
    LogCapture log;
    ASSERT_EQ(mgr->set_config(c), 0);
    EXPECT_TRUE(log.has("info: LED config enabled"));
    EXPECT_EQ(bmc().requests().size(), 1u);
  }
  c.set_enabled_cmd("raw 0x06 0x47 0x02 0x02 0x73 0x65 && raw 0x30 0x99");
  {
    LogCapture log;
    ASSERT_EQ(mgr->set_config(c), 0);
    EXPECT_TRUE(log.has("error: Failed to enable LED. Command: raw 0x06 0x47 *** && raw 0x30 0x99"));
    EXPECT_TRUE(mgr->enabled());
  }
}

// The vendor route: generation, drive map and set-state requests, byte for byte.
TEST_F(IpmiTest, VendorDriveStateRequests) {
  make_manager();
  vlapi::LedConfig c = bench_led_config();
  c.set_vendor(kLedVendorIpmi);
  ASSERT_EQ(mgr->set_config(c), 0);
  mgr->update_pd_led(target(kSlotB, kDevB, vlapi::PDS_FAILED));
  auto reqs = bmc().requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(fmt::format("{:02x}/{:02x} {}", reqs[0].netfn, reqs[0].cmd, hex(reqs[0].data)), "06/59 00dd0200");
  // Bus 0x5e, device 3 function 1: device byte 0x19.
  EXPECT_EQ(fmt::format("{:02x}/{:02x} {}", reqs[1].netfn, reqs[1].cmd, hex(reqs[1].data)), "30/d5 013706000000" "5e19");
  EXPECT_EQ(fmt::format("{:02x}/{:02x} {}", reqs[2].netfn, reqs[2].cmd, hex(reqs[2].data)),
            "30/d5 00340e0000000e00" "0006" "2200" "0000000000000000");
  for (const auto& r : reqs) EXPECT_EQ(r.responder, 0x20);
  // The generation is kept: the next change asks for the drive map and sets the state only.
  mgr->locate_pd_led(target(kSlotB, kDevB));
  reqs = bmc().requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(hex(reqs[4].data).substr(20, 4), "0a00");
  EXPECT_EQ(mgr->dev_patterns().at(kDevB), vlapi::LP_LOCATE);
  mgr->clear_pd_led(target(kSlotB, kDevB));
  EXPECT_TRUE(mgr->dev_patterns().empty());
  EXPECT_EQ(bmc().drive_states().at({0, 6}).state, 0x0002);
}

TEST_F(IpmiTest, VendorRouteFailures) {
  make_manager();
  vlapi::LedConfig c = bench_led_config();
  c.set_vendor(kLedVendorIpmi);
  ASSERT_EQ(mgr->set_config(c), 0);
  LogCapture log;
  // A generation the table does not know is not kept: every change asks again.
  bmc().set_generation(0x60);
  mgr->update_pd_led(target(kSlotB, kDevB));
  mgr->update_pd_led(target(kSlotB, kDevB));
  EXPECT_EQ(bmc().requests().size(), 2u);
  EXPECT_TRUE(log.has("debug: Unable to determine Dell Server type"));
  // A drive the controller has no bay for.
  bmc().set_generation(0x21);
  mgr->update_pd_led(target(kSlotA, make_pci_address(0, 0x99, 1, 2)));
  EXPECT_TRUE(log.has("error: Unable to determine bay/slot for device 99:1.2"));
  auto reqs = bmc().requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(hex(reqs[3].data), "011706000000990a");  // generation 0x21: drive-map sub-command 0x17
  // No controller: the request fails at open and the next change tries again.
  dell_reset_server_generation();
  bmc().set_present(false);
  mgr->update_pd_led(target(kSlotB, kDevB));
  EXPECT_TRUE(log.has("debug: Unable to issue IPMI command GetSystemInfo"));
  bmc().set_present(true);
  mgr->update_pd_led(target(kSlotB, kDevB));
  EXPECT_EQ(bmc().drive_states().at({0, 6}).state, 0x0002);
}

}  // namespace
}  // namespace vorla::ledtest
