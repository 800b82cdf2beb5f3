// replace and the consistency-check commands against a scripted server.
#include "vorlactl/internal/subcmd/cc/cc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "vorlactl/internal/vltest/fake_server.h"
#include "vorlactl/internal/vltest/run.h"

namespace vorla::ctl {
namespace {

// Runs whole command lines against a scripted server and compares the exit code, the printed text
// and the request that arrived. Run points the tool at the fixture's server, whose fake records
// the last request of each kind and counts calls. ExpectRefused covers arguments that must be
// stopped on the client side, so it also demands that the call count stays the same. Handlers set
// through the on_ members stay in force for the rest of a test, which is why they are installed
// after the successful calls of the same command. The schedule test calls the parser directly,
// without the server.
class CcTest : public ::testing::Test {
 protected:
  test::RunResult Run(std::vector<std::string> args) {
    test::RunOptions o;
    o.port = server_.port();
    return test::RunCtl(args, o);
  }
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;
  };
  // Each case fails with its code and status line, and no request reaches the server.
  void ExpectRefused(const std::string& line_prefix, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      // Taken anew for each case because earlier calls in the same test have already raised the
      // count.
      const int before = server_.fake().total_calls();
      auto r = Run(c.args);
      EXPECT_EQ(r.code, c.code) << c.message;
      // The newline is part of the match, so a message with extra text at its end fails too.
      EXPECT_NE(r.err.find(line_prefix + " failed: " + c.message + "\n"), std::string::npos) << r.err;
      EXPECT_EQ(server_.fake().total_calls(), before) << c.message;
      // Usage follows code 3 only.
      EXPECT_EQ(r.err.find("Usage:") != std::string::npos, c.code == 3) << c.message;
    }
  }
  test::TestServer server_;
};

TEST_F(CcTest, Replace) {
  // One device for each accepted prefix; the text must arrive at the server unchanged.
  for (const std::string dev : {"/dev/nvme1", "/dev/sdb", "vorla.blk:3", "t10.A", "naa.5", "nqn.x", "uuid.1", "eui.2"}) {
    auto r = Run({"replace", "pd", "0", dev});
    EXPECT_EQ(r.code, 0) << dev;
    EXPECT_EQ(server_.fake().last_PhysicalDriveReplace.old_pd(), 0);
    EXPECT_EQ(server_.fake().last_PhysicalDriveReplace.new_dev_id(), dev);
  }
  // A negative id is a valid number to the client and is passed on, here also through the group's
  // alias.
  EXPECT_EQ(Run({"rep", "physical_drive", "-1", "nqn.x"}).code, 0);
  EXPECT_EQ(server_.fake().last_PhysicalDriveReplace.old_pd(), -1);
  // The prefix message spells out the whole list, so adding or reordering prefixes in the command
  // changes this text.
  ExpectRefused("Replace physical drive",
                {{{"replace", "pd", "0", "/dev/vda"},
                  3,
                  "Invalid prefix: /dev/vda (Expects: [/dev/nvme /dev/sd vorla.blk: t10. naa. nqn. uuid. eui.])"},
                 {{"replace", "pd", "a", "/dev/sda"}, 3, "Specified incorrect PD ID format: parsing \"a\": invalid syntax"},
                 {{"replace", "pd", "0"}, 3, "Requires exactly 2 argument(s)"}});
  // The gRPC status number becomes the exit code: NOT_FOUND is 5. The exact comparison of the
  // error text also shows that no usage follows.
  server_.fake().on_PhysicalDriveReplace = [](const auto&, auto*) { return test::Fail(grpc::NOT_FOUND, "PD0 not found"); };
  auto r = Run({"replace", "pd", "0", "/dev/nvme1"});
  EXPECT_EQ(r.code, 5);
  EXPECT_EQ(r.err, "Replace physical drive failed: PD0 not found\n");
}

