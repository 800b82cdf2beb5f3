// Device-name parsing, the "vorla.blk:" path rule, the size rule and the factory's refusals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testing/drives/drives_test_support.h"
#include "vorlaserver/os/inventory.h"
#include "testing/log_capture.h"

namespace vorla {
namespace {

namespace fs = std::filesystem;

// The first two rows sit on either side of the limit, one byte apart. In the last row 67112959
// bytes remain after the reserve, which is 131079 whole sectors, and the mask brings that to
// 131072. The 1 GiB rows have far more space than the restriction, so the restriction decides.
TEST(PdSizeRule, Table) {
  struct Case {
    uint64_t size, restricted;
    int rc;
    uint64_t sects;
  } cases[] = {
      {134217727, 0, -22, 0},
      {134217728, 0, 0, 131072},
      {1ull << 30, 1000, 0, 1000},
      {1ull << 30, 1001, 0, 1000},
      {134217728 + 4095, 0, 0, 131072},  // sectors rounded down to a multiple of 8
  };
  for (const auto& c : cases) {
    uint64_t sects = 0;
    EXPECT_EQ(pd_usable_sectors(c.size, c.restricted, sects), c.rc) << c.size;
    // A refusal does not write the output, so the sector count is compared for successful rows
    // alone.
    if (c.rc == 0) {
      EXPECT_EQ(sects, c.sects) << c.size;
    }
  }
}

// The rule resolves paths through the file system, so the fixture builds real folders, files and
// links instead of using made-up names.
class BlkPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes running at the same time out of each other's
    // tree.
    root_ = fs::temp_directory_path() / ("vorla_blk_" + std::to_string(::getpid()));
    fs::create_directories(root_ / "images" / "sub");
    fs::create_directories(root_ / "outside");
    std::ofstream(root_ / "images" / "a.img") << "x";
    std::ofstream(root_ / "outside" / "b.img") << "x";
    // Both links lie inside the allowed folder but lead out of it; a comparison of the unresolved
    // text would accept them.
    fs::create_symlink(root_ / "outside" / "b.img", root_ / "images" / "link.img");
    fs::create_directory_symlink(root_ / "outside", root_ / "images" / "dirlink");
  }
  // remove_all deletes the links themselves and does not follow them.
  void TearDown() override { fs::remove_all(root_); }
  std::string in(const std::string& rel) { return (root_ / rel).string(); }
  fs::path root_;
};

TEST_F(BlkPathTest, OnlyImagesInsideTheFolder) {
  const std::string folder = in("images");
  struct Case {
    std::string path;
    bool allowed;
  } cases[] = {
      {in("images/a.img"), true},
      {in("images/sub/new.img"), true},  // not created yet
      {in("images/sub/../a.img"), true},
      {in("images/../outside/b.img"), false},
      {in("images/link.img"), false},  // symbolic link out
      {in("images/dirlink/b.img"), false},
      {in("outside/b.img"), false},
      {in("images"), false},  // the folder itself
      {"images/a.img", false},  // relative
      {"/etc/passwd", false},
      {"\\\\?\\scsi#disk&ven_sim&prod_block#1", true},  // a disk of the machine, not a host file
      {"\\\\.\\PHYSICALDRIVE2", true},
  };
  for (const auto& c : cases) EXPECT_EQ(blk_path_allowed_in(c.path, folder), c.allowed) << c.path;
  // The same file was accepted above, so the empty folder alone causes this refusal.
  EXPECT_FALSE(blk_path_allowed_in(in("images/a.img"), ""));  // no folder configured
}

