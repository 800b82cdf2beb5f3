// describe commands against a scripted server.
#include <gtest/gtest.h>

#include <cstdlib>

#include "vorlactl/internal/subcmd/describe/describe.h"
#include "vorlactl/internal/vltest/fake_server.h"
#include "vorlactl/internal/vltest/run.h"

namespace vorla::ctl {
namespace {

// Each test gets a fresh fixture and so its own server. A test installs handlers on
// server_.fake(), calls Run with the command line, and checks the exit code, the printed text and
// the requests the server recorded.
class DescribeTest : public ::testing::Test {
 protected:
  // Points the host root at a path that does not exist, so the md branches find no configuration,
  // whatever the machine running the tests has. The last argument overwrites an existing value.
  void SetUp() override { setenv("VORLACTL_HOST_ROOT", "/nonexistent-vorlactl-host", 1); }
  // The environment belongs to the whole process, so the variable would otherwise remain set for
  // later tests.
  void TearDown() override { unsetenv("VORLACTL_HOST_ROOT"); }
  test::RunResult Run(std::vector<std::string> args) {
    test::RunOptions o;
    // Directs the command to this fixture's server and not to a default port.
    o.port = server_.port();
    return test::RunCtl(args, o);
  }
  test::TestServer server_;
};

TEST_F(DescribeTest, DriveGroupText) {
  server_.fake().on_DriveGroupDescribe = [](const auto&, vlapi::DriveGroupDescribeReply* rep) {
    auto* dg = rep->mutable_drive_group();
    dg->set_dg_id(0);
    dg->set_mode(vlapi::DGM_RAID6);
    dg->set_is_readonly_mode_enabled(true);
    // 244140625 blocks of 4096 bytes give the round 1000000000000 B expected below.
    dg->set_block_num(244140625);
    dg->set_used_block_num(0);
    dg->set_free_block_num(244140625);
    dg->set_state(vlapi::DGS_RESYNC);
    // Both positions are 0, so the progress is 0 divided by 0; the expected "NaN%" fixes how that
    // case is shown.
    dg->set_sync_cur_pos(0);
    dg->set_sync_end_pos(0);
    dg->set_rebuilding_dg_id(1);
    // No drive list handler is installed in this test, so neither id is found in the reply and
    // both members are expected as UNKNOWN.
    dg->add_pd_ids(0);
    dg->add_pd_ids(3);
    dg->set_vd_num(2);
    (*dg->mutable_attrs())["rebuild_speed"] = "high";
    return grpc::Status::OK;
  };
  auto r = Run({"describe", "dg", "0"});
  EXPECT_EQ(r.code, 0);
  // Compares the entire text, so label width, line order and the blanks after empty labels are all
  // fixed. Two RAID6 members leave no room for data, hence "0 B of data per row".
  EXPECT_EQ(r.out,
            "DG ID:              0\n"
            "Mode:               RAID6 (Read-Only)\n"
            "Capacity:           1.0 TB (1000000000000 B)\n"
            "Free Space:         1.0 TB (1000000000000 B)\n"
            "Used Space:         0 B\n"
            "State:              RESYNC (NaN% pending)\n"
            "PD IDs:             [0 3]\n"
            "Number of VDs:      2\n"
            "Attributes:         \n"
            "                    rebuild_speed = high\n"
            "Members:            \n"
            "                    0: PD0 UNKNOWN\n"
            "                    1: PD3 UNKNOWN\n"
            "Hot Spares:         none\n"
            "Strip Size:         4.0 KiB per member\n"
            "Stripe Size:        0 B of data per row\n");
  // The handler stays installed, so the same group can be requested again in the other format.
  r = Run({"describe", "dg", "0", "--format", "json"});
  EXPECT_NE(r.out.find("\"PdIds\": [\n            0,\n            3\n        ],"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"Attrs\": {\n            \"rebuild_speed\": \"high\"\n        }"), std::string::npos);
}

// Each member at its position with its state, the spares that serve the group (global ones and its own,
// not those of other groups), and the layout, in text and in JSON.
TEST_F(DescribeTest, DriveGroupMembersSparesAndStripes) {
  server_.fake().on_DriveGroupDescribe = [](const auto&, vlapi::DriveGroupDescribeReply* rep) {
    auto* dg = rep->mutable_drive_group();
    dg->set_dg_id(1);
    dg->set_mode(vlapi::DGM_RAID5);
    dg->set_state(vlapi::DGS_RECOVERY);
    // Deliberately not ascending: a result sorted by id would put PD2 first and fail the test.
    for (int32_t id : {4, 2, 7}) dg->add_pd_ids(id);
    return grpc::Status::OK;
  };
  server_.fake().on_PhysicalDriveList = [](const vlapi::PhysicalDriveListRequest&, vlapi::PhysicalDriveListReply* rep) {
    auto add = [rep](uint32_t id, int32_t dg, vlapi::PhysicalDriveState st) {
      auto* pd = rep->add_physical_drives();
      pd->set_pd_id(id);
      pd->set_dg_id(dg);
      pd->set_state(st);
      // Every drive gets the same rebuild numbers, 1 of 4 or 25%, yet the expected text shows
      // progress for the one in state REBUILD alone.
      pd->set_rebuilding_dg_id(1);
      pd->set_rebuild_cur_pos(1);
      pd->set_rebuild_end_pos(4);
      pd->set_dg_state(vlapi::DGS_RECOVERY);
    };
    add(2, 1, vlapi::PDS_MISSING);
    add(4, 1, vlapi::PDS_ONLINE);
    add(7, 1, vlapi::PDS_REBUILD);
    add(8, -1, vlapi::PDS_HOTSPARE);
    add(9, -1, vlapi::PDS_HOTSPARE);
    add(10, -1, vlapi::PDS_HOTSPARE);
    return grpc::Status::OK;
  };
  server_.fake().on_PhysicalDriveDescribe = [](const vlapi::PhysicalDriveDescribeRequest& req,
                                               vlapi::PhysicalDriveDescribeReply* rep) {
    // Three scopes for the three spares: PD8 is global, PD9 names group 1 among others, and PD10
    // names group 0 alone and must be missing from the output for DG1.
    const char* scope = req.pd_id() == 8 ? "global" : req.pd_id() == 9 ? "0, 1" : "0";
    (*rep->mutable_physical_drive()->mutable_attrs())["hotspare"] = scope;
    return grpc::Status::OK;
  };
  auto r = Run({"describe", "dg", "1"});
  EXPECT_EQ(r.code, 0) << r.err;
  // One contiguous block, so the order of members, spares and layout is checked along with the
  // values. Three RAID5 members give 2 * 4 KiB of data per row.
  EXPECT_NE(r.out.find("Members:            \n"
                       "                    0: PD4 ONLINE\n"
                       "                    1: PD2 MISSING\n"
                       "                    2: PD7 REBUILD (25.00% in-progress)\n"
                       "Hot Spares:         PD8 (global), PD9 (DG0, DG1)\n"
                       "Strip Size:         4.0 KiB per member\n"
                       "Stripe Size:        8.0 KiB of data per row\n"),
            std::string::npos)
      << r.out;
  // Confirms that the drives were requested without restricting the list to group 1.
  EXPECT_EQ(server_.fake().last_PhysicalDriveList.dg_id(), -1);
  EXPECT_TRUE(server_.fake().last_PhysicalDriveList.all());

  r = Run({"describe", "dg", "1", "--format", "json"});
  const Json res = Json::parse(r.out)["Result"];
  // ASSERT and not EXPECT, because the lines below index into the array and must not run when it
  // is shorter.
  ASSERT_EQ(res["Members"].size(), 3u);
  EXPECT_EQ(res["Members"][1], Json::parse(R"({"Position": 1, "PdId": 2, "State": "MISSING", "Progress": "",
                                               "Status": ""})"));
  EXPECT_EQ(res["Members"][2]["Progress"], "25.00%");
  // JSON keeps the scope as the server sent it, "0, 1", where the text form says "DG0, DG1".
  EXPECT_EQ(res["Spares"], Json::parse(R"([{"PdId": 8, "Hotspare": "global"}, {"PdId": 9, "Hotspare": "0, 1"}])"));
  EXPECT_EQ(res["StripSize"], 4096);
  EXPECT_EQ(res["StripeSize"], 8192);
}

TEST_F(DescribeTest, IdChecks) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;
  };
  // The numbers sit just past the limits: 8 is one above the four-bit maximum of 7, and 4294967296
  // is one above the largest accepted drive id. The last case passes parsing and fails in the md
  // lookup, which gives code 5 and not 3.
  const std::vector<Case> cases = {
      {{"describe", "dg", "8"}, 3, "Specified DG ID incorrect format: parsing \"8\": value out of range"},
      {{"describe", "dg"}, 3, "Requires exactly 1 argument(s)"},
      {{"describe", "vd", "0"}, 3, "Requires exactly 2 argument(s)"},
      {{"describe", "vd", "0", "x"}, 3, "Specified VD ID incorrect format: parsing \"x\": invalid syntax"},
      {{"describe", "pd", "4294967296"}, 3,
       "Specified PD ID incorrect format: parsing \"4294967296\": value out of range"},
      {{"describe", "vd", "4", "0"}, 5, "DG4 does not exist"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.code, c.code) << c.message;
    // The text before " failed: " differs between the commands, so the search starts there; the
    // closing line end makes sure nothing follows the message.
    EXPECT_NE(r.err.find(" failed: " + c.message + "\n"), std::string::npos) << r.err;
  }
  // Has to stand before the runs with -1 below, which do reach the server. Zero calls shows that
  // each case above was rejected locally.
  EXPECT_EQ(server_.fake().total_calls(), 0);
  // The md paths of drive groups and drives fail with a plain error: status line only, code 2.
  auto r = Run({"describe", "dg", "5", "--format", "json"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "Describe drive group DG5 failed: DG5 does not exist\n");
  // Even with JSON requested, standard output stays empty for this kind of error.
  EXPECT_EQ(r.out, "");
  // -1 goes to the server; 2^32 - 1 asks for PD -1.
  Run({"describe", "dg", "-1"});
  EXPECT_EQ(server_.fake().last_DriveGroupDescribe.dg_id(), -1);
  Run({"describe", "pd", "4294967295"});
  EXPECT_EQ(server_.fake().last_PhysicalDriveDescribe.pd_id(), -1);
}

TEST_F(DescribeTest, VirtualDriveWithAndWithoutTargets) {
  // Captured by reference, so changing it between runs changes the reply without installing a
  // second handler.
  bool targets = false;
  server_.fake().on_VirtualDriveDescribe = [&targets](const auto& req, vlapi::VirtualDriveDescribeReply* rep) {
    auto* vd = rep->mutable_virtual_drive();
    // The ids are echoed from the request, so the expected output also proves that both arguments
    // were sent in the right order.
    vd->set_dg_id(req.dg_id());
    vd->set_vd_id(req.vd_id());
    vd->set_model("VORLA VD");
    // One block is enough to check the conversion: 4096 B, shown rounded as 4.1 kB.
    vd->set_block_num(1);
    vd->set_state(vlapi::DGS_OPTIMAL);
    if (targets) {
      auto* t = vd->add_exported_targets();
      t->set_port_id(1);
      t->set_trans_type("tcp");
      t->mutable_iface_ip()->set_ip("10.0.0.1");
      t->mutable_iface_ip()->set_interface("eth0");
      t->set_addr_fam("ipv4");
      t->set_srvc_id("4420");
    }
    return grpc::Status::OK;
  };
  auto r = Run({"describe", "vd", "0", "1"});
  EXPECT_EQ(r.out,
            "DG ID:              0\nVD ID:              1\nModel:              VORLA VD\nNQN:                \n"
            "DevicePath:         \nSize:               4.1 kB (4096 B)\nState:              OPTIMAL\n"
            "Description:        \nExported:           []\n");
  // Without targets the key must be present as an empty array in JSON too.
  r = Run({"describe", "vd", "0", "1", "--format", "json"});
  EXPECT_NE(r.out.find("\"Exported\": []"), std::string::npos);
  targets = true;
  r = Run({"describe", "vd", "0", "1"});
  // The table's border follows directly after the label line, without the 20-column indent.
  EXPECT_NE(r.out.find("Exported:           \n│──"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("│    1 │ tcp            │ 10.0.0.1 │ eth0      │ ipv4           │ 4420       │"),
            std::string::npos)
      << r.out;
  r = Run({"describe", "vd", "0", "1", "--format", "json"});
  EXPECT_NE(r.out.find("\"TransportType\": \"tcp\""), std::string::npos);
}

TEST_F(DescribeTest, PhysicalDriveWithSmartLog) {
  server_.fake().on_PhysicalDriveDescribe = [](const auto&, vlapi::PhysicalDriveDescribeReply* rep) {
    auto* pd = rep->mutable_physical_drive();
    pd->set_pd_id(2);
    pd->set_dg_id(-1);
    pd->set_slot_id(-1);
    pd->set_guid("nqn.x");
    pd->set_model("Sim  ");
    // 1953125 sectors of 512 bytes are 1000000000 bytes, the "1.0 GB" expected below.
    pd->set_sector_num(1953125);
    pd->set_state(vlapi::PDS_UNCONFIGURED_GOOD);
    // No node, which the text form shows as "N/A".
    pd->set_numa_node(-1);
    auto* s = pd->mutable_smart_log();
    s->set_temperature(35);
    // Sets the high half and leaves the low half at 0, so the expected value is 2^64. Mixing up
    // the halves would print 1.
    s->set_data_units_read_high(1);
    s->set_available_spare(100);
    return grpc::Status::OK;
  };
  auto r = Run({"describe", "pd", "2"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("PD ID:              2\nDG ID:              -1\nSlot ID:            -1\n"), std::string::npos);
  EXPECT_NE(r.out.find("Capacity:           1.0 GB\nState:              UNCONFIGURED_GOOD\n"), std::string::npos);
  EXPECT_NE(r.out.find("Numa Node:          N/A\nAttributes:         \nSMART Log:          \n"), std::string::npos);
  // The value has 17 characters and is padded with 13 blanks to 30. Padding by bytes would leave
  // one blank fewer because of the "°".
  EXPECT_NE(r.out.find("                    Composite Temperature                    : 35°C (308 Kelvin)             \n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Data Units Read                          : 18446744073709551616          \n"),
            std::string::npos);
  r = Run({"describe", "pd", "2", "--format", "json"});
  EXPECT_NE(r.out.find("\"Key\": \"Available Spare\",\n                \"Value\": \"100%\""), std::string::npos) << r.out;
}

TEST(SmartLogTest, AlwaysTwentyTwoLinesAndBigNumbers) {
  vlapi::NVMeSMARTLog l;
  // A message with no field set still yields every line, so the length does not depend on what the
  // drive reports.
  EXPECT_EQ(describe::ParseSMARTLog(l).size(), 22u);
  EXPECT_EQ(describe::ParseBigIntToString(0, 0), "0");
  // All 128 bits set is the largest possible input, which shows that no digit is lost at the upper
  // end; the line before it covers zero, where the digit loop does not run.
  EXPECT_EQ(describe::ParseBigIntToString(UINT64_MAX, UINT64_MAX), "340282366920938463463374607431768211455");
}

}  // namespace
}  // namespace vorla::ctl
