// create commands against a scripted server.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "vorlactl/internal/vltest/fake_server.h"
#include "vorlactl/internal/vloutput/output.h"
#include "vorlactl/internal/vltest/run.h"

namespace vorla::ctl {
namespace {

// Runs the create subcommands end to end through test::RunCtl and checks exit codes, output text
// and the requests that reached a fake server. A test first installs a handler on server_.fake(),
// then calls Run, which points the command at that server's port, and afterwards reads the
// recorded last request or the call counters. GoogleTest builds a new fixture for each test, so
// handlers and counters never carry over between tests, but they do persist across several Run
// calls inside one test.
class CreateTest : public ::testing::Test {
 protected:
  test::RunResult Run(std::vector<std::string> args) {
    test::RunOptions o;
    o.port = server_.port();
    return test::RunCtl(args, o);
  }
  test::TestServer server_;
};

TEST_F(CreateTest, DriveGroupModeIdsAndInitType) {
  server_.fake().on_DriveGroupCreate = [](const auto&, vlapi::DriveGroupCreateReply* rep) {
    rep->set_dg_id(1);
    return grpc::Status::OK;
  };
  // A lower-case mode and an id range together: raid5 must arrive as DGM_RAID5 and 0-2 as the
  // three separate ids 0, 1 and 2.
  auto r = Run({"create", "dg", "raid5", "0-2", "-q"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "Create drive group successfully.\nCreate drive group DG1 successfully.\n");
  // Read before the second Run below, because this is a reference to the fake's record and not a
  // copy.
  const auto& req = server_.fake().last_DriveGroupCreate;
  EXPECT_EQ(req.mode(), vlapi::DGM_RAID5);
  EXPECT_EQ(std::vector<uint32_t>(req.pd_ids().begin(), req.pd_ids().end()), (std::vector<uint32_t>{0, 1, 2}));
  // With none of the init flags given, the request must carry the default type, not background.
  EXPECT_EQ(req.init_type(), vlapi::DGIT_DEFAULT);

  r = Run({"c", "dg", "RAID1", "0", "1", "-b", "-q", "--format", "json"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(server_.fake().last_DriveGroupCreate.init_type(), vlapi::DGIT_BACKGROUND);
  // Pins the exact JSON layout: four-space indent, ErrorMessage present even when empty, and one
  // closing newline.
  EXPECT_EQ(r.out, "{\n    \"ErrorCode\": 0,\n    \"ErrorMessage\": \"\",\n    \"Result\": {\n        \"DgId\": 1\n    }\n}\n");
}

// Each case must fail before any request leaves the client. Mode names are accepted as raid5 or
// RAID1 elsewhere in these tests, but the mixed-case Raid5 is refused here. The id 4294967296 is
// 2^32, which would wrap to 0 in 32 bits, so its message must show the full number and not let it
// pass as PD0.
TEST_F(CreateTest, ArgumentErrorsSendNothing) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"create", "dg", "Raid5", "0", "1"}, 3, "Unsupported DG mode Raid5"},
      {{"create", "dg", "RAID1", "0", "1", "-b", "-z"}, 3, "Invalid init flag: -b -z -f are mutually exclusive"},
      {{"create", "dg", "RAID0", "0", "32"}, 3, "Specified PD ID incorrect: Out of range: Min=0, Max=31, Input=32"},
      {{"create", "dg", "RAID0", "4294967296"}, 3,
       "Specified PD ID incorrect: Out of range: Min=0, Max=31, Input=4294967296"},
      {{"create", "dg", "RAID0"}, 3, "Requires at least 2 argument(s)"},
      {{"create", "pd"}, 3, "Requires at least 1 argument(s)"},
      {{"create", "pd", "sda"}, 3,
       "Invalid prefix: sda (Expects: [/dev/nvme /dev/sd nqn. uuid. \\\\?\\scsi#disk&ven_nvme])"},
      {{"create", "pd", "nqn.x", "--size", "100MB"}, 3, "Size is not valid"},
      {{"create", "pd", "/dev/nvme0-200"}, 3, "Invalid ID range: Min=0, Max=127, Input=0-200"},
      {{"create", "pd", "/dev/nvme_does_not_exist_77"}, 9, "Device does not exist: /dev/nvme_does_not_exist_77"},
      {{"create", "vd", "x", "1G"}, 3, "Specified DG ID incorrect format: parsing \"x\": invalid syntax"},
      {{"create", "vd", "0", "1Q"}, 3, "Specified VD size in incorrect format: unhandled size name: q"},
      {{"create", "vd", "0", "0"}, 14, "Can not create zero size VD"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.code, c.code) << c.message;
    // Only the part from " failed: " onward is matched, since the text before it differs between
    // dg, pd and vd.
    EXPECT_NE(r.err.find(" failed: " + c.message + "\n"), std::string::npos) << r.err;
    // Usage text has to appear exactly when the code is 3; the missing device (9) and the zero
    // size (14) are well-formed commands and must not print it.
    EXPECT_EQ(r.err.find("Usage:") != std::string::npos, c.code == 3) << c.message;
  }
  // Checked once after the loop, so a call made by any of the cases fails the test.
  EXPECT_EQ(server_.fake().total_calls(), 0);
}

TEST_F(CreateTest, PhysicalDrivesPartialFailure) {
  // Answers with one entry per requested device: a success, a failure with code 6, and a success
  // whose guid differs from the requested name. The fixed indexes 0 to 2 mean that every Run in
  // this test has to pass three devices.
  server_.fake().on_PhysicalDriveCreate = [](const auto& req, vlapi::PhysicalDriveCreateReply* rep) {
    auto* a = rep->add_pds();
    a->set_reqname(req.nvme_devs(0));
    a->set_guid(req.nvme_devs(0));
    a->set_pd_id(0);
    auto* b = rep->add_pds();
    b->set_reqname(req.nvme_devs(1));
    b->set_code(6);
    b->set_error_message("Drive already in use");
    auto* c = rep->add_pds();
    c->set_reqname(req.nvme_devs(2));
    c->set_guid("nqn.real");
    c->set_pd_id(2);
    return grpc::Status::OK;
  };
  auto r = Run({"create", "pd", "nqn.a", "nqn.b", "uuid.c", "-q", "--size", "100MiB", "-f"});
  // One failed drive out of three is enough to turn the whole command into the partial-failure
  // code, although two drives were created.
  EXPECT_EQ(r.code, 1001);
  // The summary comes first, then the drives in reply order. A drive whose guid equals the
  // requested name shows it once, as in PD0 (nqn.a); otherwise both are shown, as in PD2 (uuid.c:
  // nqn.real).
  EXPECT_EQ(r.err,
            "Create physical drive failed: Failed to create some PD(s)\n"
            "Create physical drive PD0 (nqn.a) successfully.\n"
            "Create physical drive nqn.b failed: Drive already in use\n"
            "Create physical drive PD2 (uuid.c: nqn.real) successfully.\n");
  EXPECT_EQ(r.out, "");
  const auto& req = server_.fake().last_PhysicalDriveCreate;
  // 100MiB is 100 * 1048576 = 104857600 bytes.
  EXPECT_EQ(req.restricted_size(), 104857600u);
  EXPECT_TRUE(req.door_bell_forward());
  // No ids were asked for, so the request holds one -1 for each of the three devices.
  EXPECT_EQ(std::vector<int>(req.pd_ids().begin(), req.pd_ids().end()), (std::vector<int>{-1, -1, -1}));

  r = Run({"create", "pd", "nqn.a", "nqn.b", "uuid.c", "-q", "--format", "json"});
  EXPECT_EQ(r.code, 1001);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(r.out.rfind("{\n    \"ErrorCode\": 1001,\n    \"ErrorMessage\": \"Failed to create some PD(s)\",\n", 0), 0u);
  // The handler set no pd_id for nqn.b, so PdId shows the default 0. A zero there names a drive
  // only when ErrorCode is 0.
  EXPECT_NE(r.out.find(R"({
            "RequestedDevice": "nqn.b",
            "ErrorCode": 6,
            "ErrorMessage": "Drive already in use",
            "PdId": 0
        })"),
            std::string::npos);
}

