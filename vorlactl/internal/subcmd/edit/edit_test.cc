// edit commands against a scripted server, and the SED key file reader.
#include "vorlactl/internal/subcmd/edit/edit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "vorlactl/internal/vllog/log.h"
#include "vorlactl/internal/vltest/fake_server.h"
#include "vorlactl/internal/vltest/run.h"

namespace vorla::ctl {
namespace {

namespace fs = std::filesystem;

// Runs the edit commands end to end against a fake server owned by the fixture. Run passes a
// command line, and a typed key where one is needed, to the program together with the server's
// port. Handlers set on the server script its replies, while its record of the last request and
// its call counts show what was sent. Refused commands are checked by exit code and message, and
// mostly by an unchanged call count too. The fixture also keeps a temporary directory for key
// files and the log.
class EditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("vorlactl_edit_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    setenv("ProgramFiles", dir_.c_str(), 1);
    // Reads `dgs_` at the time of the call, so a test changes the existing groups by assigning to
    // it before Run.
    server_.fake().on_DriveGroupListID = [this](const auto&, vlapi::DriveGroupListIDReply* rep) {
      for (uint32_t id : dgs_) rep->add_dg_ids(id);
      return grpc::Status::OK;
    };
  }
  void TearDown() override {
    // The variable belongs to the whole process, so it is removed here and does not carry over
    // into later tests.
    unsetenv("ProgramFiles");
    fs::remove_all(dir_);
  }
  test::RunResult Run(std::vector<std::string> args, std::string input = "") {
    test::RunOptions o;
    o.port = server_.port();
    o.input = std::move(input);
    return test::RunCtl(args, o);
  }
  std::string File(const std::string& text) {
    const fs::path p = dir_ / ("keys" + std::to_string(++files_));
    // The temporary stream closes at the end of the statement, so the text is written before the
    // path is returned. Binary mode keeps CR LF as given, and the counter gives each file a new
    // name.
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  fs::path dir_;
  int files_ = 0;
  // Declared before `server_` and therefore destroyed after it, so the handler that reads this
  // list does not outlive it.
  std::vector<uint32_t> dgs_ = {0, 1, 2};
  test::TestServer server_;
};

TEST_F(EditTest, DriveGroup) {
  auto r = Run({"edit", "dg", "0", "rebuild_speed", "high"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "Edit drive group successfully.\n");
  EXPECT_EQ(server_.fake().last_DriveGroupEdit.attr(), "rebuild_speed");
  EXPECT_EQ(server_.fake().last_DriveGroupEdit.val(), "high");

  // DG9 is not among the groups in `dgs_`, yet the request is sent: the command leaves existence
  // to the server, whose NOT_FOUND becomes exit code 5.
  server_.fake().on_DriveGroupEdit = [](const auto&, auto*) { return test::Fail(grpc::NOT_FOUND, "DG9 not found"); };
  r = Run({"edit", "dg", "9", "locating", "start", "--format", "json"});
  EXPECT_EQ(r.code, 5);
  EXPECT_EQ(server_.fake().last_DriveGroupEdit.dg_id(), 9);
  EXPECT_NE(r.out.find("\"ErrorMessage\": \"DG9 not found\""), std::string::npos);

  // Taken after the two requests above. The same count at the end shows that the four bad command
  // lines were stopped in the pre-run.
  const int calls = server_.fake().calls("DriveGroupEdit");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {{"0", "rebuild_speed", "max"}, "Invalid rebuild_speed value: max (Expects: [low normal high])"},
           {{"0", "speed", "low"}, "Unknown attribute: speed"},
           {{"x", "locating", "start"}, "Specified DG ID incorrect format: parsing \"x\": invalid syntax"},
           {{"0", "locating"}, "Requires exactly 3 argument(s)"}}) {
    std::vector<std::string> args = {"edit", "drive_group"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto e = Run(args);
    EXPECT_EQ(e.code, 3) << c.message;
    EXPECT_NE(e.err.find("Edit drive group failed: " + c.message), std::string::npos) << e.err;
  }
  EXPECT_EQ(server_.fake().calls("DriveGroupEdit"), calls);
}

// The forced way back: the group's marker refused where the group cannot choose (the server's text and
// status reach the user, exit 9), the member's marker sent to each PD named.
TEST_F(EditTest, ForcedOnlineOfAGroupAndOfItsMembers) {
  const std::string why =
      "DG0 stays failed: which of PD0 and PD1 hold its data cannot be told; take the one to trust back with "
      "\"vorlactl edit pd <PD_ID> marker forced_online\"";
  server_.fake().on_DriveGroupEdit = [&](const auto&, auto*) { return test::Fail(grpc::FAILED_PRECONDITION, why); };
  auto r = Run({"edit", "dg", "0", "marker", "forced_online"});
  EXPECT_EQ(r.code, 9);
  EXPECT_EQ(r.err, "Edit drive group failed: " + why + "\n");

  std::vector<std::string> seen;
  // Records id, attribute and value in call order, so the comparison below covers the order of the
  // requests as well as their content.
  server_.fake().on_PhysicalDriveEdit = [&seen](const vlapi::PhysicalDriveEditRequest& req, auto*) {
    seen.push_back(std::to_string(req.pd_id()) + " " + req.attr() + " " + req.val());
    return req.pd_id() == 2 ? test::Fail(grpc::FAILED_PRECONDITION, "PD2 not in valid state: online")
                            : grpc::Status::OK;
  };
  r = Run({"edit", "pd", "0-1", "marker", "forced_online"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(seen, (std::vector<std::string>{"0 marker forced_online", "1 marker forced_online"}));
  // The one drive named is refused, and the exit code is still that of a partial failure, with the
  // server's text on the drive's own line.
  r = Run({"edit", "pd", "2", "marker", "forced_online"});
  EXPECT_EQ(r.code, 1001);
  EXPECT_NE(r.err.find("Edit physical drive PD2 failed: PD2 not in valid state: online"), std::string::npos) << r.err;
  r = Run({"edit", "pd", "0", "marker", "forced"});
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("Invalid marker value: forced (Expects: [offline online bad good forced_online])"),
            std::string::npos)
      << r.err;
}

TEST_F(EditTest, PhysicalDrivesOneRequestEach) {
  std::vector<int32_t> seen;
  server_.fake().on_PhysicalDriveEdit = [&seen](const vlapi::PhysicalDriveEditRequest& req, auto*) {
    seen.push_back(req.pd_id());
    return grpc::Status::OK;
  };
  // The range gives 0 and 1 and the item after the comma gives 1 again; the repeat is sent and not
  // merged.
  auto r = Run({"edit", "pd", "0-1,1", "locating", "start", "--format", "json"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(seen, (std::vector<int32_t>{0, 1, 1}));
  EXPECT_NE(r.out.find("\"FailedPdIds\": null"), std::string::npos) << r.out;

  // Every PD is tried; any failure is a partial failure.
  server_.fake().on_PhysicalDriveEdit = [](const vlapi::PhysicalDriveEditRequest& req, auto*) {
    return req.pd_id() == 1 ? test::Fail(grpc::NOT_FOUND, "PD1 not found") : grpc::Status::OK;
  };
  r = Run({"edit", "pd", "0-2", "marker", "bad"});
  EXPECT_EQ(r.code, 1001);
  // The summary comes first, then the successes, then the failures, which is why PD2 stands before
  // PD1.
  EXPECT_EQ(r.err,
            "Edit physical drive failed: Failed to edit some PDs.\n"
            "Edit physical drive PD0 successfully.\nEdit physical drive PD2 successfully.\n"
            "Edit physical drive PD1 failed: PD1 not found\n");
}

TEST_F(EditTest, Hotspare) {
  struct Case {
    std::vector<std::string> value;
    std::vector<uint32_t> dgs;
    int code;
    std::string sent;  // or the message
  };
  // Covers both paths of the hotspare check. "0-1" "2" is sent as "0,1,2" when groups 0 to 2
  // exist, and is refused at 2 when only 0 and 1 do. "global" and "spare" are not ids and go to
  // the plain check, where "global" passes even with no groups and "spare" fails.
  for (const Case& c : std::vector<Case>{
           {{"0-1", "2"}, {0, 1, 2}, 0, "0,1,2"},
           {{"0-1", "2"}, {0, 1}, 3, "Invalid hotspare value: 2 (Expects: [none global 0 1])"},
           {{"global"}, {}, 0, "global"},
           {{"1"}, {1}, 0, "1"},
           {{"spare"}, {0}, 3, "Invalid hotspare value: spare (Expects: [none global 0])"}}) {
    // Must be set before Run, since the pre-run fetches the list to build the accepted values
    // shown in the message.
    dgs_ = c.dgs;
    const int before = server_.fake().calls("PhysicalDriveEdit");
    std::vector<std::string> args = {"edit", "pd", "0", "hotspare"};
    args.insert(args.end(), c.value.begin(), c.value.end());
    auto r = Run(args);
    EXPECT_EQ(r.code, c.code) << c.sent;
    if (c.code == 0) {
      EXPECT_EQ(server_.fake().last_PhysicalDriveEdit.val(), c.sent);
    } else {
      // Nothing was sent for the ids that passed before the bad one either.
      EXPECT_EQ(server_.fake().calls("PhysicalDriveEdit"), before);
      EXPECT_NE(r.err.find(c.sent), std::string::npos) << r.err;
    }
  }
}

TEST_F(EditTest, SedKeyPromptAndFile) {
  // The blanks inside the typed key must arrive unchanged, and standard output must hold the
  // prompt alone, without the key.
  auto r = Run({"edit", "config", "sed", "nqn.2024-01.com.sim:7"}, "my secret key\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Enter Key: ");
  const auto& req = server_.fake().last_ConfigEdit;
  EXPECT_EQ(req.type(), vlapi::CT_SED);
  EXPECT_EQ(req.sed_conf().key_map().at("nqn.2024-01.com.sim:7").range_key().at(0), "my secret key");

  // The leading empty line is skipped, blanks around the fields go and the one inside "key two"
  // stays. The third entry repeats nqn.a:1, so k3 replaces k1 and two identifiers remain.
  const std::string file = File("\r\nnqn.a:1 ,  k1\r\nt10.X, key two \r\nnqn.a:1,k3\r\n");
  r = Run({"edit", "conf", "sed", "file", file});
  EXPECT_EQ(r.code, 0) << r.err;
  const auto& keys = server_.fake().last_ConfigEdit.sed_conf().key_map();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys.at("nqn.a:1").range_key().at(0), "k3");
  EXPECT_EQ(keys.at("t10.X").range_key().at(0), "key two");

  const int calls = server_.fake().calls("ConfigEdit");
  const std::string bad_line = File("nqn.a:1,k1\n\nnqn.b,SENTINELKEY,x\n");
  const std::string eui = File("eui.0011,SENTINELKEY\n");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;
  };
  // The path ends both file messages because the pre-run appends it to the reader's error. An
  // identifier refused in a file exits with 3, while the same one given on the command line exits
  // with 9.
  for (const Case& c : std::vector<Case>{
           {{"sed", "file", bad_line}, 3, "Invalid format in file " + bad_line + ", line 3: " + bad_line},
           {{"sed", "file", eui}, 3, "Invalid GUID: eui.0011: " + eui},
           {{"led", "led.yaml"}, 5, "Unknown config:  led"},
           {{"sed", "eui.0011"}, 9, "Invalid GUID: eui.0011"},
           {{"sed", "file"}, 3, "Requires exactly 3 argument(s)"},
           {{"sed"}, 3, "Requires at least 2 argument(s)"}}) {
    std::vector<std::string> args = {"edit", "config"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto e = Run(args);
    EXPECT_EQ(e.code, c.code) << c.message;
    EXPECT_NE(e.err.find("Edit config failed: " + c.message + "\n"), std::string::npos) << e.err;
    // The key stands on the very lines that are refused, so this shows that an error does not
    // quote it.
    EXPECT_EQ(e.err.find("SENTINELKEY"), std::string::npos);
  }
  EXPECT_EQ(server_.fake().calls("ConfigEdit"), calls);
}

TEST_F(EditTest, KeysNeverReachOutputOrLog) {
  const std::string file = File("nqn.a:1,SENTINELKEY1\n");
  static std::ostringstream console;  // outlives the loggers
  vllog::Options lo;
  lo.path = (dir_ / "ctl.log").string();
  lo.console = &console;
  lo.errors = &console;
  vllog::New(lo);
  std::string seen;
  // Both ways of supplying a key are run, by file and by prompt, each in both output formats.
  for (const auto& args : std::vector<std::vector<std::string>>{{"edit", "config", "sed", "file", file},
                                                                {"edit", "config", "sed", "nqn.a:2"}}) {
    for (const std::string format : {"default", "json"}) {
      auto a = args;
      a.insert(a.end(), {"--format", format, "--verbosity"});
      // Only the prompt uses this input; the file import asks for nothing.
      auto r = Run(a, "SENTINELKEY2\n");
      EXPECT_EQ(r.code, 0) << r.err;
      seen += r.out + r.err;
    }
  }
  vllog::Free();
  std::ifstream log(dir_ / "ctl.log");
  std::stringstream ss;
  ss << log.rdbuf();
  // Proves that the commands were logged. Without it, the search below would also pass on an empty
  // log.
  EXPECT_NE(ss.str().find("edit config sed"), std::string::npos);
  seen += ss.str() + console.str();
  // The text is the common start of both keys, so one search over output, errors, log file and
  // console covers the two.
  EXPECT_EQ(seen.find("SENTINELKEY"), std::string::npos) << seen;
}

}  // namespace
}  // namespace vorla::ctl
