// Listings that merge an imported md group, read from a fake sysfs tree and md configuration, with the
// server's own groups; the md group's virtual drive described.
#include <gtest/gtest.h>

#include <tuple>

#include "vorlactl/internal/vltest/fake_host.h"
#include "vorlactl/internal/vltest/fake_server.h"
#include "vorlactl/internal/vltest/run.h"

namespace vorla::ctl {
namespace {

// Runs the listing and describe commands against a fake server and a fake host holding one
// two-member md array that is rebuilding. SetUp writes the array's sysfs files, its device link
// and a matching md configuration, and lets the server report one group of its own. The tests go
// through Rows, which runs a command and returns the result part of its JSON. The uuid u1 and the
// two NQNs tie the pieces together and must agree wherever they occur.
class ListMdTest : public test::FakeHostTest {
 protected:
  ListMdTest() : FakeHostTest("vorlactl_list_md") {}
  void SetUp() override {
    FakeHostTest::SetUp();
    FakeMdadm("echo MD_LEVEL=raid1\necho MD_DEVICES=2\necho MD_UUID=u1\n");
    const std::string md = test::kFakeMd0;
    Write(md + "array_state", "clean");
    Write(md + "degraded", "1");
    // 1024 of 4096 is the 25 percent that the describe test expects.
    Write(md + "sync_completed", "1024 / 4096");
    // sysfs counts 512-byte sectors, so 2048 matches the 1048576 bytes set as capacity below.
    Write("host/sys/devices/virtual/block/md0/size", "2048");
    // Slot 0 is in sync, while slot 1 is a spare with recovery under way, which makes both the
    // drive and its group show REBUILD.
    for (const auto& [slot, dev, state] : {std::tuple{0, "nvme1n1p2", "in_sync"}, std::tuple{1, "nvme2n1p2", "spare"}})
      Member(md, slot, dev, state, slot == 0 ? "none" : "512");
    Link("host/dev/disk/by-id/md-uuid-u1", "../../md0");
    // These NQNs equal the guids in the configuration, which is how a configured drive finds its
    // device path.
    Write("host/sys/block/nvme1n1/device/subsysnqn", "nqn.boot0");
    Write("host/sys/block/nvme2n1/device/subsysnqn", "nqn.boot1");
    vlapi::MDConfig cfg;
    // 4 is the lowest ID that the listings treat as an md group.
    auto& dg = (*cfg.mutable_dg_map())[4];
    dg.set_id(4);
    dg.set_mode("RAID1");
    dg.set_capacity(1048576);
    (*dg.mutable_pds())[32] = "nqn.boot0";
    (*dg.mutable_pds())[33] = "nqn.boot1";
    auto& vd = (*dg.mutable_vds())[0];
    vd.set_md_uuid("u1");
    vd.set_dg_id(4);
    vd.set_capacity(1048576);
    for (uint32_t id : {32u, 33u}) {
      auto& pd = (*cfg.mutable_pd_map())[id];
      pd.set_id(id);
      pd.set_dg_id(4);
      pd.set_guid(id == 32 ? "nqn.boot0" : "nqn.boot1");
      pd.set_slot_id(id == 32 ? "3" : "N/A");
    }
    Write("host/etc/vorla/vorla_md.conf", cfg.SerializeAsString());
    server_.fake().on_DriveGroupList = [](const auto&, vlapi::DriveGroupListReply* rep) {
      auto* dg = rep->add_drive_groups();
      dg->set_dg_id(0);
      dg->set_mode(vlapi::DGM_RAID5);
      dg->set_state(vlapi::DGS_OPTIMAL);
      return grpc::Status::OK;
    };
  }
  // A wrong exit code is recorded together with the error text, but does not stop the helper; the
  // parse follows regardless.
  Json Rows(std::vector<std::string> args) {
    test::RunOptions o;
    o.port = server_.port();
    args.insert(args.end(), {"--format", "json"});
    auto r = test::RunCtl(args, o);
    EXPECT_EQ(r.code, 0) << r.err;
    return Json::parse(r.out)["Result"];
  }
  test::TestServer server_;
};

TEST_F(ListMdTest, GroupsDrivesAndVirtualDrives) {
  const Json dgs = Rows({"list", "dg"});
  // One row from the server and one from the configuration; the size is asserted because the
  // checks below index into the rows.
  ASSERT_EQ(dgs.size(), 2u) << dgs.dump();
  EXPECT_EQ(dgs[0]["DgId"], 0);
  EXPECT_EQ(dgs[1]["DgId"], 4);
  EXPECT_EQ(dgs[1]["Mode"], "RAID1");
  // One member rebuilds (its recovery has started): the group rebuilds.
  EXPECT_EQ(dgs[1]["State"], "REBUILD");

  // Group 4 is answered from the configuration alone, so the fake server needs no drive handler.
  const Json pds = Rows({"list", "pd", "--dg-id", "4"});
  ASSERT_EQ(pds.size(), 2u) << pds.dump();
  EXPECT_EQ(pds[0]["PdId"], 32);
  EXPECT_EQ(pds[0]["Devpath"], "/dev/nvme1n1");
  EXPECT_EQ(pds[0]["State"], "ONLINE");
  EXPECT_EQ(pds[0]["SlotId"], "3");
  EXPECT_EQ(pds[1]["SlotId"], "N/A");
  EXPECT_EQ(pds[1]["State"], "REBUILD");

  const Json vds = Rows({"list", "vd"});
  ASSERT_EQ(vds.size(), 1u) << vds.dump();
  EXPECT_EQ(vds[0]["DevPath"], "/dev/md0");
}

TEST_F(ListMdTest, DescribeMdVirtualDrive) {
  const Json vd = Rows({"describe", "vd", "4", "0"});
  EXPECT_EQ(vd["Model"], "VORLA MD");
  // The product's NQN prefix as the server uses it (it ends with a colon), a colon, the array's uuid.
  EXPECT_EQ(vd["NQN"], "nqn.2021-06.com.ostrana::u1");
  EXPECT_EQ(vd["DevicePath"], "/dev/md0");
  // The percentage appears only because the state is REBUILD.
  EXPECT_EQ(vd["State"], "REBUILD (25.00%)");
}

}  // namespace
}  // namespace vorla::ctl
