// describe config and describe consistency_check against a scripted server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "vorlactl/internal/subcmd/describe/describe.h"
#include "vorlactl/internal/vloutput/yaml.h"
#include "vorlactl/internal/vltest/fake_server.h"
#include "vorlactl/internal/vltest/run.h"

namespace vorla::ctl {
namespace {

// Checks describe config and describe consistency_check from the command line to the printed
// bytes, and some conversion helpers directly. Handlers on the fake server supply the replies, Run
// executes a command against it, and the tests compare exit codes, stdout and stderr. Each test
// gets its own server, so a command run before a handler is installed sees the fake's default
// reply. The time zone is fixed to UTC during each fixture test because the consistency check
// prints local times.
class DescribeConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // Setting the variable is not enough by itself; tzset makes the C library read it again.
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
  test::RunResult Run(std::vector<std::string> args) {
    test::RunOptions o;
    o.port = server_.port();
    return test::RunCtl(args, o);
  }
  test::TestServer server_;
};

TEST(YamlTest, Quoting) {
  // Plain, these would be read as something other than the same text: a boolean, a null, a number,
  // a comment, a mapping or a list item. The empty string and the leading space would be lost
  // without quotes.
  for (const std::string s : {"", "0x00", "on", "off", "Off", "yes", "n", "null", "~", "12", "-1.5", ".inf", "0o7x",
                              " lead", "a: b", "#c", "- x"}) {
    // The one exception in the list: x is not an octal digit, so 0o7x is no number and stays
    // plain.
    if (s == "0o7x") {
      EXPECT_FALSE(yaml::NeedsQuotes(s));
      continue;
    }
    EXPECT_TRUE(yaml::NeedsQuotes(s)) << s;
  }
  // Near misses that stay plain: a colon with no space after it, 0x with no digits, and a dash
  // inside a word.
  for (const std::string s : {"blink", "pwr", "Ostrana", "nqn.a:1", "0x", "a-b"}) EXPECT_FALSE(yaml::NeedsQuotes(s)) << s;
  // Inner quotes are escaped and the newline is written as \n, so the scalar stays on one line.
  EXPECT_EQ(yaml::Scalar("say \"hi\"\n"), "\"say \\\"hi\\\"\\n\"");
}

// Builds a reply that reaches the branches of the conversion: both use_conf flags set, two
// domains, state keys left out, and special pattern numbers inside and outside the known names.
vlapi::LedConfig FullLedConfig() {
  vlapi::LedConfig c;
  c.set_vendor("Ostrana");
  // A product named on would be read as a boolean without quotes, so it tests the quoting in a
  // real field.
  c.set_product("on");
  c.set_enabled_cmd("");
  c.set_slot_id_offset(2);
  c.set_use_conf_addr(true);
  c.set_use_conf_pattern(true);
  c.add_led_bdf(0x18000);
  c.add_led_domain(0);
  // With domain 1 this has to print as 0x0001030100, while the entry before it, in domain 0,
  // prints as 0x0000018000.
  c.add_led_bdf(0x30100);
  c.add_led_domain(1);
  (*c.mutable_pwr_state())[1] = 0x40;
  (*c.mutable_pwr_state())[2] = 0xc0;
  (*c.mutable_attn_state())[0] = 0x3;
  vlapi::LedPairState on_blink;
  on_blink.set_pwr(vlapi::LS_ON);
  on_blink.set_attn(vlapi::LS_BLINK);
  // Keys 0 to 2 hold default messages, which read as off for both LEDs. Only key 3, locate,
  // differs, so a shifted key order would show up.
  for (int k = 0; k < 4; ++k) (*c.mutable_pattern())[k] = k == 3 ? on_blink : vlapi::LedPairState();
  // 7 has no name and must appear as "unknown". It is added before number 1, yet the expected text
  // lists failure first.
  auto* step = (*c.mutable_special_pattern())[7].add_pattern_steps();
  step->set_type(vlapi::LT_ATTN);
  step->set_stat(vlapi::LS_OFF);
  step->set_ms(250);
  auto* s2 = (*c.mutable_special_pattern())[1].add_pattern_steps();
  s2->set_type(vlapi::LT_PWR);
  s2->set_stat(vlapi::LS_ON);
  s2->set_ms(100);
  return c;
}

TEST_F(DescribeConfigTest, LedYaml) {
  server_.fake().on_ConfigDescribe = [](const vlapi::ConfigDescribeRequest& req, vlapi::ConfigDescribeReply* rep) {
    // A request for the wrong type gets an error, so the mapping from the word led to the type is
    // tested as well.
    if (req.type() != vlapi::CT_LED) return test::Fail(grpc::INVALID_ARGUMENT, "wrong type");
    *rep->mutable_led_conf() = FullLedConfig();
    return grpc::Status::OK;
  };
  // A word after the name is refused, never ignored; nothing is asked of the server then.
  auto r = Run({"describe", "config", "led", "extra"});
  EXPECT_EQ(r.code, 3);
  // rfind from position 0 matches only at the start of the text, so this is a prefix test that
  // lets more output follow.
  EXPECT_EQ(r.err.rfind("Describe config failed: Requires exactly 1 argument(s)\n", 0), 0u) << r.err;
  EXPECT_EQ(server_.fake().calls("ConfigDescribe"), 0);
  r = Run({"describe", "config", "led"});
  EXPECT_EQ(r.code, 0);
  // The LED text is expected on stderr, after the success line, with nothing on stdout.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, R"(Describe config successfully.
auto_import: false
vendor: Ostrana
product: "on"
enabled_cmd: ""
init_all_led: false
slot_id_offset: 2
use_conf_addr: true
use_conf_pattern: true
led_bdf:
- "0x0000018000"
- "0x0001030100"
led_reg:
  pwr:
    addr: ""
    mask: ""
  attn:
    addr: ""
    mask: ""
led_state:
  pwr:
    "off": "0x00"
    "on": "0x40"
    blink: "0xc0"
  attn:
    "off": "0x03"
    "on": "0x00"
    blink: "0x00"
led_pattern:
  normal:
    pwr: "off"
    attn: "off"
  failure:
    pwr: "off"
    attn: "off"
  rebuild:
    pwr: "off"
    attn: "off"
  locate:
    pwr: "on"
    attn: blink
special_pattern:
  failure:
  - led_type: pwr
    stat: "on"
    ms: 100
  unknown:
  - led_type: attn
    stat: "off"
    ms: 250

)");

