// The shell: first-word check, flag errors, exit codes, the liveness test, version and completion.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "vorlactl/internal/subcmd/root/root.h"
#include "vorlactl/internal/vltest/fake_server.h"
#include "vorlactl/internal/vltest/run.h"

namespace vorla::ctl {
namespace {

using test::RunCtl;
using test::RunOptions;

// Runs whole command lines through RunCtl and compares exit code, standard output and standard
// error. Tests that need a daemon start a TestServer, set its replies and faults through fake(),
// and pass its port in the options that Port builds; the fake's call counters then show whether a
// command was really sent. Setting server_process to false simulates a machine without the daemon.
// RunCtl takes the words after the program name.
RunOptions Port(int port) {
  RunOptions o;
  o.port = port;
  return o;
}

// An empty command line passes the first-word check and reaches the root's run function.
// rfind(text, 0) == 0 means "starts with"; the second search shows that the help lists aliases
// beside the name.
TEST(RootTest, NoWordsShowsRootHelp) {
  auto r = RunCtl({});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.rfind("Welcome to Ostrana Management Tool\n", 0), 0u);
  EXPECT_NE(r.out.find("list, l, ls"), std::string::npos);
}

// The first word is compared with command names before any flag is parsed, so even "--format" and
// "-h" are refused here, and the valid words "list pd" after them do not run.
TEST(RootTest, UnknownFirstWordIsRefusedWithCodeZero) {
  for (const std::string w : {"bogus", "--format", "-h", "--help", "help"}) {
    auto r = RunCtl({w, "list", "pd"});
    EXPECT_EQ(r.code, 0) << w;
    EXPECT_EQ(r.out, "Unknown command " + w + "\n") << w;
    EXPECT_NE(r.err.find("Usage:"), std::string::npos) << w;
  }
}

// A group without a subcommand and a command with -h both end in help with code 0; "ls" also takes
// the path through an alias.
TEST(RootTest, HelpAndGroupsWithoutSubcommandExitZero) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"list"}, {"ls", "pd", "-h"}}) {
    auto r = RunCtl(args);
    EXPECT_EQ(r.code, 0) << args.back();
    EXPECT_NE(r.out.find("Usage:"), std::string::npos) << args.back();
  }
}

// Nothing on a command line is ignored: a second word that is no subcommand, and an argument a command
// does not take, fail with code 3 and the usage before anything is sent.
TEST(RootTest, UnknownSubcommandsAndSurplusArgumentsFailWithThree) {
  // The server is up so that a request sent by mistake would be counted, and so that code 3 cannot
  // be confused with the code 9 of a missing daemon.
  test::TestServer s;
  struct Case {
    std::vector<std::string> args;
    std::string status;
  };
  const std::vector<Case> cases = {
      {{"list", "dgs"}, "Vorlactl list failed: Unknown subcommand dgs\n"},
      {{"describe", "dgs", "0"}, "Vorlactl describe failed: Unknown subcommand dgs\n"},
      {{"create", "vd", "0", "10MiB", "20MiB"}, "Create virtual drive failed: Requires at most 2 argument(s)\n"},
      {{"edit", "pd", "0", "locating", "start", "stop"}, "Edit physical drive failed: Requires exactly 3 argument(s)\n"},
      {{"describe", "config", "led", "x"}, "Describe config failed: Requires exactly 1 argument(s)\n"},
      {{"describe", "cc", "x"}, "Describe consistency check failed: Requires no argument\n"},
      {{"icreate", "vd", "x"}, "Icreate virtual drive failed: Requires no argument\n"},
      {{"version", "x"}, "Vorlactl version failed: Requires no argument\n"},
  };
  for (const auto& c : cases) {
    std::string all;
    for (const auto& a : c.args) all += a + " ";
    SCOPED_TRACE(all);
    auto r = RunCtl(c.args, Port(s.port()));
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.out, "");
    // Only the start is compared because the usage follows; the next search begins behind the
    // status line for the same reason.
    EXPECT_EQ(r.err.substr(0, c.status.size()), c.status) << r.err;
    EXPECT_NE(r.err.find("Usage:", c.status.size()), std::string::npos) << r.err;
  }
  // Checked after all cases: not one of them may have reached the server.
  EXPECT_EQ(s.fake().total_calls(), 0);
  // With --format json the failure is one record too.
  auto r = RunCtl({"list", "dgs", "--format", "json"}, Port(s.port()));
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(Json::parse(r.out).value("ErrorMessage", ""), "Unknown subcommand dgs");
}

