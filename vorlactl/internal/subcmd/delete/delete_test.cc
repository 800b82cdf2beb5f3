// delete commands against a scripted server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "vorlactl/internal/vltest/fake_server.h"
#include "vorlactl/internal/vltest/run.h"

namespace vorla::ctl {
namespace {

// Runs the delete commands through `Run` against a scripted server that the fixture owns. A test
// installs reply handlers on the fake, runs a command, then checks the exit code, the printed text
// and the request or call count the fake recorded. googletest builds a new fixture for each test,
// so handlers and counts from one test never reach the next. VORLACTL_HOST_ROOT has to point at
// the temporary directory before a command runs, because the metadata file of the imported groups
// is looked up below it.
class DeleteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    // Only the path is built here; a test that needs files creates the directories itself.
    root_ = std::filesystem::temp_directory_path() / ("vorlactl_delete_" + std::to_string(::getpid()));
    setenv("VORLACTL_HOST_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("VORLACTL_HOST_ROOT");
    // Most tests never create this directory. remove_all on a missing path just returns 0, so no
    // check is needed first.
    std::filesystem::remove_all(root_);
  }
  test::RunResult Run(std::vector<std::string> args, std::string input = "") {
    test::RunOptions o;
    o.port = server_.port();
    o.input = std::move(input);
    return test::RunCtl(args, o);
  }
  std::filesystem::path root_;
  test::TestServer server_;
};

TEST_F(DeleteTest, DriveGroupsNativeAndImported) {
  // The range and the single id overlap on 1. The request must still carry 0, 1, 2, each once.
  auto r = Run({"delete", "dg", "0-2", "1"});
  EXPECT_EQ(r.code, 0);
  const auto& req = server_.fake().last_DriveGroupDelete;
  EXPECT_EQ(std::vector<uint32_t>(req.dg_ids().begin(), req.dg_ids().end()), (std::vector<uint32_t>{0, 1, 2}));
  // In the plain format the result lines go to stderr, first the overall one and then one for each
  // group. The JSON further down is read from stdout.
  EXPECT_EQ(r.err,
            "Delete drive group successfully.\nDelete drive group DG0 successfully.\n"
            "Delete drive group DG1 successfully.\nDelete drive group DG2 successfully.\n");

  // 4 is the highest id accepted, so 5 is the first value past the upper limit.
  r = Run({"delete", "dg", "5"});
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("Specified DG ID incorrect: Out of range: Min=0, Max=4, Input=5"), std::string::npos);
  // 2^32 would wrap onto DG 0: refused.
  r = Run({"delete", "dg", "4294967296"});
  EXPECT_EQ(r.code, 3);

  // Group 4 does not exist here, as this test writes no metadata file. The count taken before the
  // run shows that the failure is found without asking the server. The exit code 1001 marks a
  // partial failure, while the entry for the group carries its own code, 5.
  const int before = server_.fake().calls("DriveGroupDelete");
  r = Run({"delete", "dg", "4", "--format", "json"});
  EXPECT_EQ(r.code, 1001);
  EXPECT_EQ(server_.fake().calls("DriveGroupDelete"), before);
  EXPECT_EQ(r.out, R"({
    "ErrorCode": 1001,
    "ErrorMessage": "Failed to delete some DGs.",
    "Result": {
        "SuccessfulDgIds": [],
        "FailedDgIds": [
            {
                "Id": 4,
                "ErrorCode": 5,
                "ErrorMessage": "DG4 not found"
            }
        ]
    }
}
)");
}