  // Without use_conf_addr and use_conf_pattern the states and patterns are empty texts.
  vlapi::LedConfig plain;
  // Calls the conversion directly on a default message, without going through the server.
  const describe::LedConfig c = describe::ConvertLedConf(plain);
  const std::string yaml = describe::LedConfYaml(c);
  EXPECT_NE(yaml.find("led_bdf: []\n"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("  pwr:\n    \"off\": \"\"\n    \"on\": \"\"\n    blink: \"\"\n"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("special_pattern: {}\n"), std::string::npos) << yaml;
  Json j = c;
  // An empty list becomes null in JSON, although the YAML above prints it as []. The empty pattern
  // map is {} in both.
  EXPECT_TRUE(j["LedBdf"].is_null());
  EXPECT_EQ(j["SpecialPattern"], Json::object());
}

TEST_F(DescribeConfigTest, Sed) {
  // No handler is installed yet; the default reply holds no keys, so only the total is printed and
  // the heading for the identifiers is left out.
  auto r = Run({"describe", "config", "sed"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Totally 0 SED keys.\n");
  r = Run({"describe", "conf", "sed", "--format", "json"});
  // Without keys the result is an empty object, with no "guids" member.
  EXPECT_EQ(r.out, "{\n    \"ErrorCode\": 0,\n    \"ErrorMessage\": \"\",\n    \"Result\": {}\n}\n");
  server_.fake().on_ConfigDescribe = [](const auto&, vlapi::ConfigDescribeReply* rep) {
    rep->mutable_sed_reply()->add_guids("nqn.a:1");
    rep->mutable_sed_reply()->add_guids("t10.B");
    return grpc::Status::OK;
  };
  r = Run({"describe", "config", "sed"});
  EXPECT_EQ(r.out, "Totally 2 SED keys.\nDevice GUIDs:\n    nqn.a:1\n    t10.B\n");
  r = Run({"describe", "config", "sed", "--format", "json"});
  EXPECT_NE(r.out.find("\"guids\": [\n            \"nqn.a:1\",\n            \"t10.B\"\n        ]"), std::string::npos)
      << r.out;

  // The count is kept to show that the two refusals below never reach the server.
  const int calls = server_.fake().calls("ConfigDescribe");
  r = Run({"describe", "config", "LED"});
  // An unknown name gives code 5, the code for something that does not exist, while a missing
  // argument gives the syntax code 3.
  EXPECT_EQ(r.code, 5);
  EXPECT_NE(r.err.find("Describe config failed: Unknown config: LED\n"), std::string::npos);
  r = Run({"describe", "config"});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(server_.fake().calls("ConfigDescribe"), calls);
  // NOT_FOUND from the server must also end in code 5, with the server's message passed on
  // unchanged.
  server_.fake().on_ConfigDescribe = [](const auto&, auto*) {
    return test::Fail(grpc::NOT_FOUND, "LED config does not exist");
  };
  r = Run({"describe", "config", "led"});
  EXPECT_EQ(r.code, 5);
  EXPECT_EQ(r.err, "Describe config failed: LED config does not exist\n");
}

TEST_F(DescribeConfigTest, ConsistencyCheck) {
  auto r = Run({"describe", "cc", "ignored"});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err.rfind("Describe consistency check failed: Requires no argument\n", 0), 0u) << r.err;
  r = Run({"describe", "cc"});
  EXPECT_EQ(r.code, 0);
  // In the default reply mode 0 has the name off, the unset policy has no name, and a time of 0
  // prints as blank.
  EXPECT_EQ(r.out,
            "Schedule Mode:      off\nSchedule Base:      \nExcluded DGs:       []\nPolicy:             \n"
            "Next Schedule:      \n");
  r = Run({"describe", "cc", "--format", "json"});
  // Lists that were never filled print as null in JSON, while the text form above shows [].
  EXPECT_NE(r.out.find("\"ExcludedDgs\": null"), std::string::npos);
  EXPECT_NE(r.out.find("\"SubTasks\": null"), std::string::npos);

  server_.fake().on_CCDescribe = [](const auto&, vlapi::CCDescribeReply* rep) {
    rep->set_schedule_mode(vlapi::CCS_DAILY);
    rep->set_schedule_base_epoch(1651752000);
    rep->add_excluded_dgs(1);
    rep->add_excluded_dgs(2);
    rep->set_cc_policy(vlapi::CCP_AUTO_FIX);
    auto* t = rep->mutable_cur_task();
    t->set_running(true);
    t->set_policy(vlapi::CCP_STOP_ON_ERROR);
    // The parameters put the times before the positions, unlike the CCSubTask struct, so check the
    // order when adding a case.
    auto add = [t](uint32_t dg, int64_t start, int64_t end, uint64_t cur, uint64_t endpos, bool aborted) {
      auto* s = t->add_sub_tasks();
      s->set_dg_id(dg);
      s->set_started_epoch(start);
      s->set_end_epoch(end);
      s->set_cur_pos(cur);
      s->set_end_pos(endpos);
      s->set_aborted(aborted);
    };
    // One sub-task for each status. DG0 has both times and is completed. DG1 has only a start and
    // stands at 50 of 200, which is 25.00%. DG2 has no times and is pending. DG3 has the same
    // zeros as DG2 but is aborted, which proves that the flag is tested before the times.
    add(0, 1651752000, 1651752060, 200, 200, false);
    add(1, 1651752060, 0, 50, 200, false);
    add(2, 0, 0, 0, 0, false);
    add(3, 0, 0, 0, 0, true);
    return grpc::Status::OK;
  };
  r = Run({"describe", "consistency_check"});
  // Twenty spaces match the width of the label column, where the lines of the sub-tasks begin.
  const std::string pad(20, ' ');
  EXPECT_EQ(r.out, "Schedule Mode:      daily\nSchedule Base:      2022-05-05 12:00:00 +0000 UTC\n"
                   "Excluded DGs:       [1 2]\nPolicy:             auto_fix\nNext Schedule:      \n"
                   "Current Task:       4 DG(s)\n" +
                       pad + "-DG0: Completed\n" + pad + "\tStart Time: 2022-05-05 12:00:00 +0000 UTC\n" + pad +
                       "\tEnd Time: 2022-05-05 12:01:00 +0000 UTC\n" + pad + "-DG1: Checking (progress: 25.00%)\n" +
                       pad + "\tStart Time: 2022-05-05 12:01:00 +0000 UTC\n" + pad + "\tEnd Time: \n" + pad +
                       "-DG2: Pending\n" + pad + "\tStart Time: \n" + pad + "\tEnd Time: \n" + pad +
                       "-DG3: Aborted\n" + pad + "\tStart Time: \n" + pad + "\tEnd Time: \n");
  r = Run({"describe", "cc", "--format", "json"});
  EXPECT_NE(r.out.find("\"Policy\": \"auto_fix\""), std::string::npos);
  // The policy of the running task stays a number in JSON, next to the word used for the
  // configured policy.
  EXPECT_NE(r.out.find("\"Policy\": 1,"), std::string::npos) << r.out;
  // The values are group 0, position 5, end position 0, start 10, end 0. The check counts as
  // running, and 500 divided by 0 gives +Inf.
  EXPECT_EQ(describe::SubTaskStatus({0, 5, 0, 10, 0, false}), "Checking (progress: +Inf%)");
}

}  // namespace
}  // namespace vorla::ctl