// The usage shows flags after the command words, where the parser takes them, and every command's help
// lists the global flags it takes there.
TEST(RootTest, HelpShowsFlagsAfterTheCommandWords) {
  struct Case {
    std::vector<std::string> args;
    bool on_stdout;
    std::vector<std::string> present;
  };
  // In the second case the flag stands before the command words, so the first-word check refuses
  // it and the usage goes to standard error, still with code 0. The other cases print help to
  // standard output.
  const std::vector<Case> cases = {
      {{}, true, {"Usage: vorlactl <command> [<subcommand>] [arguments] [flags]\n",
                  "vorlactl list dg --format json", "Global flags (after the command words):\n",
                  "--daemon-port INT32=50056"}},
      {{"--format", "json", "list", "dg"}, false, {"Usage: vorlactl <command>", "vorlactl list dg --format json"}},
      {{"list", "pd", "--help"}, true, {"Usage: vorlactl list physical_drive", "Global flags (after the command words):\n",
                                       "  --format TEXT=default", "  --daemon-port INT32=50056", "  --verbosity "}},
      {{"start", "cc", "-h"}, true, {"Global flags (after the command words):\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    auto r = RunCtl(c.args);
    EXPECT_EQ(r.code, 0);
    const std::string& text = c.on_stdout ? r.out : r.err;
    for (const auto& p : c.present) EXPECT_NE(text.find(p), std::string::npos) << p << "\n" << text;
    EXPECT_EQ(text.find("[OPTIONS] [SUBCOMMAND]"), std::string::npos) << text;
  }
  // The global flags work where the help puts them.
  test::TestServer s;
  // The port given as a flag is the one in use here, since the options carry none.
  auto r = RunCtl({"list", "dg", "--format", "json", "--daemon-port", std::to_string(s.port())});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("{\n    \"ErrorCode\": 0,", 0), 0u) << r.out;
}

// The daemon check has to come before the argument checks: "create dg bogus" and "delete pd"
// without an id still report the missing service with code 9.
TEST(RootTest, ServerDownFailsEveryCheckedGroupWithNine) {
  RunOptions o;
  o.server_process = false;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"list", "pd"}, {"create", "dg", "bogus"}, {"describe", "dg", "99"}, {"delete", "pd"}}) {
    auto r = RunCtl(args, o);
    EXPECT_EQ(r.code, 9) << args[0];
    EXPECT_NE(r.err.find(" failed: VORLA service is not running\n"), std::string::npos) << r.err;
  }
  // In JSON mode the same code is in the record on standard output.
  auto j = RunCtl({"list", "pd", "--format", "json"}, o);
  EXPECT_NE(j.out.find("\"ErrorCode\": 9,"), std::string::npos);
}

TEST(RootTest, ServerThatDoesNotAnswerIsNotRunning) {
  // A process seems to run, but nothing listens on the port.
  int port = 0;
  {
    // The server lives in this block only; once it is destroyed, its port number is known but has
    // no listener.
    test::TestServer s;
    port = s.port();
  }
  // Nothing listens at all: the check ends at the refused connection, without its window of retries.
  auto r = RunCtl({"list", "dg"}, Port(port));
  EXPECT_EQ(r.code, 9);
  EXPECT_EQ(r.err, "List drive group failed: VORLA service is not running\n");
}

TEST(RootTest, PortProbeTellsARefusedPortFromAListeningOne) {
  int port = 0;
  {
    // The same port is probed twice, while the server lives and after its block has ended.
    test::TestServer s;
    port = s.port();
    EXPECT_TRUE(PortHasListener(port));
  }
  EXPECT_FALSE(PortHasListener(port));
}