TEST_F(CcTest, ScheduleParsing) {
  // The parser reads dates as local time, so the zone is pinned to keep the expected epochs
  // constant. tzset makes the C library take up the changed variable.
  setenv("TZ", "UTC", 1);
  tzset();
  struct Parse {
    std::vector<std::string> args;
    std::string error;  // empty: accepted
    int mode = 0;
    uint64_t epoch = 0;
  };
  // 2024/02/29 exists and 10:00 UTC on it is 1709200800, while 2023/02/29 passes the range limits
  // and fails only as a date. Single-digit months and days are accepted. The last two rows show
  // that the count depends on the mode and that an unknown mode is reported before a missing date.
  for (const Parse& p : std::vector<Parse>{
           {{"schedule_mode", "daily", "2024/02/29", "10"}, "", 3, 1709200800},
           {{"schedule_mode", "hourly", "2022/5/5", "0"}, "", 2, 1651708800},
           {{"schedule_mode", "off"}, "", 0, 0},
           {{"schedule_mode", "continuously"}, "", 1, 0},
           {{"schedule_mode", "daily", "2023/02/29", "10"}, "Invalid date: 2023/02/29"},
           {{"schedule_mode", "weekly", "2023/01/01", "24"}, "Invalid hour: 24"},
           {{"schedule_mode", "weekly", "2023/0/01", "1"}, "Invalid month: 0"},
           {{"schedule_mode", "weekly", "2023/01/32", "1"}, "Invalid day: 32"},
           {{"schedule_mode", "weekly", "x/01/01", "1"}, "Invalid year: x"},
           {{"schedule_mode", "monthly", "2023-01-01", "1"}, "Failed to parse date: 2023-01-01"},
           {{"schedule_mode", "monthly", "2023/01/01"}, "Need exactly 4 arguments"},
           {{"schedule_mode", "off", "2023/01/01", "1"}, "Need exactly 2 arguments"},
           {{"schedule_mode", "yearly"}, "Unknown schedule_mode value: yearly"}}) {
    vlapi::CCSetScheduleModeRequest req;
    Error err = cc::ParseScheduledMode(p.args, &req);
    if (p.error.empty()) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(req.mode(), p.mode);
      EXPECT_EQ(req.base_epoch(), p.epoch) << p.args[2];
    } else {
      EXPECT_EQ(err.code(), 3u);
      EXPECT_EQ(err.message(), p.error);
    }
  }
  // The environment belongs to the whole process, so the zone is put back to unset for tests that
  // run later.
  unsetenv("TZ");
  tzset();
}