// A call that outlasts the one-second ticker of the progress dots: in JSON mode standard output still
// holds the document alone, so a script can parse it.
TEST_F(CreateTest, JsonOutputCarriesNoProgressDots) {
  auto slow = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); };
  server_.fake().on_PhysicalDriveCreate = [slow](const auto& req, vlapi::PhysicalDriveCreateReply* rep) {
    slow();
    auto* a = rep->add_pds();
    a->set_reqname(req.nvme_devs(0));
    a->set_guid(req.nvme_devs(0));
    return grpc::Status::OK;
  };
  server_.fake().on_DriveGroupCreate = [slow](const auto&, vlapi::DriveGroupCreateReply* rep) {
    slow();
    rep->set_dg_id(4);
    return grpc::Status::OK;
  };
  struct Case {
    std::vector<std::string> args;
    // Expected Result in compact form, as dump() without an indent writes it. The key order counts
    // too, because the strings are compared whole.
    const char* result;
  } cases[] = {{{"create", "pd", "nqn.a", "--format", "json"}, "[{\"RequestedDevice\":\"nqn.a\",\"ErrorCode\":0,\"ErrorMessage\":\"\",\"PdId\":0}]"},
               {{"create", "dg", "RAID1", "0", "1", "--format", "json"}, "{\"DgId\":4}"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    auto r = Run(c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("{", 0), 0u) << r.out;
    // With exceptions turned off, bad input gives a discarded value. Text after the document also
    // makes the parse fail, so dots on either side of it are caught.
    const auto doc = Json::parse(r.out, nullptr, false);
    // An ASSERT, so that the test stops here and does not index into a discarded value.
    ASSERT_FALSE(doc.is_discarded()) << r.out;
    EXPECT_EQ(doc["ErrorCode"], 0);
    EXPECT_EQ(doc["Result"].dump(), c.result);
  }
}