TEST_F(DeleteTest, ImportedGroupRemovedFromMdConfig) {
  vlapi::MDConfig cfg;
  // The map key and the id inside the entry are both 4. Drives 32 and 33 appear in the group and
  // also in the drive map, so the test can tell whether both places are cleaned up.
  auto& dg = (*cfg.mutable_dg_map())[4];
  dg.set_id(4);
  (*dg.mutable_pds())[32] = "nqn.boot0";
  (*dg.mutable_pds())[33] = "nqn.boot1";
  (*cfg.mutable_pd_map())[32].set_id(32);
  (*cfg.mutable_pd_map())[33].set_id(33);
  std::filesystem::create_directories(root_ / "etc/vorla");
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // file is complete before the command reads it.
  std::ofstream(root_ / "etc/vorla/vorla_md.conf", std::ios::binary) << cfg.SerializeAsString();
  server_.fake().on_DriveGroupDelete = [](const auto&, vlapi::DriveGroupDeleteReply*) { return grpc::Status::OK; };
  auto r = Run({"delete", "dg", "1", "4"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Of the ids 1 and 4 only one reaches the server; the imported group 4 is dealt with by
  // rewriting the file.
  EXPECT_EQ(server_.fake().last_DriveGroupDelete.dg_ids_size(), 1);
  std::ifstream f(root_ / "etc/vorla/vorla_md.conf", std::ios::binary);
  vlapi::MDConfig after;
  ASSERT_TRUE(after.ParseFromIstream(&f));
  // Removing the group must also remove its two member drives, which leaves both maps empty.
  EXPECT_EQ(after.dg_map_size(), 0);
  EXPECT_EQ(after.pd_map_size(), 0);
}

TEST_F(DeleteTest, VirtualDrivesSentHighestFirst) {
  // The reply names only VD1 as failed. The command has to work out that the other ids it sent, 4
  // and 3, succeeded.
  server_.fake().on_VirtualDriveDelete = [](const auto&, vlapi::VirtualDriveDeleteReply* rep) {
    auto* f = rep->add_failed_vds();
    f->set_id(1);
    f->set_code(9);
    f->set_error_message("VD1 is not the last VD; delete VD3 first");
    return grpc::Status::OK;
  };
  // The first number is the drive group and the rest are virtual drives, so this asks for drives
  // 1, 3 and 4 of DG0.
  auto r = Run({"delete", "vd", "0", "1", "3-4", "-f"});
  EXPECT_EQ(r.code, 1001);
  const auto& req = server_.fake().last_VirtualDriveDelete;
  // A drive can only go once it is the last of its group, as the scripted message says. Ascending
  // order would therefore fail at 1 while 3 and 4 still exist.
  EXPECT_EQ(std::vector<uint32_t>(req.vd_ids().begin(), req.vd_ids().end()), (std::vector<uint32_t>{4, 3, 1}));
  EXPECT_TRUE(req.force());
  // The lines for the drives follow the order of sending, not the order on the command line.
  EXPECT_EQ(r.err,
            "Delete virtual drive failed: Failed to delete some VDs.\n"
            "Delete virtual drive DG0/VD4 successfully.\n"
            "Delete virtual drive DG0/VD3 successfully.\n"
            "Delete virtual drive DG0/VD1 failed: VD1 is not the last VD; delete VD3 first\n");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;
  };
  // Group 5 gets through the parsing and is refused as imported with code 9, while 8 already fails
  // in the parsing with code 3. The last range would expand to 2^32 ids, so its span is checked
  // against the limit of 1024.
  for (const Case& c : std::vector<Case>{
           {{"delete", "vd", "5", "0"}, 9, "Cannot delete imported VD(s). Please delete the DG directly."},
           {{"delete", "vd", "8", "0"}, 3, "Specified DG ID incorrect format: parsing \"8\": value out of range"},
           {{"delete", "vd", "0"}, 3, "Requires at least 2 argument(s)"},
           {{"delete", "vd", "0", "-4"}, 3, "Specified VD ID in incorrect format: -4"},
           {{"delete", "vd", "0", "0-4294967295"}, 3,
            "Specified VD ID in incorrect format: 0-4294967295 (a range may span at most 1024 ids)"}}) {
    auto e = Run(c.args);
    EXPECT_EQ(e.code, c.code) << c.message;
    // The text before the message and the newline after it pin down the whole message, so extra
    // words at either end fail the test.
    EXPECT_NE(e.err.find(" failed: " + c.message + "\n"), std::string::npos) << e.err;
  }
}

TEST_F(DeleteTest, PhysicalDrives) {
  server_.fake().on_PhysicalDriveDelete = [](const auto& req, vlapi::PhysicalDriveDeleteReply* rep) {
    // Fails every id it is asked for, so the reply contains no success at all.
    for (uint32_t id : req.pd_ids()) {
      auto* f = rep->add_failed_pds();
      f->set_id(id);
      f->set_code(5);
      f->set_error_message("PD" + std::to_string(id) + " not found");
    }
    return grpc::Status::OK;
  };
  // The range mixes 30 and 31 with the imported drives 32 and 33. The whole command is refused, so
  // 30 and 31 are not sent either.
  auto r = Run({"delete", "pd", "30-33"});
  EXPECT_EQ(r.code, 9);
  EXPECT_NE(r.err.find("Cannot delete imported bootable PD: 32,33, please delete the DG directly."), std::string::npos);
  EXPECT_EQ(server_.fake().calls("PhysicalDriveDelete"), 0);
  // Every id failing is still a partial failure.
  r = Run({"delete", "pd", "0,1"});
  EXPECT_EQ(r.code, 1001);
  EXPECT_NE(r.err.find("Delete physical drive PD0 failed: PD0 not found\n"), std::string::npos);
}

TEST_F(DeleteTest, Config) {
  // The answer ends in a carriage return and a newline; both have to be dropped before the
  // comparison.
  auto r = Run({"delete", "config", "sed", "all"}, "IMEANTODELETEALL\r\n");
  EXPECT_EQ(r.code, 0);
  // The prompt has no newline at its end, so the answer is typed on the same line.
  EXPECT_EQ(r.out, "Do you really want to delete all SED key?\nRepeat IMEANTODELETEALL to continue: ");
  EXPECT_EQ(server_.fake().last_ConfigDelete.sed_req().flags(), 1u);
  EXPECT_EQ(server_.fake().last_ConfigDelete.type(), vlapi::CT_SED);

  // Naming one key needs no confirmation: no input is supplied, and the identifier travels in the
  // guid field.
  r = Run({"delete", "conf", "sed", "nqn.2024-01.com.sim:1"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(server_.fake().last_ConfigDelete.sed_req().guid(), "nqn.2024-01.com.sim:1");
  r = Run({"delete", "conf", "led"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "Delete config successfully.\n");
  EXPECT_EQ(server_.fake().last_ConfigDelete.type(), vlapi::CT_LED);

  const int calls = server_.fake().calls("ConfigDelete");
  struct Case {
    std::vector<std::string> args;
    std::string input, message;
  };
  // The confirmation is case-sensitive, so the lower-case answer is refused. All four cases must
  // stop before the server is asked, which the unchanged call count proves after the loop.
  for (const Case& c : std::vector<Case>{
           {{"delete", "config", "sed", "all"}, "imeantodeleteall\n", "Input text does not match IMEANTODELETEALL"},
           {{"delete", "config", "led", "x"}, "", "Requires exactly 1 argument(s)"},
           {{"delete", "config", "sed", "abc"}, "", "Invalid GUID: abc"},
           {{"delete", "config", "bmc"}, "", "Config not found: bmc"}}) {
    auto e = Run(c.args, c.input);
    EXPECT_EQ(e.code, 3) << c.message;
    EXPECT_NE(e.err.find(" failed: " + c.message + "\n"), std::string::npos) << e.err;
  }
  EXPECT_EQ(server_.fake().calls("ConfigDelete"), calls);
}

TEST_F(DeleteTest, Events) {
  setenv("TZ", "UTC", 1);
  // tzset makes the C library take up the new TZ value. The epoch expected below is midnight in
  // UTC.
  tzset();
  auto r = Run({"delete", "event"});
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("Delete event failed: Requires at least 1 argument(s)\n"), std::string::npos);
  r = Run({"delete", "ev", "-e", "-2"});
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("Argument 'max_entries' cannot be negative"), std::string::npos);
  r = Run({"delete", "ev", "-d", "2022/05"});
  EXPECT_NE(r.err.find("Failed to parse date: 2022/05\n"), std::string::npos);
  // The missing option, the negative count and the date without a day were all refused before any
  // request went out.
  EXPECT_EQ(server_.fake().calls("EventDelete"), 0);

  // Zero is a valid count and must arrive as 0, distinct from the -1 that is sent when only a date
  // is given.
  r = Run({"delete", "ev", "-e", "0"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(server_.fake().last_EventDelete.epoch(), 0);
  EXPECT_EQ(server_.fake().last_EventDelete.entries(), 0);
  // Month 13 is not an error: it carries over into the next year, so 2022/13/01 becomes the first
  // day of 2023.
  r = Run({"delete", "ev", "-d", "2022/13/01"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(server_.fake().last_EventDelete.epoch(), 1672531200);  // 1 January 2023
  EXPECT_EQ(server_.fake().last_EventDelete.entries(), -1);
}

}  // namespace
}  // namespace vorla::ctl