// A server too busy to answer the first liveness Pings is still found running: the check tries again
// within its window, and gives up only when the window has passed.
TEST(RootTest, LivenessCheckTriesAgainWithinItsWindow) {
  struct Case {
    int failing_pings;
    std::chrono::milliseconds window;
    int code;
    int min_pings;
  } cases[] = {{2, std::chrono::milliseconds(5000), 0, 3}, {1000000, std::chrono::milliseconds(2000), 9, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing_pings);
    test::TestServer s;
    s.fake().failing_pings = c.failing_pings;
    RunOptions o = Port(s.port());
    o.liveness_window = c.window;
    auto r = RunCtl({"list", "dg"}, o);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_GE(s.fake().pings.load(), c.min_pings);
    // The list request goes out once after a passed check and not at all after a failed one.
    EXPECT_EQ(s.fake().calls("DriveGroupList"), c.code == 0 ? 1 : 0);
  }
}

// Something answers on the port, but with a wrong handshake; it must be treated like a missing
// daemon and receive no command.
TEST(RootTest, WrongHandshakeIsNotRunning) {
  test::TestServer s;
  s.fake().wrong_handshake = true;
  auto r = RunCtl({"list", "dg"}, Port(s.port()));
  EXPECT_EQ(r.code, 9);
  EXPECT_EQ(s.fake().total_calls(), 0);
}

// A bad format and a missing daemon both end with code 9, so the message is what shows which check
// came first. With the daemon down, the format is not mentioned.
TEST(RootTest, FormatIsCheckedAfterTheServer) {
  test::TestServer s;
  auto r = RunCtl({"list", "dg", "--format", "xml"}, Port(s.port()));
  EXPECT_EQ(r.code, 9);
  EXPECT_EQ(r.err, "List drive group failed: output format 'xml' not supported\n");
  RunOptions down;
  down.server_process = false;
  r = RunCtl({"list", "dg", "--format", "xml"}, down);
  EXPECT_EQ(r.err, "List drive group failed: VORLA service is not running\n");
}