TEST_F(CcTest, SetCommands) {
  auto r = Run({"set", "cc", "policy", "auto_fix"});
  EXPECT_EQ(r.code, 0);
  // The status line goes to the error stream even on success.
  EXPECT_EQ(r.err, "Set consistency check successfully.\n");
  EXPECT_EQ(server_.fake().last_CCSetPolicy.policy(), vlapi::CCP_AUTO_FIX);
  EXPECT_EQ(Run({"set", "consistency_check", "schedule_mode", "continuously"}).code, 0);
  EXPECT_EQ(server_.fake().last_CCSetScheduleMode.mode(), vlapi::CCS_CONTINUOUSLY);

  // args are the words after "excluded_dgs", sent the ids expected to arrive.
  struct Excluded {
    std::vector<std::string> args;
    std::vector<uint32_t> sent;
  };
  for (const Excluded& e : std::vector<Excluded>{{{"none"}, {}}, {{"1", "1", "2"}, {1, 2}}, {{"0-1,3"}, {0, 1, 3}}}) {
    // Plants an id that no case sends. Without it the "none" case, which expects an empty list,
    // would pass even if no request had arrived.
    server_.fake().last_CCSetExcludedDGs.add_dg_ids(99);
    std::vector<std::string> args = {"set", "cc", "excluded_dgs"};
    args.insert(args.end(), e.args.begin(), e.args.end());
    EXPECT_EQ(Run(args).code, 0);
    const auto& ids = server_.fake().last_CCSetExcludedDGs.dg_ids();
    EXPECT_EQ(std::vector<uint32_t>(ids.begin(), ids.end()), e.sent);
  }
  // A bad group id gives code 2, the other cases code 3, and ExpectRefused expects the usage text
  // only for the latter. The valid 0 before the bad 4 must not be sent on its own.
  ExpectRefused("Set consistency check",
                {{{"set", "cc", "excluded_dgs", "0", "4"}, 2, "Out of range: Min=0, Max=3, Input=4"},
                 {{"set", "cc", "policy", "none"}, 3, "Unknown consistency check policy: none"},
                 {{"set", "cc", "policy", "auto_fix", "x"}, 3, "Need exactly 2 arguments"},
                 {{"set", "cc", "speed", "x"}, 3, "Unknown consistency check config: speed"},
                 {{"set", "cc", "policy"}, 3, "Requires at least 2 argument(s)"}});
  // UNAVAILABLE is gRPC status 14, which has to appear both as the exit code and inside the JSON
  // document.
  server_.fake().on_CCSetPolicy = [](const auto&, auto*) { return test::Fail(grpc::UNAVAILABLE, "Service not activated"); };
  r = Run({"set", "cc", "policy", "stop_on_error", "--format", "json"});
  EXPECT_EQ(r.code, 14);
  // With the JSON format the result is looked for on standard output and not on the error stream.
  EXPECT_NE(r.out.find("\"ErrorCode\": 14"), std::string::npos);
}

TEST_F(CcTest, StartAndStop) {
  auto r = Run({"start", "cc", "manual_task", "-p", "auto_fix", "2", "3"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Refers to the fake's own copy, which the next start request overwrites; the checks after that
  // read the fake again.
  const auto& req = server_.fake().last_CCStartManualTask;
  EXPECT_EQ(std::vector<uint32_t>(req.dg_ids().begin(), req.dg_ids().end()), (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(req.policy(), vlapi::CCP_AUTO_FIX);
  // Without a flag and ids the request still goes out, with the policy CCP_NONE and an empty list.
  EXPECT_EQ(Run({"start", "consistency_check", "manual_task"}).code, 0);
  EXPECT_EQ(server_.fake().last_CCStartManualTask.policy(), vlapi::CCP_NONE);
  EXPECT_EQ(server_.fake().last_CCStartManualTask.dg_ids_size(), 0);
  // ALREADY_EXISTS is gRPC status 6. The handler concerns start only, so the stop command below
  // still succeeds.
  server_.fake().on_CCStartManualTask = [](const auto&, auto*) { return test::Fail(grpc::ALREADY_EXISTS, "CC task is running"); };
  EXPECT_EQ(Run({"start", "cc", "manual_task"}).code, 6);

  EXPECT_EQ(Run({"stop", "cc", "current_task"}).code, 0);
  EXPECT_EQ(server_.fake().calls("CCStopCurrentTask"), 1);
  // The failing start handler is still installed, but these cases end before a request is made, so
  // they give code 3 and not 6.
  ExpectRefused("Start consistency check",
                {{{"start", "cc", "task"}, 3, "only manual_task supported"},
                 {{"start", "cc", "manual_task", "5"}, 3, "Invalid DG IDs: Out of range: Min=0, Max=3, Input=5"},
                 {{"start", "cc", "manual_task", "-p", "fix"}, 3, "Unknown consistency check policy: fix"},
                 {{"start", "cc"}, 3, "Requires at least 1 argument(s)"}});
  ExpectRefused("Stop consistency check", {{{"stop", "cc", "manual_task"}, 3, "only current_task supported"},
                                           {{"stop", "cc"}, 3, "Requires exactly 1 argument(s)"}});
}

}  // namespace
}  // namespace vorla::ctl
