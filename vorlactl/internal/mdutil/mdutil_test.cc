// md array state from a fake host tree (sysfs files, relative links) and a fake mdadm on PATH.
#include "vorlactl/internal/mdutil/mdutil.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "vorlactl/internal/vltest/fake_host.h"

namespace vorla::ctl::mdutil {
namespace {

namespace fs = std::filesystem;

// Checks the md helpers against a made-up host: SetUp writes sysfs files, by-id links and a fake
// mdadm that together describe one two-member RAID1 array, and the tests call the real functions
// on that tree. Group() supplies the drive group whose virtual drive carries that array's UUID.
// Tests move the array into another state by rewriting single files, so within a test an
// expectation depends on the writes before it. The last test leaves the array alone and takes the
// configuration file through missing, saved, edited and undecodable.
class MdTest : public test::FakeHostTest {
 protected:
  MdTest() : FakeHostTest("vorlactl_md") {}
  void SetUp() override {
    FakeHostTest::SetUp();
    FakeMdadm("echo MD_LEVEL=raid1\necho MD_DEVICES=2\necho MD_UUID=u1\necho MD_NAME=boot\n");
    const std::string md = test::kFakeMd0;
    Write(md + "array_state", "clean\n");
    Write(md + "degraded", "0\n");
    Write(md + "sync_completed", "none\n");
    Write("host/sys/devices/virtual/block/md0/size", "2048\n");
    // The members differ on purpose: an in-sync partition of an NVMe namespace and a faulty
    // partition with another kind of name.
    Member(md, 0, "nvme1n1p3", "in_sync\n", "none\n");
    Member(md, 1, "sda2", "faulty\n", "none\n");
    Link("host/dev/disk/by-id/md-uuid-u1", "../../md0");
    Write("host/sys/block/nvme1n1/device/subsysnqn", "nqn.boot0\n");
    Write("host/sys/block/nvme2n1/device/subsysnqn", "nqn.other\n");
  }
  vlapi::MDDriveGroup Group() {
    vlapi::MDDriveGroup dg;
    (*dg.mutable_pds())[32] = "nqn.boot0";
    (*dg.mutable_pds())[33] = " nqn.gone ";
    (*dg.mutable_vds())[0].set_md_uuid("u1");
    return dg;
  }
};

TEST_F(MdTest, ArrayFactsAndMemberStates) {
  MD md;
  ASSERT_FALSE(GetMDInfoByUUID("u1", &md));
  EXPECT_EQ(md.Level, "raid1");
  EXPECT_EQ(md.UUID, "u1");
  EXPECT_EQ(md.NrDevices, 2);
  // The size file counts 512-byte sectors, so 2048 becomes 1048576 bytes.
  EXPECT_EQ(md.Capacity, 2048u * 512);
  EXPECT_EQ(md.State, "OPTIMAL");
  EXPECT_EQ(md.Devices[0], "/dev/nvme1n1p3");
  EXPECT_EQ(md.DeviceState["/dev/nvme1n1"], "in_sync");  // a partition counts for its namespace
  EXPECT_EQ(md.DeviceState["/dev/sda2"], "faulty");       // other names stay whole
  EXPECT_EQ(MdDevPathByUUID("u1"), "/dev/md0");
  EXPECT_TRUE(GetMDInfoByUUID("nope", &md));
}

TEST_F(MdTest, ArrayStateTable) {
  struct Case {
    std::string array_state, degraded, sync, state;
  };
  const std::vector<Case> cases = {
      {"inactive", "1", "none", "OFFLINE"},
      {"clean", "0", "1024 / 4096", "OPTIMAL"},
      {"clean", "1", "none", "DEGRADED"},
      {"clean", "1", "delayed", "REBUILD (pending)"},
      {"clean", "1", "1024 / 4096", "REBUILD"},
      {"clean", "2", "none", "DEGRADED"},  // two members missing is never optimal
  };
  const std::string md = test::kFakeMd0;
  for (const auto& c : cases) {
    // All three files are rewritten for each row, so no row inherits a value from the one before.
    Write(md + "array_state", c.array_state);
    Write(md + "degraded", c.degraded);
    Write(md + "sync_completed", c.sync);
    MD info;
    ASSERT_FALSE(GetMDInfo("/dev/md0", &info));
    EXPECT_EQ(info.State, c.state) << c.array_state << " " << c.degraded << " " << c.sync;
    // 1024 of 4096 is 25 percent. The OPTIMAL row has the same sync text, but its position is not
    // checked.
    if (c.state == "REBUILD") {
      EXPECT_EQ(info.SyncPos, 1024u);
      EXPECT_DOUBLE_EQ(info.SyncStatus, 25.0);
    }
  }
}

TEST_F(MdTest, DriveAndGroupStates) {
  std::string dev;
  ASSERT_FALSE(GetNvmeDevicePath("nqn.boot0", &dev));
  EXPECT_EQ(dev, "/dev/nvme1n1");
  EXPECT_EQ(GetNvmeDevicePath("nqn.gone", &dev).message(), "subnqn nqn.gone not found");
  const auto dg = Group();
  EXPECT_EQ(GetPDState(dg, "nqn.boot0"), "ONLINE");
  EXPECT_EQ(GetPDState(dg, "nqn.gone"), "MISSING");
  EXPECT_EQ(GetPDState(dg, "nqn.other"), "OFFLINE");  // present, but no member of the array
  // The array files alone read OPTIMAL, as the first test shows; the group is still DEGRADED.
  EXPECT_EQ(GetDGState(dg), "DEGRADED");
  const std::string md = test::kFakeMd0;
  // A number in place of "none" turns the in-sync member into a rebuilding one, and REBUILD then
  // takes precedence over DEGRADED for the group.
  Write(md + "dev-nvme1n1p3/recovery_start", "1234\n");
  EXPECT_EQ(GetPDState(dg, "nqn.boot0"), "REBUILD");
  EXPECT_EQ(GetDGState(dg), "REBUILD");
}

TEST_F(MdTest, ConfigLoadSaveAndDelete) {
  vlapi::MDConfig cfg;
  ASSERT_FALSE(LoadMDConfig(&cfg));  // no file: empty configuration
  EXPECT_EQ(cfg.dg_map_size(), 0);
  // A missing file counts as an empty configuration, so the answer is "not found" and not a load
  // failure.
  EXPECT_EQ(DeleteDG(4).code(), 5u);
  EXPECT_EQ(DeleteDG(4).message(), "DG4 not found");
  auto& dg = (*cfg.mutable_dg_map())[4];
  dg = Group();
  // The id must follow the assignment, which replaces the whole message.
  dg.set_id(4);
  (*cfg.mutable_pd_map())[32].set_id(32);
  (*cfg.mutable_pd_map())[40].set_id(40);
  ASSERT_FALSE(SaveMDConfig(cfg));
  EXPECT_EQ(fs::status(root_ / "host/etc/vorla/vorla_md.conf").permissions() & fs::perms::all,
            fs::perms(0644));
  // Drive 32 belongs to the group and goes with it, 33 is in the group without a pd_map entry, and
  // 40 is in no group and must stay.
  ASSERT_FALSE(DeleteDG(4));
  vlapi::MDConfig after;
  ASSERT_FALSE(LoadMDConfig(&after));
  EXPECT_EQ(after.dg_map_size(), 0);
  ASSERT_EQ(after.pd_map_size(), 1);
  EXPECT_TRUE(after.pd_map().count(40));
  // These bytes form an unterminated varint, so decoding fails and the load error wins over "not
  // found".
  Write("host/etc/vorla/vorla_md.conf", "\xff\xff\xff");
  EXPECT_EQ(DeleteDG(4).code(), 9u);
}

}  // namespace
}  // namespace vorla::ctl::mdutil