// The values lie just outside 1 to 65535 at both ends, plus a negative one. RootPreRun refuses
// them with a plain status line, so standard output stays empty although JSON was asked for.
TEST(RootTest, DaemonPortOutOfRangeEndsWithOne) {
  for (const std::string port : {"0", "65536", "-1"}) {
    auto r = RunCtl({"list", "pd", "--daemon-port", port, "--format", "json"});
    EXPECT_EQ(r.code, 1) << port;
    EXPECT_EQ(r.err, "List physical drive failed: Invalid VORLA daemon port\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(RootTest, FlagErrorsAreSyntaxErrorsWithUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // "99999999999" is all digits but far above the 32-bit limit of 2147483647; it has to fail with
  // the same message form as "abc". An unknown flag has its own wording, yet the same code 3.
  const std::vector<Case> cases = {
      {{"list", "pd", "--daemon-port", "x"},
       "List physical drive failed: invalid argument \"x\" for \"--daemon-port\" flag: parsing \"x\": invalid syntax\n"},
      {{"list", "pd", "-n", "abc"}, "List physical drive failed: invalid argument \"abc\" for \"-n, --numa-node\" flag\n"},
      {{"list", "pd", "--numa-node", "99999999999"},
       "List physical drive failed: invalid argument \"99999999999\" for \"-n, --numa-node\" flag\n"},
      {{"list", "pd", "--bogus"}, "List physical drive failed: The following argument was not expected: --bogus\n"},
  };
  for (const auto& c : cases) {
    auto r = RunCtl(c.args);
    EXPECT_EQ(r.code, 3) << c.args.back();
    EXPECT_EQ(r.err.substr(0, c.line.size()), c.line);
    EXPECT_NE(r.err.find("Usage: vorlactl list physical_drive"), std::string::npos);
  }
  // The JSON record is expected although another flag on the same line is invalid.
  auto j = RunCtl({"list", "pd", "-n", "abc", "--format", "json"});
  EXPECT_NE(j.out.find("\"ErrorCode\": 3,"), std::string::npos);
}

// The exit codes as the README's table gives them, one case each; in JSON mode a failure with a status
// code is one JSON record carrying the same code.
TEST(RootTest, ExitCodesAsDocumented) {
  test::TestServer s;
  // The gRPC status number becomes the exit code: NOT_FOUND is 5, and FAILED_PRECONDITION below is
  // 9.
  s.fake().on_DriveGroupDescribe = [](const auto&, auto*) { return test::Fail(grpc::StatusCode::NOT_FOUND, "DG2 not found"); };
  // The call itself returns OK and the failure sits in the reply's list. The exit code is then
  // 1001, not the 5 of the entry.
  s.fake().on_PhysicalDriveDelete = [](const auto& req, vlapi::PhysicalDriveDeleteReply* rep) {
    auto* f = rep->add_failed_pds();
    f->set_id(req.pd_ids(0));
    f->set_code(5);
    f->set_error_message("PD7 not in vorla config");
    return grpc::Status::OK;
  };
  s.fake().on_DriveGroupEdit = [](const auto&, auto*) {
    return test::Fail(grpc::StatusCode::FAILED_PRECONDITION, "DriveGroupEdit: rebuild_speed is already low");
  };
  struct Case {
    std::vector<std::string> args;
    bool server;
    int code;
    bool json_record;  // with --format json: one record with ErrorCode == code
  };
  // Code 9 appears twice with different causes: a precondition refused by the server and a daemon
  // that is not running. The 1001 of the last case is cut to 8 bits by a Linux shell: 1001 - 3 *
  // 256 = 233.
  const std::vector<Case> cases = {
      {{"list", "dg"}, true, 0, true},
      {{"list", "dg", "--help"}, true, 0, false},
      {{"bogus"}, true, 0, false},
      {{"list", "dg", "--daemon-port", "0"}, true, 1, false},
      {{"describe", "pd", "99"}, true, 2, false},  // above 31: an imported md drive, none here
      {{"describe", "dg", "x"}, true, 3, true},
      {{"list", "dgs"}, true, 3, true},
      {{"create", "vd", "0", "10MiB", "20MiB"}, true, 3, true},
      {{"list", "dg", "--bogus"}, true, 3, true},
      {{"describe", "dg", "2"}, true, 5, true},
      {{"edit", "dg", "0", "rebuild_speed", "low"}, true, 9, true},
      {{"list", "dg"}, false, 9, true},
      {{"create", "vd", "0", "0"}, true, 14, true},
      {{"delete", "pd", "7"}, true, 1001, true},  // seen as 233 by a Linux shell
  };
  for (const auto& c : cases) {
    std::string all;
    for (const auto& a : c.args) all += a + " ";
    SCOPED_TRACE(all);
    // A case that brings its own --daemon-port must not be given the test server's port as well.
    const bool own_port = std::find(c.args.begin(), c.args.end(), "--daemon-port") != c.args.end();
    RunOptions o = Port(own_port ? 0 : s.port());
    o.server_process = c.server;
    std::vector<std::string> args = c.args;
    auto r = RunCtl(args, o);
    EXPECT_EQ(r.code, c.code) << r.err;
    // Cases without a JSON record end here; the others run a second time with the format flag
    // after the command words.
    if (!c.json_record) continue;
    args.insert(args.end(), {"--format", "json"});
    r = RunCtl(args, o);
    EXPECT_EQ(r.code, c.code) << r.err;
    // Parsing without exceptions lets the assertion below print the bad output. The default of -1
    // further down equals no expected code, so a missing ErrorCode fails the test.
    const auto doc = Json::parse(r.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << r.out;
    EXPECT_EQ(doc.value("ErrorCode", -1), c.code) << r.out;
    EXPECT_EQ(r.out.back(), '\n');
  }
}

// The product line from the server's reply stands before both the tool's and the server's version,
// while the kernel driver version is shown as sent.
TEST(RootTest, VersionFromTheServer) {
  test::TestServer s;
  s.fake().on_Version = [](const auto&, vlapi::VersionReply* rep) {
    rep->set_product_line("Ostrana");
    rep->set_server_version("2.1.0");
    rep->set_kmod_version("k7");
    return grpc::Status::OK;
  };
  RunOptions o = Port(s.port());
  o.version = "9.9.9";
  auto r = RunCtl({"version"}, o);
  EXPECT_EQ(r.code, 0);
  // The success line goes to standard error, which leaves standard output to the data.
  EXPECT_EQ(r.err, "Vorlactl version successfully.\n");
  EXPECT_EQ(r.out,
            "vorlactl version:             Ostrana 9.9.9\n"
            "vorla_server version:         Ostrana 2.1.0\n"
            "vorla kernel driver version:  k7\n");
  r = RunCtl({"version", "--format", "json"}, o);
  EXPECT_EQ(r.out, R"({
    "ErrorCode": 0,
    "ErrorMessage": "",
    "Result": {
        "VorlaCtlVersion": "Ostrana 9.9.9",
        "VorlaServerVersion": "Ostrana 2.1.0",
        "VorlaKernelDriverVersion": "k7"
    }
}
)");
  // The version command makes no format check.
  r = RunCtl({"version", "--format", "xml"}, o);
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("vorla_server version:"), std::string::npos);
}

// Without a daemon the version comes from running a program with "-v". Its output is used as it
// is: the newline after "2.1.0" causes the blank line in the expected text, there is no product
// line, and the kernel driver version stays empty.
TEST(RootTest, VersionFromTheServerProgramWhenDown) {
  RunOptions o;
  o.server_process = false;
  std::vector<std::string> ran;
  o.run_program = [&](const std::vector<std::string>& argv, std::string* out) {
    ran = argv;
    *out = "2.1.0\n";
    return 0;
  };
  auto r = RunCtl({"version"}, o);
  EXPECT_EQ(r.code, 0);
  // Stops the test if the program was not run as expected, before ran[1] is read.
  ASSERT_EQ(ran.size(), 2u);
  EXPECT_EQ(ran[1], "-v");
  EXPECT_NE(r.out.find("vorla_server version:         2.1.0\n\nvorla kernel driver version:  \n"), std::string::npos);
  // -1 stands for a program that could not be run; with no source left for the version, the
  // command ends with code 2.
  o.run_program = [](const std::vector<std::string>&, std::string*) { return -1; };
  r = RunCtl({"version"}, o);
  EXPECT_EQ(r.code, 2);
}

TEST(RootTest, CompletionScriptsAndArgumentCheck) {
  for (const std::string sh : {"bash", "zsh", "fish"}) {
    auto r = RunCtl({"completion", sh});
    EXPECT_EQ(r.code, 0);
    // This also matches the bash script's "__completeNoDesc", which begins with the same text.
    EXPECT_NE(r.out.find("__complete"), std::string::npos);
  }
  // No shell and an unknown shell are both refused by the command's argument check, with code 2
  // and nothing on either stream.
  for (const auto& args : std::vector<std::vector<std::string>>{{"completion"}, {"completion", "tcsh"}}) {
    auto r = RunCtl(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

TEST(RootTest, CompletionRequestsOfferCommandsAndIds) {
  auto r = RunCtl({"__completeNoDesc", "l"});
  // One candidate line, then the directive: 4 is the value for a plain list of command names.
  EXPECT_EQ(r.out, "list\n:4\n");
  test::TestServer s;
  s.fake().on_DriveGroupListID = [](const auto&, vlapi::DriveGroupListIDReply* rep) {
    rep->add_dg_ids(0);
    rep->add_dg_ids(1);
    rep->add_dg_ids(2);
    return grpc::Status::OK;
  };
  // The port flag and its value are skipped as words but still direct the id request to this
  // server. The empty last word is the one being completed, and since "1" is already on the line,
  // only 0 and 2 of the three ids are offered.
  r = RunCtl({"__completeNoDesc", "--daemon-port", std::to_string(s.port()), "delete", "dg", "1", ""});
  EXPECT_EQ(r.out, "0\n2\n:4\n");
}

}  // namespace
}  // namespace vorla::ctl
