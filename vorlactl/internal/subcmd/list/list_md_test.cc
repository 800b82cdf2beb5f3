// Listings that merge an imported md group, read from a fake sysfs tree and md configuration, with the
// server's own groups.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "vorlactl/internal/vltest/fake_server.h"
#include "vorlactl/internal/vltest/run.h"

namespace vorla::ctl {
namespace {

namespace fs = std::filesystem;

class ListMdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vorlactl_list_md_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    Write("bin/mdadm", "#!/bin/sh\necho MD_LEVEL=raid1\necho MD_DEVICES=2\necho MD_UUID=u1\n");
    fs::permissions(root_ / "bin/mdadm", fs::perms::owner_all);
    old_path_ = std::getenv("PATH");
    setenv("PATH", ((root_ / "bin").string() + ":" + old_path_).c_str(), 1);
    setenv("VORLACTL_HOST_ROOT", (root_ / "host").c_str(), 1);
    const std::string md = "host/sys/devices/virtual/block/md0/md/";
    Write(md + "array_state", "clean");
    Write(md + "degraded", "1");
    Write(md + "sync_completed", "1024 / 4096");
    Write("host/sys/devices/virtual/block/md0/size", "2048");
    for (const auto& [slot, dev, state] : {std::tuple{0, "nvme1n1p2", "in_sync"}, std::tuple{1, "nvme2n1p2", "spare"}}) {
      Write(md + "dev-" + dev + "/state", state);
      Write(md + "dev-" + dev + "/recovery_start", slot == 0 ? "none" : "512");
      Link(md + "rd" + std::to_string(slot), std::string("dev-") + dev);
    }
    Link("host/dev/disk/by-id/md-uuid-u1", "../../md0");
    Write("host/sys/block/nvme1n1/device/subsysnqn", "nqn.boot0");
    Write("host/sys/block/nvme2n1/device/subsysnqn", "nqn.boot1");
    vlapi::MDConfig cfg;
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
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("VORLACTL_HOST_ROOT");
    fs::remove_all(root_);
  }
  void Write(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << text;
  }
  void Link(const std::string& rel, const std::string& target) {
    fs::create_directories((root_ / rel).parent_path());
    fs::create_symlink(target, root_ / rel);
  }
  Json Rows(std::vector<std::string> args) {
    test::RunOptions o;
    o.port = server_.port();
    args.insert(args.end(), {"--format", "json"});
    auto r = test::RunCtl(args, o);
    EXPECT_EQ(r.code, 0) << r.err;
    return Json::parse(r.out)["Result"];
  }
  fs::path root_;
  std::string old_path_;
  test::TestServer server_;
};

TEST_F(ListMdTest, GroupsDrivesAndVirtualDrives) {
  const Json dgs = Rows({"list", "dg"});
  ASSERT_EQ(dgs.size(), 2u) << dgs.dump();
  EXPECT_EQ(dgs[0]["DgId"], 0);
  EXPECT_EQ(dgs[1]["DgId"], 4);
  EXPECT_EQ(dgs[1]["Mode"], "RAID1");
  // One member rebuilds (its recovery has started): the group rebuilds.
  EXPECT_EQ(dgs[1]["State"], "REBUILD");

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

}  // namespace
}  // namespace vorla::ctl
