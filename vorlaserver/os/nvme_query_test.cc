// Identity rules and storage-stack queries: NQN, capacity, WWID choice, Identify validation, features.
#include "vorlaserver/os/nvme_query.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "testing/sim/scoped_device_machine.h"
#include "vorlaserver/os/storage_util.h"
#include "testing/log_capture.h"

namespace vorla {
namespace {

// Checks the identity rules on hand-built Identify pages passed straight to the detail functions,
// then checks the path and handle calls on a simulated machine. The page builder here gives both
// vendor ids the same value, so expected NQNs show it twice. In the machine, nvme0 answers
// normally, while nvme1 has an Identify page that is refused and no write cache. The fixture
// builds a new machine for each test, so a changed cache setting or an added disk does not reach
// the next one.
std::vector<uint8_t> id_ctrl(const std::string& subnqn, uint32_t ver, const std::string& serial,
                             const std::string& model) {
  std::vector<uint8_t> id(4096, 0);
  uint16_t vid = 0x144d;
  std::memcpy(id.data(), &vid, 2);
  std::memcpy(id.data() + 2, &vid, 2);
  std::string sn = serial, mn = model;
  // Serial and model are fixed-width, space-padded fields in NVMe. The padding after the serial
  // shows up in the built NQN.
  sn.resize(20, ' ');
  mn.resize(40, ' ');
  std::memcpy(id.data() + 4, sn.data(), 20);
  std::memcpy(id.data() + 24, mn.data(), 40);
  std::memcpy(id.data() + 80, &ver, 4);
  std::memcpy(id.data() + 768, subnqn.data(), subnqn.size());
  return id;
}

TEST(NqnRule, Table) {
  // The prefix, 144d twice, the serial in its full 20 characters ("S123" and 16 spaces), then the
  // model with its trailing spaces cut.
  const std::string built = "nqn.2014.08.org.nvmexpress:144d144dS123                SAMSUNG X";
  struct Case {
    std::string subnqn;
    uint32_t ver;
    std::string want;
  } cases[] = {
      {"nqn.2026-01.com.test:a   ", 0x10400, "nqn.2026-01.com.test:a"},  // trailing spaces removed
      {"", 0x10400, built},                                              // no subsystem NQN
      {"nqn.2026-01.com.test:a", 0, built},                              // version 0
  };
  for (const auto& c : cases)
    EXPECT_EQ(detail::nqn_from_identify(id_ctrl(c.subnqn, c.ver, "S123", "SAMSUNG X").data()), c.want) << c.subnqn;
}

TEST(CapacityRule, Table) {
  struct Case {
    uint64_t nsze;
    uint8_t flbas;
    uint8_t lbads0, lbads1;
    uint64_t want;
  } cases[] = {
      {1000, 0, 12, 9, 4096000},  // 4096-byte blocks
      {1000, 0, 0, 9, 512000},    // LBADS 0 counts as 512-byte blocks
      {1000, 1, 9, 12, 4096000},  // FLBAS selects format 1
      {1000, 0x11, 9, 12, 4096000},  // only the low four bits of FLBAS select
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> ns(4096, 0);
    std::memcpy(ns.data(), &c.nsze, 8);
    ns[26] = c.flbas;
    // Format entries are 4 bytes each from byte 128 with the exponent in the third byte, so
    // formats 0 and 1 are read from bytes 130 and 134.
    ns[128 + 2] = c.lbads0;
    ns[132 + 2] = c.lbads1;
    EXPECT_EQ(detail::capacity_from_identify_ns(ns.data()), c.want);
  }
}

constexpr const char* kMachine = R"(
nvme:
  - {name: nvme0, nqn: "nqn.2026-01.com.test:q0", model: "Q Model", serial: "QS1", firmware: "QF1",
     capacity: 4194304, block_size: 4096, pci_address: "0000:3b:00.0", driver: inbox,
     write_cache: true, write_cache_enabled: false, dealloc_reads_zero: true,
     smart: {temperature_k: 321, percent_used: 7}}
  - {name: nvme1, nqn: "nqn.2026-01.com.test:q1", vid: 0, pci_address: "0000:3c:00.0", driver: inbox,
     write_cache: false, dealloc_reads_zero: false}
)";

class StorageQueryTest : public ::testing::Test {
 protected:
  sim::ScopedDeviceMachine m{kMachine};
};

TEST_F(StorageQueryTest, IdentityThroughDiskAndControllerPaths) {
  for (const std::string& path : {m->disk_path("nvme0"), m->controller_path("nvme0")}) {
    std::string nqn, model, serial, fw, transport;
    uint64_t cap = 0;
    // Filled with non-zero values so that the checks below prove the call resets the record.
    NVMeCtrlCaps caps{1, 2, 3, 4, 5};
    ASSERT_EQ(vorla_os_nvme_get_info(path, nqn, model, serial, fw, cap, transport, &caps), 0) << path;
    EXPECT_EQ(nqn, "nqn.2026-01.com.test:q0");
    EXPECT_EQ(model.size(), 40u);  // space padding kept
    EXPECT_EQ(model.substr(0, 8), "Q Model ");
    EXPECT_EQ(serial.substr(0, 3), "QS1");
    EXPECT_EQ(fw.substr(0, 3), "QF1");
    EXPECT_EQ(cap, 4194304u);
    EXPECT_EQ(transport, "pcie");
    EXPECT_EQ(caps.queue_len, kNvmeCapsUnset);
    EXPECT_EQ(caps.mdts + caps.lba_shift + caps.mpsmin + caps.timeout_ms, 0u);
  }
}

TEST_F(StorageQueryTest, IdentifyWithVendorZeroIsRefused) {
  LogCapture log;
  std::string nqn, model, serial, fw, transport;
  uint64_t cap = 0;
  // nvme1 has vendor id 0, so the request succeeds but the page fails validation and gives
  // -EINVAL.
  EXPECT_EQ(vorla_os_nvme_get_info(m->disk_path("nvme1"), nqn, model, serial, fw, cap, transport), -22);
  EXPECT_TRUE(log.has("error: Get Identify Controller Data not valid."));
}

TEST_F(StorageQueryTest, OpenFailure) {
  LogCapture log;
  NVMeFeatureBits bits = 0;
  // This -2 is the negated Win32 error 2 from the open, the same number the log line carries.
  EXPECT_EQ(vorla_os_nvme_get_features("\\\\?\\nothing", bits), -2);
  EXPECT_TRUE(log.has("error: Failed to CreateFile \\\\?\\nothing: 2"));
}

TEST_F(StorageQueryTest, FeatureBits) {
  NVMeFeatureBits bits = 0;
  ASSERT_EQ(vorla_os_nvme_get_features(m->disk_path("nvme0"), bits), 0);
  // The full mask is 0x6E, and equality also proves that the namespace-management and compare bits
  // stay clear.
  EXPECT_EQ(bits, kNvmeFeatDatasetMgmt | kNvmeFeatWriteZeroes | kNvmeFeatVolatileCache | kNvmeFeatDeallocZeroes |
                      kNvmeFeatSglBitBucket);
}

TEST_F(StorageQueryTest, VolatileWriteCacheGetAndSet) {
  const std::string path = m->controller_path("nvme0");
  bool on = true;
  ASSERT_EQ(vorla_os_nvme_get_vwc(path, on), 0);
  EXPECT_FALSE(on);
  ASSERT_EQ(vorla_os_nvme_set_vwc(path, true), 0);
  // Set through the controller path but read through the disk path, so both must reach the same
  // drive.
  ASSERT_EQ(vorla_os_nvme_get_vwc(m->disk_path("nvme0"), on), 0);
  EXPECT_TRUE(on);
}

TEST_F(StorageQueryTest, VolatileWriteCacheAbsent) {
  LogCapture log;
  bool on = true;
  // The feature call does not run Identify, so nvme1's zero vendor id plays no part; the refused
  // request itself gives -EIO.
  EXPECT_EQ(vorla_os_nvme_get_vwc(m->disk_path("nvme1"), on), -5);
  EXPECT_TRUE(on);  // untouched on failure
  EXPECT_TRUE(log.contains("error: nvme_get_feature: DeviceIoControl failed: "));
}

TEST_F(StorageQueryTest, SmartLog) {
  uint8_t log[512];
  ASSERT_EQ(vorla_os_nvme_get_smart_log(m->disk_path("nvme0"), log), 0);
  // The temperature is little-endian in bytes 1 and 2: 321 is 0x0141, so 0x41 and then 0x01.
  EXPECT_EQ(log[1] | (log[2] << 8), 321);
  EXPECT_EQ(log[5], 7);
}

TEST_F(StorageQueryTest, TrimSendsSizeZeroAndIsAccepted) {
  EXPECT_EQ(vorla_os_nvme_dealloc(m->disk_path("nvme0")), 0);
  auto j = m->journal();
  ASSERT_FALSE(j.empty());
  EXPECT_EQ(j.back(), "trim nvme0");
}

// A disk whose identifiers the test chooses.
struct IdCase {
  const char* name;
  // In each entry the second number is the identifier type and the third the association. The rows
  // vary these, the sizes and the order.
  std::vector<sim::SimDiskIdentifier> ids;
  int rc;
  std::string wwid;
};

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST_F(StorageQueryTest, WwidChoice) {
  std::vector<uint8_t> naa = {0x60, 0x0a, 0x0b, 0x80, 0x00, 0x5a, 0xb3, 0xc4};
  IdCase cases[] = {
      {"naa-then-eui", {{1, 3, 0, naa}, {1, 2, 0, bytes("ABCDEFGH")}}, 0, "naa.600A0B80005AB3C4"},
      {"eui-then-name", {{1, 2, 0, bytes("ABCDEFGH")}, {3, 8, 0, bytes("iqn.x")}}, 0, "iqn.x"},
      {"name-then-eui", {{3, 8, 0, bytes("iqn.x")}, {1, 2, 0, bytes("ABCDEFGH")}}, 0, "eui.ABCDEFGH"},
      {"vendor-only", {{2, 1, 0, bytes("VORLA   nqn.a")}}, 0, "t10.VORLA   nqn.a"},
      {"vendor-after-eui", {{1, 2, 0, bytes("ABCDEFGH")}, {2, 1, 0, bytes("V")}}, 0, "eui.ABCDEFGH"},
      {"other-association", {{1, 3, 1, naa}, {3, 8, 2, bytes("iqn.x")}}, -2, ""},
      {"eui-wrong-size", {{1, 2, 0, bytes("ABCDE")}}, -2, ""},
      {"none", {}, -2, ""},
  };
  for (const auto& c : cases) {
    sim::SimDiskSpec d;
    d.name = c.name;
    // The cases add their disks to one machine, so the path carries the case name to stay unique.
    d.path = std::string("\\\\?\\scsi#disk&ven_t&prod_") + c.name;
    d.instance_id = d.path;
    d.friendly_name = "T";
    d.identifiers = c.ids;
    d.size = 4096;
    m->add_disk(d);
    detail::OwnedStorageHandle h;
    ASSERT_EQ(detail::open_rw(d.path, h), 0u);
    std::string wwid;
    EXPECT_EQ(scsi_get_dev_wwid(h.get(), wwid), c.rc) << c.name;
    // Checked for failures too: the output must stay as it was, here empty.
    EXPECT_EQ(wwid, c.wwid) << c.name;
  }
}

TEST_F(StorageQueryTest, ModelAndSize) {
  detail::OwnedStorageHandle h;
  ASSERT_EQ(detail::open_rw(m->disk_path("nvme0"), h), 0u);
  std::string model;
  ASSERT_EQ(scsi_get_dev_model(h.get(), model), 0);
  // This text comes from the storage descriptor and has no padding here, unlike the 40-character
  // model from Identify.
  EXPECT_EQ(model, "Q Model");
  uint64_t size = 0;
  ASSERT_EQ(scsi_get_dev_size(h.get(), size), 0);
  EXPECT_EQ(size, 4194304u);
}

}  // namespace
}  // namespace vorla
