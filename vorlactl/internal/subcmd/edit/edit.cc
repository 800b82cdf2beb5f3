// edit drive_group, physical_drive and config: arguments tested against the attribute tables in the
// pre-run, then the change sent to the server. SED keys are read without echo or from the user's file and
// go only into the request: never into output, the log or a message.
#include "vorlactl/internal/subcmd/edit/edit.h"

#include <chrono>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "vorlactl/internal/subcmd/groups.h"
#include "vorlactl/internal/vlapi/failed_ids.h"
#include "vorlactl/internal/vlutils/call.h"
#include "vorlactl/internal/vlutils/check.h"
#include "vorlactl/pkg/common/args.h"
#include "vorlactl/pkg/common/ids.h"

namespace vorla::ctl {

namespace edit {

// Builds the edit command tree, whose three children each change one kind of setting on the VORLA
// server. Each child pairs a pre-run with a run through state captured by both closures: the
// pre-run empties that state, tests the arguments and fills it, and the run sends what it finds
// there, so it depends on a pre-run that succeeded. Outcomes are printed where they arise and the
// error is also returned. A drive group or config edit is one request; a physical drive edit is
// one request per PD, with the results gathered into one report.
void to_json(Json& j, const EditPhysicalDriveResult& r) {
  // A list turns from null into an array at its first push_back, so PDs 0 and 1 edited without a
  // failure give [0, 1] and null.
  j = Json{{"SuccessfulPdIds", nullptr}, {"FailedPdIds", nullptr}};
  for (auto id : r.SuccessfulPdIds) j["SuccessfulPdIds"].push_back(id);
  for (const auto& f : r.FailedPdIds) j["FailedPdIds"].push_back(f);
}

Error ReadSedKey(const std::string& file, vlapi::SedConfig* conf) {
  std::ifstream f(file, std::ios::binary);
  if (!f) return Error::Plain(fmt::format("open {}: no such file or unreadable", file));
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return Error::Plain(fmt::format("read {}: I/O error", file));
  std::string text = ss.str();
  std::string lf;
  for (size_t i = 0; i < text.size(); ++i) {
    // Drops a CR only when an LF follows; a lone CR stays in the field it sits in. The bound on i
    // + 1 keeps a CR at the very end from reading past the text.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lf += text[i];
  }
  // Trims spaces only, so a tab stays. For " k1 " the first kept index is 1 and the last 2, which
  // gives length 2; a string of spaces returns early because there is no such index.
  auto trim_blanks = [](const std::string& s) {
    const size_t b = s.find_first_not_of(' ');
    return b == std::string::npos ? std::string() : s.substr(b, s.find_last_not_of(' ') - b + 1);
  };
  // Lines are collected here and not in `conf`, so an error return halfway leaves the caller's
  // message as it was.
  vlapi::SedConfig parsed;
  std::istringstream lines(lf);
  int n = 0;
  for (std::string line; std::getline(lines, line);) {
    // Counted before blank lines are skipped, so the number in an error is the line's real place
    // in the file.
    ++n;
    // Blanks around the fields go; blanks inside a key are part of the key.
    if (trim_blanks(line).empty()) continue;
    // One comma exactly, so a key cannot contain one: "nqn.b,k,x" is refused rather than cut at
    // its first comma.
    if (std::count(line.begin(), line.end(), ',') != 1) {
      return Error::Plain(fmt::format("Invalid format in file {}, line {}", file, n));
    }
    const size_t comma = line.find(',');
    const std::string guid = trim_blanks(line.substr(0, comma));
    const std::string key = trim_blanks(line.substr(comma + 1));
    if (!common::IsValidGUID(guid)) return Error::Plain(fmt::format("Invalid GUID: {}", guid));
    (*(*parsed.mutable_key_map())[guid].mutable_range_key())[0] = key;
  }
  // Adds to what `conf` already holds; for an identifier present in both, the entry just read
  // replaces the old one.
  conf->MergeFrom(parsed);
  return {};
}

namespace {

// Prints the outcome, success included, and hands the same error back so that callers can print
// and return in one statement. A result passed through here must not be reported again, or the
// user sees it twice.
Error Report(Shell& sh, Command& cmd, Error err) {
  OutputCommandResult(sh.output, cmd.Id(), err);
  return err;
}

// The same table feeds the pre-run check, the help text and the completion, so a value added here
// reaches all three.
common::AttrTable DgAttrs() {
  return {{"rebuild_speed", {"low", "normal", "high"}},
          {"locating", {"start", "stop"}},
          {"rescue_mode", {"on"}},
          {"marker", {"forced_online"}}};
}

// "<DG_ID>" is a placeholder. The help text shows it as it is; the pre-run and the completion put
// the existing group ids in its place, so with groups 0 and 1 the hotspare values are none,
// global, 0 and 1.
common::AttrTable PdAttrs() {
  return {{"marker", {"offline", "online", "bad", "good", "forced_online"}},
          {"hotspare", {"none", "global", "<DG_ID>"}},
          {"locating", {"start", "stop"}}};
}

// ---- drive_group

Error DgPreRun(Shell& sh, Command& cmd, vlapi::DriveGroupEditRequest* req) {
  req->Clear();
  // The count comes first because the lines below index the arguments directly.
  if (auto e = common::ExactArgs(cmd.args, 3)) return Report(sh, cmd, SyntaxError("{}", *e));
  int64_t dg = 0;
  if (auto e = common::ParseInt(cmd.args[0], 32, &dg)) {
    return Report(sh, cmd, SyntaxError("Specified DG ID incorrect format: {}", *e));
  }
  if (auto e = common::CheckValidAttr(DgAttrs(), {cmd.args[1], cmd.args[2]})) {
    return Report(sh, cmd, SyntaxError("{}", *e));
  }
  // Fields are set only after all the checks, so a refused command leaves the request empty.
  // Whether the group exists is not tested here; the server's reply decides that.
  req->set_dg_id(static_cast<int32_t>(dg));
  req->set_attr(cmd.args[1]);
  req->set_val(cmd.args[2]);
  return {};
}

// ---- physical_drive

struct PdEdit {
  // Kept in the order given, repeats included: "0-1,1" becomes 0, 1, 1 and so three requests.
  std::vector<uint32_t> pds;
  // For a hotspare list `val` holds the expanded ids joined by commas, otherwise the third
  // argument as typed.
  std::string attr, val;
};

// Fills `edit` for PdRun. The server is asked for its drive groups whatever the attribute is,
// because the table is completed before the value is tested.
Error PdPreRun(Shell& sh, Command& cmd, PdEdit* edit) {
  *edit = PdEdit();
  if (auto e = common::MinArgs(cmd.args, 3)) return Report(sh, cmd, SyntaxError("{}", *e));
  // Only hotspare takes a list; a further value of another attribute is refused, never ignored.
  if (cmd.args[1] != "hotspare") {
    if (auto e = common::ExactArgs(cmd.args, 3)) return Report(sh, cmd, SyntaxError("{}", *e));
  }
  if (auto e = common::ExpandRangeIdList(cmd.args[0], 0, 31, &edit->pds)) {
    return Report(sh, cmd, SyntaxError("Specified PD ID incorrect format: {}", *e));
  }
  common::AttrTable table = PdAttrs();
  const std::vector<std::string> dgs = sh.api.GetExistDGIDs();
  common::ReplaceExistIDs(&table, dgs, {});
  edit->attr = cmd.args[1];
  edit->val = cmd.args[2];
  std::vector<uint32_t> hot;
  // A hotspare value is first tried as a list of ids: "0-1" "2" expands to 0, 1, 2 and is sent as
  // "0,1,2". When the expansion fails, as for "global", control falls through to the plain check
  // below.
  if (edit->attr == "hotspare" &&
      !common::ExpandRangeIdListArgs({cmd.args.begin() + 2, cmd.args.end()}, 0, 3, &hot)) {
    std::string joined;
    for (uint32_t id : hot) {
      // One unknown group refuses the whole command: with groups 0 and 1, the list above fails at
      // 2 and no drive is edited.
      if (auto e = common::CheckValidAttr(table, {edit->attr, std::to_string(id)})) {
        return Report(sh, cmd, SyntaxError("{}", *e));
      }
      joined += (joined.empty() ? "" : ",") + std::to_string(id);
    }
    edit->val = joined;
    return {};
  }
  if (auto e = common::CheckValidAttr(table, {cmd.args[1], cmd.args[2]})) return Report(sh, cmd, SyntaxError("{}", *e));
  return {};
}

// Goes on after a failure, so later drives may be changed although an earlier one was refused. A
// single failure makes the result a partial error, even when no drive succeeded.
Error PdRun(Shell& sh, Command& cmd, const PdEdit& edit) {
  vlapi::VorlaAPI::Stub* api = sh.api.Get();
  if (api == nullptr) return Report(sh, cmd, UnavailableError("failed to connect to the VORLA service"));
  // One deadline for the whole loop.
  const auto deadline = std::chrono::system_clock::now() + kCallDeadline;
  EditPhysicalDriveResult r;
  for (uint32_t id : edit.pds) {
    vlapi::PhysicalDriveEditRequest req;
    req.set_pd_id(static_cast<int32_t>(id));
    req.set_attr(edit.attr);
    req.set_val(edit.val);
    vlapi::PhysicalDriveEditReply reply;
    // A gRPC client context serves one call, hence a new one per drive. The deadline is a fixed
    // point in time, so a slow call leaves less for those after it, and drives reached too late
    // are listed as failed.
    grpc::ClientContext ctx;
    ctx.set_deadline(deadline);
    const Error err = Error::FromStatus(api->PhysicalDriveEdit(&ctx, req, &reply));
    if (err) {
      auto [code, message] = ExtractCodeMessage(err);
      r.FailedPdIds.push_back({id, code, message});
    } else {
      r.SuccessfulPdIds.push_back(id);
    }
  }
  Error err;
  if (!r.FailedPdIds.empty()) err = CommandPartialError("Failed to edit some PDs.");
  // The callback prints successes before failures, not in request order: "0-2" with PD1 refused
  // gives PD0, PD2, PD1.
  OutputCommandResult(sh.output, cmd.Id(), err, r,
                      [](const Output& o, const CommandId& id, const EditPhysicalDriveResult& v) {
                        for (uint32_t i : v.SuccessfulPdIds) PrintCommandResult(o, id, Error(), fmt::format("PD{}", i));
                        for (const auto& f : v.FailedPdIds) {
                          PrintCommandResult(o, id, Error::Coded(f.ErrorCode, f.ErrorMessage), fmt::format("PD{}", f.Id));
                        }
                      });
  return err;
}

// ---- config

Error ConfigPreRun(Shell& sh, Command& cmd, vlapi::ConfigEditRequest* req) {
  req->Clear();
  if (auto e = common::MinArgs(cmd.args, 1)) return Report(sh, cmd, SyntaxError("{}", *e));
  // Tested before the second count, so "led led.yaml" is answered with the unknown name and not
  // with a complaint about its arguments.
  if (cmd.args[0] != "sed") return Report(sh, cmd, NonExistError("Unknown config:  {}", cmd.args[0]));
  if (auto e = common::MinArgs(cmd.args, 2)) return Report(sh, cmd, SyntaxError("{}", *e));
  req->set_type(vlapi::CT_SED);
  vlapi::SedConfig* sed = req->mutable_sed_conf();
  if (cmd.args[1] == "file") {
    if (auto e = common::ExactArgs(cmd.args, 3)) return Report(sh, cmd, SyntaxError("{}", *e));
    // The reader's plain error becomes a syntax error here, with the path appended. The request is
    // cleared because its type is already set.
    if (Error e = ReadSedKey(cmd.args[2], sed)) {
      req->Clear();
      return Report(sh, cmd, SyntaxError("{}: {}", e.message(), cmd.args[2]));
    }
    return {};
  }
  if (auto e = common::ExactArgs(cmd.args, 2)) return Report(sh, cmd, SyntaxError("{}", *e));
  const std::string& guid = cmd.args[1];
  // Checked before the prompt, so the user types no key for an identifier that is refused.
  if (!common::IsValidGUID(guid)) return Report(sh, cmd, GeneralError("Invalid GUID: {}", guid));
  std::optional<std::string> key = sh.prompter->ReadSecret("Enter Key: ");
  if (!key) {
    req->Clear();
    return Report(sh, cmd, SyntaxError("Failed to read key"));
  }
  (*(*sed->mutable_key_map())[guid].mutable_range_key())[0] = *key;
  return {};
}

}  // namespace

std::unique_ptr<Command> NewEditDriveGroupCmd() {
  auto cmd = std::make_unique<Command>("drive_group <DG_ID> <Attribute> <Value>", "Edit drive group setting",
                                       "Edit drive group setting");
  cmd->aliases = {"dg"};
  cmd->example =
      Examples({{"Adjust DG0 rebuild speed to high", "vorlactl edit dg 0 rebuild_speed high"}}) +
      common::GenerateValidAttrStr(DgAttrs());
  // Owned jointly by both closures: what the pre-run writes is what the run sends, and it lives as
  // long as either closure does.
  auto req = std::make_shared<vlapi::DriveGroupEditRequest>();
  cmd->pre_run = [req](Shell& sh, Command& c) { return DgPreRun(sh, c, req.get()); };
  cmd->run = [req](Shell& sh, Command& c) {
    vlapi::DriveGroupEditReply reply;
    return Report(sh, c, Call(sh, &vlapi::VorlaAPI::Stub::DriveGroupEdit, *req, &reply));
  };
  cmd->complete = [](Shell& sh, Command&, const std::vector<std::string>& args, const std::string& typed) {
    // The first argument completes to group ids from the server. After that the id is dropped,
    // since the attribute table starts at the attribute's name.
    if (args.empty()) return common::Completion{common::GetAllMatchedPrefix(sh.api.GetExistDGIDs(), typed)};
    return common::CompleteValidAttr(DgAttrs(), {args.begin() + 1, args.end()}, typed);
  };
  return cmd;
}

std::unique_ptr<Command> NewEditPhysicalDriveCmd() {
  auto cmd = std::make_unique<Command>("physical_drive <PD_ID> <Attribute> <Value>", "Edit physical drive setting",
                                       "Edit physical drive setting");
  cmd->aliases = {"pd"};
  cmd->example = Examples({{"Manually mark PD0 state to offline", "vorlactl edit pd 0 marker offline"},
                           {"Manually mark PD0 a bad drive", "vorlactl edit pd 0 marker bad"},
                           {"Take PD0 back into its failed group as holding the group's data (members lost "
                            "together)",
                            "vorlactl edit pd 0 marker forced_online"},
                           {"Set PD0 as a global hostspare", "vorlactl edit pd 0 hotspare global"},
                           {"Set PD0 as the hotspare for DG0, DG1 and DG2", "vorlactl edit pd 0 hotspare 0-1 2"},
                           {"Start locating PD0", "vorlactl edit pd 0 locating start"}}) +
                 common::GenerateValidAttrStr(PdAttrs());
  auto edit = std::make_shared<PdEdit>();
  cmd->pre_run = [edit](Shell& sh, Command& c) { return PdPreRun(sh, c, edit.get()); };
  cmd->run = [edit](Shell& sh, Command& c) { return PdRun(sh, c, *edit); };
  cmd->complete = [](Shell& sh, Command&, const std::vector<std::string>& args, const std::string& typed) {
    if (args.empty()) return common::Completion{common::GetAllMatchedPrefix(sh.api.GetExistPDIDs(), typed)};
    // Completed in the same way as in the pre-run, so the ids offered for hotspare are those the
    // check would accept.
    common::AttrTable table = PdAttrs();
    common::ReplaceExistIDs(&table, sh.api.GetExistDGIDs(), {});
    return common::CompleteValidAttr(table, {args.begin() + 1, args.end()}, typed);
  };
  return cmd;
}

std::unique_ptr<Command> NewEditConfigCmd() {
  auto cmd = std::make_unique<Command>("config <config_name> <value>", "Edit a global config", "Edit a global config");
  cmd->aliases = {"conf"};
  cmd->example = Examples({{"Add single SED key for <NQN/WWID>", "vorlactl edit config sed <NQN/WWID>"},
                           {"Import batched SED NQN/WWID,KEY from file", "vorlactl edit config sed file <filename>"}}) +
                 "\n    file content format:\n    <NQN1/WWID1>, <KEY1>\n    <NQN1/WWID1>, <KEY2>\n    ...\n"
                 "    <NQNn/WWIDn>, <KEYn>";
  auto req = std::make_shared<vlapi::ConfigEditRequest>();
  cmd->pre_run = [req](Shell& sh, Command& c) { return ConfigPreRun(sh, c, req.get()); };
  cmd->run = [req](Shell& sh, Command& c) {
    vlapi::ConfigEditReply reply;
    Error err = Call(sh, &vlapi::VorlaAPI::Stub::ConfigEdit, *req, &reply);
    // The request lives on in the closures after the call, so it is emptied whether the call
    // succeeded or not, and the keys do not stay in it.
    req->Clear();
    return Report(sh, c, err);
  };
  return cmd;
}

}  // namespace edit

// Each call builds a new tree whose children make their own request state, so two trees do not
// affect each other.
std::unique_ptr<Command> NewEditCmd() {
  auto cmd = std::make_unique<Command>("edit", "Edit a VORLA component settings", "Edit a VORLA component setting.");
  cmd->aliases = {"e"};
  cmd->example = Examples(
      {{"Adjust DG0 rebuild speed to high (value options: [low|normal|high])", "vorlactl edit dg 0 rebuild_speed high"},
       {"Manually mark PD0 state to offline", "vorlactl edit pd 0 marker offline"},
       {"Manually mark PD0 a bad drive", "vorlactl edit pd 0 marker bad"},
       {"Set PD0 as a global hostspare", "vorlactl edit pd 0 hotspare global"},
       {"Set PD0 as the hotspare for DG0 and DG1", "vorlactl edit pd 0 hotspare 0,1"},
       {"Import LED config", "vorlactl edit config led led.yaml"}});
  cmd->persistent_pre_run = CommonCheck;
  cmd->Add(edit::NewEditDriveGroupCmd());
  cmd->Add(edit::NewEditPhysicalDriveCmd());
  cmd->Add(edit::NewEditConfigCmd());
  return cmd;
}

}  // namespace vorla::ctl
