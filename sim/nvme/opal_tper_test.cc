/*
 * Exercises the emulated drive's Opal responder at two levels. The fixture tests build a whole
 * machine over a temporary directory and reach a drive through the machine's JSON control requests
 * or its responder object, so they cover saved state, restart and replugging. The plain tests
 * construct a responder with no state path and hand raw buffers to its send and receive calls,
 * checking reply bytes at fixed offsets.
 */
#include "sim/nvme/opal_tper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sim/machine/machine.h"
#include "testing/sim/small_machine.h"

namespace vorla::sim {
namespace {

using nlohmann::json;

std::string hex(const std::vector<uint8_t>& b) {
  std::string s;
  for (uint8_t c : b) s += fmt::format("{:02x}", c);
  return s;
}

// An unopened file gives an empty string, which would satisfy a "does not contain" check, so
// establish that the file exists first.
std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class TperMachineTest : public ::testing::Test {
 protected:
  // Uses the fixture's directory each time, so a second call after stop and reset sees the state
  // the first machine saved.
  void start() {
    std::string err;
    m = Machine::create(dir.str(), small_machine_config(), err);
    ASSERT_TRUE(m) << err;
  }
  void SetUp() override { start(); }
  void TearDown() override {
    // m is null when creation failed in start().
    if (m) m->stop();
  }
  json ctl(const json& req) { return m->handle_ctl(req); }

  TempDir dir{"tper"};
  std::shared_ptr<Machine> m;
};

TEST_F(TperMachineTest, ConsoleProvisionsLocksAndShowsTheState) {
  json st = ctl({{"cmd", "sed_status"}, {"name", "nvme0"}});
  ASSERT_TRUE(st.value("ok", false)) << st.dump();
  EXPECT_FALSE(st["provisioned"].get<bool>());
  EXPECT_FALSE(st["locked"].get<bool>());

  json r = ctl({{"cmd", "sed_lock"}, {"name", "nvme0"}});
  // The default passed to value() is the outcome the test does not want, so a reply without "ok"
  // fails here too.
  EXPECT_FALSE(r.value("ok", true));  // nothing to lock with

  const std::string pin = hex(sed_pin_from_password("correct horse"));
  ASSERT_TRUE(ctl({{"cmd", "sed_provision"}, {"name", "nvme0"}, {"pin", pin}}).value("ok", false));
  ASSERT_TRUE(ctl({{"cmd", "sed_lock"}, {"name", "nvme0"}}).value("ok", false));
  st = ctl({{"cmd", "sed_status"}, {"name", "nvme0"}});
  EXPECT_TRUE(st["provisioned"].get<bool>());
  EXPECT_TRUE(st["locked"].get<bool>());
  EXPECT_EQ(st.dump().find(pin), std::string::npos);

  // The state file is the owner's alone and never holds the clear password.
  const std::string file = dir.str() + "/sed/nvme0.json";
  struct stat sb{};
  ASSERT_EQ(::stat(file.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(file).find("correct horse"), std::string::npos);
}

TEST_F(TperMachineTest, ConsoleRefusesBadRequests) {
  // In order: a pin that is not hex, an empty one, one with an odd digit count (three), then two
  // names that must not resolve to an Opal drive.
  const json bad[] = {
      {{"cmd", "sed_provision"}, {"name", "nvme0"}, {"pin", "xyz"}},
      {{"cmd", "sed_provision"}, {"name", "nvme0"}, {"pin", ""}},
      {{"cmd", "sed_provision"}, {"name", "nvme0"}, {"pin", "abc"}},
      {{"cmd", "sed_status"}, {"name", "scsi0"}},
      {{"cmd", "sed_status"}, {"name", "nvme9"}},
  };
  for (const auto& req : bad) {
    json r = ctl(req);
    EXPECT_FALSE(r.value("ok", true)) << req.dump();
    EXPECT_TRUE(r.contains("error")) << req.dump();
  }
}

TEST_F(TperMachineTest, ProvisionedDriveComesUpLockedAfterARestart) {
  std::string err;
  auto t = m->tper("nvme0");
  ASSERT_TRUE(t->provision(sed_pin_from_password("k"), err)) << err;
  EXPECT_FALSE(t->locked());  // provisioning alone does not lock
  m->stop();
  m.reset();
  start();
  t = m->tper("nvme0");
  EXPECT_TRUE(t->state().provisioned);
  EXPECT_TRUE(t->locked());
  // The second drive stays fresh, which shows that state is kept per drive.
  EXPECT_FALSE(m->tper("nvme1")->state().provisioned);
}

TEST_F(TperMachineTest, ReinsertedDriveLocksAgain) {
  std::string err;
  auto t = m->tper("nvme0");
  ASSERT_TRUE(t->provision(sed_pin_from_password("k"), err)) << err;
  ASSERT_EQ(m->unplug("nvme0", err), 0) << err;
  ASSERT_EQ(m->plug("nvme0", err), 0) << err;
  EXPECT_TRUE(t->locked());
}

TEST(OpalTper, DiscoveryReportsTheSscAndTheLockingState) {
  OpalTper t;
  std::vector<uint8_t> d(2048);
  ASSERT_EQ(t.security_recv(1, 1, d.data(), 2048), 0);
  uint32_t len = uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3];
  // A 48-byte header plus descriptors of 16, 16 and 20 bytes makes 100; the length field leaves
  // out its own 4 bytes, so 96 is expected. The descriptors therefore start at 48, 64 and 80.
  EXPECT_EQ(len, 48u + 16 + 16 + 20 - 4);
  // TPer, Locking (supported, media encryption), Opal 2.0 with the base ComID.
  EXPECT_EQ(d[48], 0x00);
  EXPECT_EQ(d[49], 0x01);
  EXPECT_EQ(d[64 + 1], 0x02);
  EXPECT_EQ(d[64 + 4], 0x09);
  EXPECT_EQ(d[80], 0x02);
  EXPECT_EQ(d[81], 0x03);
  EXPECT_EQ(d[84], 0x07);
  EXPECT_EQ(d[85], 0xFE);
}

TEST(OpalTper, NothingPendingGivesAnEmptyComPacket) {
  OpalTper t;
  // The 0xEE fill exposes bytes the receive leaves unwritten: everything from the length field at
  // 16 to the end must come back zero.
  std::vector<uint8_t> d(4096, 0xEE);
  ASSERT_EQ(t.security_recv(1, 0x07FE, d.data(), 4096), 0);
  EXPECT_EQ(d[4], 0x07);
  EXPECT_EQ(d[5], 0xFE);
  for (size_t i = 16; i < d.size(); ++i) ASSERT_EQ(d[i], 0) << i;
}

TEST(OpalTper, MalformedRequestsAreRefusedOrDropped) {
  OpalTper t;
  std::vector<uint8_t> d(4096, 0);
  EXPECT_NE(t.security_send(1, 0x07FE, d.data(), 40), 0);   // shorter than the headers
  EXPECT_NE(t.security_send(1, 0x0999, d.data(), 4096), 0); // not the base ComID
  // Byte 16 is the top byte of the big-endian length, which becomes 0x7F000000.
  d[16] = 0x7F;                                             // ComPacket longer than the transfer
  EXPECT_NE(t.security_send(1, 0x07FE, d.data(), 4096), 0);
  EXPECT_TRUE(t.events().empty());
}

}  // namespace
}  // namespace vorla::sim