TEST_F(BlkPathTest, ParseAndCreateRefuseAHostFileOutsideTheSetting) {
  coretest::TempProductDir product;
  // Written before the first parse, because blk_path_allowed looks up blk_image_dir on each call
  // for a host file.
  std::ofstream(product.conf("vorlaserver.conf")) << "[global]\nblk_image_dir=" << in("images") << "\n";
  std::string path;
  int type = 0;
  EXPECT_EQ(parse_pd_path("vorla.blk:" + in("images/a.img"), path, type, nullptr), 0);
  EXPECT_EQ(path, in("images/a.img"));
  EXPECT_EQ(type, vlapi::PDT_GENERIC_BLK);
  // -13 is -EACCES. Both names lead to an existing file, so the result comes from the folder rule
  // and not from the later existence check.
  EXPECT_EQ(parse_pd_path("vorla.blk:" + in("outside/b.img"), path, type, nullptr), -13);
  EXPECT_EQ(parse_pd_path("vorla.blk:" + in("images/link.img"), path, type, nullptr), -13);

  LogCapture log;
  // The factory still returns an object for a refused path; the refusal shows in its missing
  // state, its empty devpath and the log.
  auto pd = VorlaPhysicalDrive::create(nullptr, nullptr, nullptr, nullptr, nullptr,
                                       drivetest::pd_config(vlapi::PDT_GENERIC_BLK, "vorla.blk:/etc/passwd", 2));
  ASSERT_TRUE(pd);
  EXPECT_EQ(pd->state, uint32_t(vlapi::PDS_MISSING));
  EXPECT_TRUE(pd->devpath.empty());
  EXPECT_TRUE(log.has("error: PD2: block device path not allowed: /etc/passwd"));
  release_event_db();
}

TEST(PdParse, PrefixesAndInventory) {
  NVMeInventory inv;
  NVMeSubsystemInfo pcie;
  pcie.nqn = "nqn.a";
  pcie.controllers["c0"].transport = "pcie";
  // Namespace 2 is entered before 1 on purpose: "nqn.a" must resolve to ns1, the first by id,
  // while "eui.01" names id 2 and must resolve to ns2.
  pcie.namespaces[2].dev_path = "ns2";
  pcie.namespaces[1].dev_path = "ns1";
  inv.subsystems[pcie.nqn] = pcie;
  NVMeSubsystemInfo tcp;
  tcp.nqn = "nqn.b";
  tcp.controllers["c0"].transport = "tcp";
  tcp.namespaces[1].dev_path = "fab1";
  inv.subsystems[tcp.nqn] = tcp;
  inv.wwids["eui.01"] = {"nqn.a", 2};
  inv.wwids["eui.02"] = {"nqn.b", 1};
  struct Case {
    std::string name;
    int rc, type;
    std::string path;
  } cases[] = {
      {"vorla.nvmeof:x", 0, vlapi::PDT_NVME_FABRIC_NS, ""},
      {"vorla.fake:anything", 0, vlapi::PDT_FAKE, "vorladev:fake"},
      {"vorla.blk:", 0, vlapi::PDT_GENERIC_BLK, ""},
      {"VORLA.fake:x", -2, 0, ""},  // prefixes are case-sensitive: taken as a WWID
      {"nqn.a", 0, vlapi::PDT_NVME_PCI, "ns1"},
      {"nqn.b", 0, vlapi::PDT_NVME_FABRIC, "fab1"},
      {"nqn.none", -2, 0, ""},
      {"eui.01", 0, vlapi::PDT_NVME_PCI, "ns2"},
      {"eui.02", 0, vlapi::PDT_NVME_FABRIC, "fab1"},
  };
  // The capture has to exist before the loop, since the log checks at the end cover messages from
  // all rows.
  LogCapture log;
  for (const auto& c : cases) {
    std::string path;
    int type = 0;
    EXPECT_EQ(parse_pd_path(c.name, path, type, &inv), c.rc) << c.name;
    if (c.rc == 0) {
      EXPECT_EQ(type, c.type) << c.name;
      EXPECT_EQ(path, c.path) << c.name;
    }
  }
  EXPECT_TRUE(log.has("error: Cannot find the WWID: VORLA.fake:x"));
  // An unknown NQN returns -2 silently; the message belongs to the WWID branch.
  EXPECT_FALSE(log.contains("nqn.none"));
}

TEST(PdFactory, KindsWithoutAClass) {
  // These kinds reach the factory's default branch, which uses none of the null arguments.
  for (int type : {0, 6, 9})
    EXPECT_FALSE(VorlaPhysicalDrive::create(nullptr, nullptr, nullptr, nullptr, nullptr,
                                            drivetest::pd_config(type, "x")));
}

TEST(PdFactory, DoorbellForwardingFlagOnlyOnNvmePcie) {
  drivetest::ProductFolder product;
  // Two flags go in, so the check shows that the constructor removes the forwarding bit and keeps
  // the other.
  drivetest::MemDrive pd(drivetest::pd_config(vlapi::PDT_SCSI, "naa.1", 0, vlapi::PDF_DBLFWD | vlapi::PDF_USED), 8);
  EXPECT_EQ(pd.flags, uint32_t(vlapi::PDF_USED));
}

}  // namespace
}  // namespace vorla
