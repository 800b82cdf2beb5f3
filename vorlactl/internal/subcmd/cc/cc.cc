// replace physical_drive, and the consistency-check commands of the set, start and stop groups: each checks
// its arguments and sends one request.
#include "vorlactl/internal/subcmd/cc/cc.h"

#include <ctime>

#include <fmt/format.h>

#include "vorlactl/internal/subcmd/groups.h"
#include "vorlactl/internal/vlutils/call.h"
#include "vorlactl/internal/vlutils/check.h"
#include "vorlactl/pkg/common/args.h"
#include "vorlactl/pkg/common/ids.h"

namespace vorla::ctl {

namespace cc {

namespace {

// Builds the replace, set, start and stop command groups and turns their words into one server
// request per run. A command checks its arguments in pre_run and sends in run; replace and start
// carry the filled request between the two in a shared object, set does its detailed parsing in
// run, and stop has nothing to carry. Failed checks and finished calls both go through Report,
// which prints the outcome under the command's id and hands the same error back as the result. A
// pre_run that succeeds prints nothing, so a run yields one status line.
Error Report(Shell& sh, Command& cmd, Error err) {
  OutputCommandResult(sh.output, cmd.Id(), err);
  return err;
}

// The order is visible to users: the error for a bad prefix lists the accepted ones in this
// sequence.
const std::vector<std::string> kReplacePrefixes = {"/dev/nvme", "/dev/sd", "vorla.blk:", "t10.",
                                                   "naa.",      "nqn.",    "uuid.",      "eui."};

// Used both to parse the mode word and to list the modes in the help text, so a new entry appears
// in both. ParseScheduledMode treats an entry other than off and continuously as timed, needing a
// date and an hour.
const std::vector<std::pair<std::string, vlapi::CCScheduleMode>> kModes = {
    {"off", vlapi::CCS_OFF},     {"continuously", vlapi::CCS_CONTINUOUSLY}, {"hourly", vlapi::CCS_HOURLY},
    {"daily", vlapi::CCS_DAILY}, {"weekly", vlapi::CCS_WEEKLY},             {"monthly", vlapi::CCS_MONTHLY}};

// Matches the exact lower-case word. An empty result leaves the error text to the caller; "none"
// is not a policy word, although the start command sends CCP_NONE when its flag is absent.
std::optional<vlapi::CCPolicy> PolicyWord(const std::string& w) {
  if (w == "stop_on_error") return vlapi::CCP_STOP_ON_ERROR;
  if (w == "auto_fix") return vlapi::CCP_AUTO_FIX;
  return std::nullopt;
}

// Starts with a blank line because the list is appended directly to the examples text.
std::string WordList(const std::string& title, const std::vector<std::string>& words) {
  std::string s = "\n\n" + title;
  for (const auto& w : words) s += "\n\t- " + w;
  return s;
}

}  // namespace

// Works from left to right and stops at the first problem, so "yearly" without a date is reported
// as an unknown mode and not as a wrong count. The mode is stored before the date is checked;
// after an error the request may be half filled and must not be sent.
Error ParseScheduledMode(const std::vector<std::string>& args, vlapi::CCSetScheduleModeRequest* req) {
  req->Clear();
  // args[0] is not examined here. A missing mode word ends in the unknown-mode error instead of a
  // read past the end of the list.
  const std::string word = args.size() > 1 ? args[1] : "";
  auto it = std::find_if(kModes.begin(), kModes.end(), [&](const auto& m) { return m.first == word; });
  if (it == kModes.end()) return SyntaxError("Unknown schedule_mode value: {}", word);
  req->set_mode(it->second);
  // The untimed modes take no start time, so a date given after "off" is refused rather than
  // ignored.
  if (it->second == vlapi::CCS_OFF || it->second == vlapi::CCS_CONTINUOUSLY) {
    if (args.size() != 2) return SyntaxError("Need exactly 2 arguments");
    req->set_base_epoch(0);
    return {};
  }
  if (args.size() != 4) return SyntaxError("Need exactly 4 arguments");
  const std::string& date = args[2];
  std::vector<std::string> parts;
  // Splits at each slash and keeps empty pieces: "2022/05/01/" gives four parts and fails the
  // count below, as does "2022/05" with two.
  for (size_t pos = 0;;) {
    const size_t slash = date.find('/', pos);
    parts.push_back(date.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos));
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  if (parts.size() != 3) return SyntaxError("Failed to parse date: {}", date);
  // text refers to strings in parts and args, which both outlive the table. The entry order fixes
  // the meaning of v: year, month, day, hour.
  struct Field {
    const std::string& text;
    const char* name;
    int64_t min, max;
  };
  int64_t v[4] = {};
  // Only the outer limits are tested here. 2023/02/29 passes as day 29 and is caught after mktime,
  // which knows the length of the month.
  const Field fields[] = {{parts[0], "year", INT32_MIN, INT32_MAX},
                          {parts[1], "month", 1, 12},
                          {parts[2], "day", 1, 31},
                          {args[3], "hour", 0, 23}};
  for (int i = 0; i < 4; ++i) {
    // Text that is no number and a number out of range give the same message, with the field's
    // name and the text as typed.
    if (common::ParseInt(fields[i].text, 32, &v[i]) || v[i] < fields[i].min || v[i] > fields[i].max) {
      return SyntaxError("Invalid {}: {}", fields[i].name, fields[i].text);
    }
  }
  std::tm tm{};
  // The subtraction is done in 64 bits. For a year near INT32_MIN only the cast can wrap, and the
  // comparison after mktime, again in 64 bits, then finds a different year.
  tm.tm_year = static_cast<int>(v[0] - 1900);
  tm.tm_mon = static_cast<int>(v[1] - 1);
  tm.tm_mday = static_cast<int>(v[2]);
  tm.tm_hour = static_cast<int>(v[3]);
  // A negative value lets mktime work out whether daylight saving applies on that date; 0 would
  // shift summer hours in zones that use it.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  // mktime moves impossible dates forward instead of failing: 2023/02/29 comes back as March 1, so
  // the day 1 no longer equals 29. Comparing all three date fields detects any such move.
  if (t == static_cast<std::time_t>(-1) || tm.tm_mday != v[2] || tm.tm_mon != v[1] - 1 ||
      tm.tm_year != v[0] - 1900) {
    return SyntaxError("Invalid date: {}", date);
  }
  req->set_base_epoch(static_cast<uint64_t>(t));
  return {};
}

// Both callbacks hold the same request through a shared_ptr, so it lives as long as they do and
// brings the checked values from pre_run to run.
std::unique_ptr<Command> NewReplacePhysicalDriveCmd() {
  auto cmd = std::make_unique<Command>("physical_drive <OLD_PD_ID> <NEW_DEV_[NQN|WWID|PATH]>", "Replace a physical drive",
                                       "Replace a physical drive");
  cmd->aliases = {"pd"};
  cmd->example = Examples({{"Replace PD0 with /dev/nvme1", "vorlactl replace physical_drive 0 /dev/nvme1"}});
  auto req = std::make_shared<vlapi::PhysicalDriveReplaceRequest>();
  cmd->pre_run = [req](Shell& sh, Command& c) {
    // The request outlives a single run, so values left from an earlier one are dropped first.
    req->Clear();
    if (auto e = common::ExactArgs(c.args, 2)) return Report(sh, c, SyntaxError("{}", *e));
    int64_t old_pd = 0;
    // Parsing with a limit of 32 bits makes the later cast to int32_t lossless. Negative ids pass
    // here and are left to the server to judge.
    if (auto e = common::ParseInt(c.args[0], 32, &old_pd)) {
      return Report(sh, c, SyntaxError("Specified incorrect PD ID format: {}", *e));
    }
    // Only the beginning of the device name is tested; whether such a device exists is for the
    // server to decide.
    if (auto e = common::CheckValidPrefix(kReplacePrefixes, {c.args[1]})) return Report(sh, c, SyntaxError("{}", *e));
    req->set_old_pd(static_cast<int32_t>(old_pd));
    req->set_new_dev_id(c.args[1]);
    return Error();
  };
  cmd->run = [req](Shell& sh, Command& c) {
    vlapi::PhysicalDriveReplaceReply reply;
    return Report(sh, c, Call(sh, &vlapi::VorlaAPI::Stub::PhysicalDriveReplace, *req, &reply));
  };
  return cmd;
}

// What the later arguments mean depends on the first word, so pre_run checks only the minimum
// count and run does the rest in one branch per word. Each branch must return, since falling
// through reaches the unknown-config error.
std::unique_ptr<Command> NewSetConsistencyCheckCmd() {
  auto cmd = std::make_unique<Command>("consistency_check <schedule_mode|policy|excluded_dgs>",
                                       "Set consistency check config value", "Set consistency check config value");
  cmd->aliases = {"cc"};
  std::vector<std::string> modes;
  for (const auto& m : kModes) modes.push_back(m.first);
  cmd->example =
      Examples({{"Set the schedule_mode of consistency check to daily starting from yyyy/mm/dd hh",
                 "vorlactl set consistency_check schedule_mode daily 2022/05/01 13"},
                {"Set the policy of consistency check to stop_on_error",
                 "vorlactl set consistency_check policy stop_on_error"},
                {"Excluded DG0, DG1 from consistency check", "vorlactl set consistency_check excluded_dgs 0 1"}}) +
      WordList("Schedule Modes:", modes) + WordList("Policies:", {"stop_on_error", "auto_fix"});
  cmd->pre_run = [](Shell& sh, Command& c) {
    if (auto e = common::MinArgs(c.args, 2)) return Report(sh, c, SyntaxError("{}", *e));
    return Error();
  };
  cmd->run = [](Shell& sh, Command& c) {
    const std::string& what = c.args[0];
    vlapi::Void reply;
    if (what == "schedule_mode") {
      vlapi::CCSetScheduleModeRequest req;
      // The request is local to this branch, so a half-filled one is dropped with the error.
      if (Error e = ParseScheduledMode(c.args, &req)) return Report(sh, c, e);
      return Report(sh, c, Call(sh, &vlapi::VorlaAPI::Stub::CCSetScheduleMode, req, &reply));
    }
    if (what == "policy") {
      // pre_run has already ensured the second word; this refuses a third.
      if (c.args.size() != 2) return Report(sh, c, SyntaxError("Need exactly 2 arguments"));
      auto p = PolicyWord(c.args[1]);
      if (!p) return Report(sh, c, SyntaxError("Unknown consistency check policy: {}", c.args[1]));
      vlapi::CCSetPolicyRequest req;
      req.set_policy(*p);
      return Report(sh, c, Call(sh, &vlapi::VorlaAPI::Stub::CCSetPolicy, req, &reply));
    }
    if (what == "excluded_dgs") {
      vlapi::CCSetExcludedDGsRequest req;
      // "none" counts only when it stands alone and then sends an empty id list. Combined with
      // other words it goes to the id parser like any other text.
      if (!(c.args.size() == 2 && c.args[1] == "none")) {
        std::vector<uint32_t> ids;
        // Ids run from 0 to 3. Repeats collapse and ranges expand: "1 1 2" sends 1 and 2, "0-1,3"
        // sends 0, 1 and 3.
        if (auto e = common::ExpandRangeIdListArgs({c.args.begin() + 1, c.args.end()}, 0, 3, &ids)) {
          // A plain error, not a syntax error, so a bad id here exits with code 2 and without the
          // usage text. The start command wraps the same failure as a syntax error with code 3.
          return Report(sh, c, Error::Plain(*e));
        }
        for (uint32_t id : ids) req.add_dg_ids(id);
      }
      return Report(sh, c, Call(sh, &vlapi::VorlaAPI::Stub::CCSetExcludedDGs, req, &reply));
    }
    return Report(sh, c, SyntaxError("Unknown consistency check config: {}", what));
  };
  cmd->complete = [](Shell&, Command&, const std::vector<std::string>& args, const std::string& typed) {
    // args holds the words already completed, so suggestions are made for the first word only.
    if (!args.empty()) return common::Completion{};
    return common::Completion{common::GetAllMatchedPrefix({"schedule_mode", "policy", "excluded_dgs"}, typed)};
  };
  return cmd;
}

// The request is shared between pre_run and run as in the replace command. The policy and all ids
// are settled in pre_run, so run only sends.
std::unique_ptr<Command> NewStartConsistencyCheckCmd() {
  auto cmd = std::make_unique<Command>("consistency_check manual_task", "Start consistency check manually",
                                       "Start consistency check manually");
  cmd->aliases = {"cc"};
  cmd->example = Examples({{"Start CC on DGs 2,3 with policy auto_fix",
                            "vorlactl start consistency_check manual_task -p auto_fix 2 3"}}) +
                 WordList("Policies:", {"stop_on_error", "auto_fix"});
  cmd->AddString("policy", "p", "", "Specify CC policy");
  auto req = std::make_shared<vlapi::CCStartManualTaskRequest>();
  cmd->pre_run = [req](Shell& sh, Command& c) {
    req->Clear();
    if (auto e = common::MinArgs(c.args, 1)) return Report(sh, c, SyntaxError("{}", *e));
    if (c.args[0] != "manual_task") return Report(sh, c, SyntaxError("only manual_task supported"));
    std::vector<uint32_t> ids;
    // The minimum count checked above makes begin() + 1 valid. With no ids after "manual_task" the
    // list is empty and the request is sent without any.
    if (auto e = common::ExpandRangeIdListArgs({c.args.begin() + 1, c.args.end()}, 0, 3, &ids)) {
      return Report(sh, c, SyntaxError("Invalid DG IDs: {}", *e));
    }
    for (uint32_t id : ids) req->add_dg_ids(id);
    const std::string policy = c.GetString("policy");
    // Leaving out -p sends CCP_NONE, but typing "-p none" is refused, because PolicyWord does not
    // know that word.
    if (!policy.empty()) {
      auto p = PolicyWord(policy);
      if (!p) return Report(sh, c, SyntaxError("Unknown consistency check policy: {}", policy));
      req->set_policy(*p);
    } else {
      req->set_policy(vlapi::CCP_NONE);
    }
    return Error();
  };
  cmd->run = [req](Shell& sh, Command& c) {
    vlapi::Void reply;
    return Report(sh, c, Call(sh, &vlapi::VorlaAPI::Stub::CCStartManualTask, *req, &reply));
  };
  cmd->complete = [](Shell&, Command&, const std::vector<std::string>& args, const std::string& typed) {
    if (!args.empty()) return common::Completion{};
    return common::Completion{common::GetAllMatchedPrefix({"manual_task"}, typed)};
  };
  return cmd;
}

// Needs no shared request, since the message sent is empty; the word "current_task" is required
// but not transmitted.
std::unique_ptr<Command> NewStopConsistencyCheckCmd() {
  auto cmd = std::make_unique<Command>("consistency_check current_task", "Stop current consistency check task",
                                       "Stop current consistency check task");
  cmd->aliases = {"cc"};
  cmd->example = Examples({{"Stop current CC task", "vorlactl stop consistency_check current_task"}});
  cmd->pre_run = [](Shell& sh, Command& c) {
    // Comes first so that args[0] can be read on the next line.
    if (auto e = common::ExactArgs(c.args, 1)) return Report(sh, c, SyntaxError("{}", *e));
    if (c.args[0] != "current_task") return Report(sh, c, SyntaxError("only current_task supported"));
    return Error();
  };
  cmd->run = [](Shell& sh, Command& c) {
    vlapi::Void req, reply;
    return Report(sh, c, Call(sh, &vlapi::VorlaAPI::Stub::CCStopCurrentTask, req, &reply));
  };
  cmd->complete = [](Shell&, Command&, const std::vector<std::string>& args, const std::string& typed) {
    if (!args.empty()) return common::Completion{};
    return common::Completion{common::GetAllMatchedPrefix({"current_task"}, typed)};
  };
  return cmd;
}

}  // namespace cc

std::unique_ptr<Command> NewReplaceCmd() {
  auto cmd = std::make_unique<Command>("replace", "Replace a RAID component", "Replace RAID component.");
  cmd->aliases = {"rep"};
  cmd->example = Examples({{"Replace a physical drive.",
                            "vorlactl replace physical_drive <OLD_PD_ID> <NEW_DEV_[NQN|WWID|PATH]>"}});
  // The check sits on the group; the subcommand sets no persistent_pre_run of its own. The other
  // three groups do the same.
  cmd->persistent_pre_run = CommonCheck;
  cmd->Add(cc::NewReplacePhysicalDriveCmd());
  return cmd;
}

std::unique_ptr<Command> NewSetCmd() {
  auto cmd = std::make_unique<Command>("set", "Set the config value of a component",
                                       "Set the config value of a component.");
  cmd->example = Examples({{"Set the schedule_mode of consistency check to daily starting from 2022/05/05 12:00",
                            "vorlactl set consistency_check schedule_mode daily 2022/05/05 12"}});
  cmd->persistent_pre_run = CommonCheck;
  // The settings are words handled inside this one subcommand, not subcommands of their own.
  cmd->Add(cc::NewSetConsistencyCheckCmd());
  return cmd;
}

std::unique_ptr<Command> NewStartCmd() {
  auto cmd = std::make_unique<Command>("start", "Start a task of a component", "Start a task of a component.");
  cmd->example = Examples({{"Start a manual consistency check", "vorlactl start consistency_check manual_task"}});
  cmd->persistent_pre_run = CommonCheck;
  // Ownership of the subcommand passes on with the unique_ptr, so nothing here keeps a pointer to
  // it.
  cmd->Add(cc::NewStartConsistencyCheckCmd());
  return cmd;
}

// Has no run of its own; the work is in the subcommand added below.
std::unique_ptr<Command> NewStopCmd() {
  auto cmd = std::make_unique<Command>("stop", "Stop the current task of a component",
                                       "Stop the current task of a component.");
  cmd->example = Examples({{"Stop the current consistency check task", "vorlactl stop consistency_check current_task"}});
  cmd->persistent_pre_run = CommonCheck;
  cmd->Add(cc::NewStopConsistencyCheckCmd());
  return cmd;
}

}  // namespace vorla::ctl