TEST_F(CreateTest, VirtualDriveSizes) {
  server_.fake().on_VirtualDriveCreate = [](const auto&, vlapi::VirtualDriveCreateReply* rep) {
    rep->set_vd_id(3);
    return grpc::Status::OK;
  };
  auto r = Run({"create", "vd", "0"});
  EXPECT_EQ(r.code, 0);
  // Leaving the size out asks for all of the group's space through all_size.
  EXPECT_TRUE(server_.fake().last_VirtualDriveCreate.all_size());
  EXPECT_EQ(r.err, "Create virtual drive successfully.\nCreate virtual drive DG0/VD3 successfully.\n");
  r = Run({"create", "vd", "2", "10GiB", "-f"});
  EXPECT_FALSE(server_.fake().last_VirtualDriveCreate.all_size());
  // 10GiB is 10 * 2^30 = 10737418240 bytes.
  EXPECT_EQ(server_.fake().last_VirtualDriveCreate.size(), 10737418240u);
  EXPECT_EQ(server_.fake().last_VirtualDriveCreate.dg_id(), 2);
  // On a virtual drive -f sets force_clean, while on create pd the same letter sets
  // door_bell_forward.
  EXPECT_TRUE(server_.fake().last_VirtualDriveCreate.force_clean());
}

// A size below one stripe row of the group (a bare number is bytes) is refused before the create call;
// the row comes from the group's mode and members. A group that cannot be described is left to the create.
TEST_F(CreateTest, VirtualDriveSizeBelowOneStripeRowIsRefused) {
  struct Case {
    vlapi::DriveGroupMode mode;
    int members;
    bool describable;
    std::string size;
    int code;
    std::string err;
  };
  // The limits tie each row to 4096 bytes per data member: RAID5 with three members has two, so 8
  // KiB; RAID1 has one, so 4096; RAID6 with six has four, so 16384, and 16000 is refused. A size
  // equal to the row passes.
  const std::vector<Case> cases = {
      {vlapi::DGM_RAID5, 3, true, "10", 3,
       "Create virtual drive failed: Specified VD size 10 is below one stripe row of DG0 (8.0 KiB); a size without "
       "a unit is in bytes, give one, e.g. 10GiB\n"},
      {vlapi::DGM_RAID5, 3, true, "8KiB", 0, ""},
      {vlapi::DGM_RAID1, 2, true, "4095", 3, ""},
      {vlapi::DGM_RAID1, 2, true, "4096", 0, ""},
      {vlapi::DGM_RAID6, 6, true, "16000", 3, ""},
      {vlapi::DGM_RAID10, 4, true, "16KiB", 0, ""},
      {vlapi::DGM_RAID5, 3, false, "10", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    server_.fake().on_DriveGroupDescribe = [c](const auto&, vlapi::DriveGroupDescribeReply* rep) {
      if (!c.describable) return test::Fail(grpc::StatusCode::NOT_FOUND, "DG0 not found");
      rep->mutable_drive_group()->set_mode(c.mode);
      for (int i = 0; i < c.members; ++i) rep->mutable_drive_group()->add_pd_ids(i);
      return grpc::Status::OK;
    };
    // The counter keeps growing over the cases because they share one server, so the check
    // compares against the value before this run.
    const int creates = server_.fake().calls("VirtualDriveCreate");
    auto r = Run({"create", "vd", "0", c.size});
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(server_.fake().calls("VirtualDriveCreate"), creates + (c.code == 0 ? 1 : 0));
    if (!c.err.empty()) {
      // Compares the first line only, since a refusal with code 3 is followed by usage text.
      EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.err);
    }
  }
}

TEST_F(CreateTest, ServerRefusalPassesThrough) {
  server_.fake().on_VirtualDriveCreate = [](const auto&, auto*) {
    return test::Fail(grpc::StatusCode::RESOURCE_EXHAUSTED, "Not enough free space");
  };
  auto r = Run({"create", "vd", "0", "1T"});
  // 8 is the number of RESOURCE_EXHAUSTED in gRPC, so the status code becomes the exit code, and
  // the server's message is shown without usage text.
  EXPECT_EQ(r.code, 8);
  EXPECT_EQ(r.err, "Create virtual drive failed: Not enough free space\n");
}

}  // namespace
}  // namespace vorla::ctl
