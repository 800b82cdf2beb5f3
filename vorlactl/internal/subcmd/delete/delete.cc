// delete drive_group, virtual_drive, physical_drive, config and event: arguments checked in the pre-run,
// one request (or the md configuration for an imported group), each id reported.
#include <ctime>

#include <fmt/format.h>

#include "vorlactl/internal/mdutil/mdutil.h"
#include "vorlactl/internal/subcmd/groups.h"
#include "vorlactl/internal/vlapi/failed_ids.h"
#include "vorlactl/internal/vlutils/call.h"
#include "vorlactl/internal/vlutils/check.h"
#include "vorlactl/pkg/common/ids.h"

namespace vorla::ctl {

namespace del {

// Builds the delete command and its subcommands, each as a pre_run and run pair that shares its
// parsed arguments through a shared_ptr captured by both. The pre_run fills that state or reports
// an error, and run turns it into a request, so run depends on pre_run having gone first. For
// drive groups, virtual drives and physical drives, run collects the failed ids, derives the
// successful ones by removing those from the requested list, and prints both as text lines or
// JSON. Config and event deletions report a single error or success.
struct DeleteDriveGroupResult {
  std::vector<uint32_t> SuccessfulDgIds;
  std::vector<FailedIdStatus> FailedDgIds;
};
struct PhysicalDriveDeleteResult {
  std::vector<uint32_t> SuccessfulPdIds;
  std::vector<FailedIdStatus> FailedPdIds;
};
// DgId is kept beside the id lists because a virtual drive id means something only within its
// group; the text lines print both, as in DG0/VD3.
struct DeleteVirtualDriveResult {
  uint32_t DgId = 0;
  std::vector<uint32_t> SuccessfulVdIds;
  std::vector<FailedIdStatus> FailedVdIds;
};

// Found by the JSON library through argument-dependent lookup, so it has to stay in the same
// namespace as the struct and outside the unnamed one below. Both lists start as Json::array() so
// that an empty list is written as [] and not as null.
void to_json(Json& j, const DeleteDriveGroupResult& r) {
  j = Json{{"SuccessfulDgIds", Json::array()}, {"FailedDgIds", Json::array()}};
  for (auto id : r.SuccessfulDgIds) j["SuccessfulDgIds"].push_back(id);
  for (const auto& f : r.FailedDgIds) j["FailedDgIds"].push_back(f);
}
void to_json(Json& j, const PhysicalDriveDeleteResult& r) {
  j = Json{{"SuccessfulPdIds", Json::array()}, {"FailedPdIds", Json::array()}};
  for (auto id : r.SuccessfulPdIds) j["SuccessfulPdIds"].push_back(id);
  for (const auto& f : r.FailedPdIds) j["FailedPdIds"].push_back(f);
}
void to_json(Json& j, const DeleteVirtualDriveResult& r) {
  j = Json{{"DgId", r.DgId}, {"SuccessfulVdIds", Json::array()}, {"FailedVdIds", Json::array()}};
  for (auto id : r.SuccessfulVdIds) j["SuccessfulVdIds"].push_back(id);
  for (const auto& f : r.FailedVdIds) j["FailedVdIds"].push_back(f);
}

namespace {

// Prints the outcome and hands the same error back, which lets callers report and return in one
// statement. An empty Error is valid too: config and event use this for their success message as
// well.
Error Report(Shell& sh, Command& cmd, Error err) {
  OutputCommandResult(sh.output, cmd.Id(), err);
  return err;
}

// Works on any reply list whose elements offer id(), code() and error_message(), so the three
// delete replies share it despite their different message types.
template <typename Failed>
std::vector<FailedIdStatus> FailedList(const Failed& failed) {
  std::vector<FailedIdStatus> out;
  for (const auto& f : failed) out.push_back({f.id(), f.code(), f.error_message()});
  return out;
}

// One line per successful id, then one per failed id with its code and message.
void PrintIdLines(const Output& o, const CommandId& id, const std::vector<uint32_t>& ok,
                  const std::vector<FailedIdStatus>& failed, const std::function<std::string(uint32_t)>& name) {
  // An empty Error makes the line read as a success.
  for (uint32_t i : ok) PrintCommandResult(o, id, Error(), name(i));
  for (const auto& f : failed) PrintCommandResult(o, id, Error::Coded(f.ErrorCode, f.ErrorMessage), name(f.Id));
}

// ---- drive_group

Error DgRun(Shell& sh, Command& cmd, const std::vector<uint32_t>& ids) {
  // Ids 0 to 3 belong to the server and travel in one request; higher ids are imported groups,
  // which are deleted one by one through mdutil. For 0, 1 and 4 the server receives 0 and 1, and
  // mdutil gets 4.
  std::vector<uint32_t> native, imported;
  for (uint32_t id : ids) (id <= 3 ? native : imported).push_back(id);
  DeleteDriveGroupResult r;
  // Skipped when only imported groups were named, so that no empty request is sent.
  if (!native.empty()) {
    vlapi::DriveGroupDeleteRequest req;
    for (uint32_t id : native) req.add_dg_ids(id);
    vlapi::DriveGroupDeleteReply reply;
    // A failed call ends the command before any imported group is touched. Failures of single
    // groups come back inside the reply instead and do not stop the work.
    if (Error err = Call(sh, &vlapi::VorlaAPI::Stub::DriveGroupDelete, req, &reply)) return Report(sh, cmd, err);
    r.FailedDgIds = FailedList(reply.failed_dgs());
  }
  for (uint32_t id : imported) {
    // A failure is recorded in the same list as the server's and the loop goes on, so one bad
    // group does not hold back the rest.
    if (Error err = mdutil::DeleteDG(id)) r.FailedDgIds.push_back({id, err.code(), err.message()});
  }
  // Must come after both deletion steps, since whatever is not in the failed list by now is
  // reported as deleted.
  r.SuccessfulDgIds = FilterFailedIds(ids, r.FailedDgIds);
  Error err;
  // The partial error is used whenever at least one id failed, even if none succeeded.
  if (!r.FailedDgIds.empty()) err = CommandPartialError("Failed to delete some DGs.");
  OutputCommandResult(sh.output, cmd.Id(), err, r, [](const Output& o, const CommandId& id, const DeleteDriveGroupResult& v) {
    PrintIdLines(o, id, v.SuccessfulDgIds, v.FailedDgIds, [](uint32_t i) { return fmt::format("DG{}", i); });
  });
  return err;
}

// ---- virtual_drive

struct VdOptions {
  uint32_t dg_id = 0;
  std::vector<uint32_t> vds;
};

// Checks the arguments and fills opt, which is reset first because the command object keeps it
// between runs. The first argument is the group and the rest are drive ids or ranges: 0 0-2 5
// gives group 0 and, after the sort, drives 5, 2, 1, 0.
Error VdPreRun(Shell& sh, Command& cmd, VdOptions* opt) {
  *opt = VdOptions();
  if (auto e = common::MinArgs(cmd.args, 2)) return Report(sh, cmd, SyntaxError("{}", *e));
  int64_t dg = 0;
  if (auto e = common::ParseInt(cmd.args[0], 4, &dg)) {
    return Report(sh, cmd, SyntaxError("Specified DG ID incorrect format: {}", *e));
  }
  // Groups from 4 up are imported, and their virtual drives cannot be removed singly. This is a
  // general error and not a syntax error, because the argument itself is well formed.
  if (dg >= 4) return Report(sh, cmd, GeneralError("Cannot delete imported VD(s). Please delete the DG directly."));
  opt->dg_id = static_cast<uint32_t>(static_cast<int32_t>(dg));
  // The count check above guarantees at least one element after the group id.
  const std::vector<std::string> rest(cmd.args.begin() + 1, cmd.args.end());
  if (auto e = common::ParseRangedStr2Uint32(rest, &opt->vds)) {
    return Report(sh, cmd, SyntaxError("Specified VD ID in incorrect format: {}", *e));
  }
  // The highest virtual drive first: the server deletes a group's virtual drives last first.
  std::sort(opt->vds.rbegin(), opt->vds.rend());
  return {};
}

// Sends the ids in the order VdPreRun left them, highest first; sorting them again here would
// break what the server expects.
Error VdRun(Shell& sh, Command& cmd, const VdOptions& opt) {
  vlapi::VirtualDriveDeleteRequest req;
  req.set_dg_id(opt.dg_id);
  for (uint32_t id : opt.vds) req.add_vd_ids(id);
  req.set_force(cmd.GetBool("force"));
  vlapi::VirtualDriveDeleteReply reply;
  // Only a failure of the call as a whole leaves here. Refusals of single drives arrive in
  // failed_vds and are handled below.
  if (Error err = Call(sh, &vlapi::VorlaAPI::Stub::VirtualDriveDelete, req, &reply)) return Report(sh, cmd, err);
  DeleteVirtualDriveResult r;
  r.DgId = opt.dg_id;
  r.FailedVdIds = FailedList(reply.failed_vds());
  r.SuccessfulVdIds = FilterFailedIds(opt.vds, r.FailedVdIds);
  Error err;
  if (!r.FailedVdIds.empty()) err = CommandPartialError("Failed to delete some VDs.");
  OutputCommandResult(sh.output, cmd.Id(), err, r,
                      [](const Output& o, const CommandId& id, const DeleteVirtualDriveResult& v) {
                        // Capturing v by reference is fine because PrintIdLines calls the naming
                        // function only while it runs and does not keep it.
                        PrintIdLines(o, id, v.SuccessfulVdIds, v.FailedVdIds,
                                     [&v](uint32_t i) { return fmt::format("DG{}/VD{}", v.DgId, i); });
                      });
  return err;
}

// ---- physical_drive

Error PdPreRun(Shell& sh, Command& cmd, std::vector<uint32_t>* ids) {
  ids->clear();
  if (auto e = common::MinArgs(cmd.args, 1)) return Report(sh, cmd, SyntaxError("{}", *e));
  // The upper bound reaches past the server's own ids, 0 to 31, so that an imported id gets
  // through parsing and meets the more helpful message below instead of a range error.
  if (auto e = common::ExpandRangeIdListArgs(cmd.args, 0, 33, ids)) {
    return Report(sh, cmd, SyntaxError("Specified PD ID in incorrect format: {}", *e));
  }
  std::string imported;
  for (uint32_t id : *ids) {
    // Builds a comma-separated list with no leading comma; 32 and 33 become "32,33".
    if (id >= 32) imported += (imported.empty() ? "" : ",") + std::to_string(id);
  }
  // One imported id refuses the whole command, including any ordinary drives named beside it, so
  // nothing is deleted in part.
  if (!imported.empty()) {
    return Report(sh, cmd,
                  GeneralError("Cannot delete imported bootable PD: {}, please delete the DG directly.", imported));
  }
  return {};
}

Error PdRun(Shell& sh, Command& cmd, const std::vector<uint32_t>& ids) {
  vlapi::PhysicalDriveDeleteRequest req;
  for (uint32_t id : ids) req.add_pd_ids(id);
  req.set_replace(false);
  vlapi::PhysicalDriveDeleteReply reply;
  if (Error err = Call(sh, &vlapi::VorlaAPI::Stub::PhysicalDriveDelete, req, &reply)) return Report(sh, cmd, err);
  PhysicalDriveDeleteResult r;
  r.FailedPdIds = FailedList(reply.failed_pds());
  // Relies on the failed list being filled in the line before; with the two swapped, every id
  // would count as deleted.
  r.SuccessfulPdIds = FilterFailedIds(ids, r.FailedPdIds);
  Error err;
  if (!r.FailedPdIds.empty()) err = CommandPartialError("Failed to delete some PDs.");
  OutputCommandResult(sh.output, cmd.Id(), err, r, [](const Output& o, const CommandId& id, const PhysicalDriveDeleteResult& v) {
    PrintIdLines(o, id, v.SuccessfulPdIds, v.FailedPdIds, [](uint32_t i) { return fmt::format("PD{}", i); });
  });
  return err;
}

// ---- config

Error ConfigPreRun(Shell& sh, Command& cmd, vlapi::ConfigDeleteRequest* req) {
  req->Clear();
  if (auto e = common::MinArgs(cmd.args, 1)) return Report(sh, cmd, SyntaxError("{}", *e));
  const std::string& name = cmd.args[0];
  if (name == "led") {
    if (auto e = common::ExactArgs(cmd.args, 1)) return Report(sh, cmd, SyntaxError("{}", *e));
    req->set_type(vlapi::CT_LED);
    return {};
  }
  if (name != "sed") return Report(sh, cmd, SyntaxError("Config not found: {}", name));
  // Has to precede the reads of args[1] below, as MinArgs vouches for one argument only.
  if (auto e = common::ExactArgs(cmd.args, 2)) return Report(sh, cmd, SyntaxError("{}", *e));
  req->set_type(vlapi::CT_SED);
  auto* sed = req->mutable_sed_req();
  // Tested before the GUID check, which would otherwise have to judge the word all.
  if (cmd.args[1] == "all") {
    // Deleting every key needs a typed confirmation. When no line can be read the answer becomes
    // empty, which does not match, so the deletion is refused.
    std::string answer =
        sh.prompter->ReadLine("Do you really want to delete all SED key?\nRepeat IMEANTODELETEALL to continue: ")
            .value_or("");
    // Strips only carriage returns and newlines from both ends; a space before or after the phrase
    // still makes it fail.
    const size_t b = answer.find_first_not_of("\r\n");
    // The npos case is handled apart because substr would throw on that position. For the phrase
    // followed by "\r\n", b is 0 and the last kept character is at 15, so 16 characters remain.
    answer = b == std::string::npos ? "" : answer.substr(b, answer.find_last_not_of("\r\n") - b + 1);
    if (answer != "IMEANTODELETEALL") return Report(sh, cmd, SyntaxError("Input text does not match IMEANTODELETEALL"));
    // The request for all keys carries this flag and no GUID, whereas the one for a single key
    // carries a GUID and leaves the flags unset.
    sed->set_flags(1);
    return {};
  }
  if (!common::IsValidGUID(cmd.args[1])) return Report(sh, cmd, SyntaxError("Invalid GUID: {}", cmd.args[1]));
  sed->set_guid(cmd.args[1]);
  return {};
}

// ---- event

// Seconds since 1970 of local midnight at the start of year/month/day; out-of-range months and days roll
// over in the calendar.
int64_t LocalMidnight(int32_t year, int32_t month, int32_t day) {
  // Zero-initialised, so hours, minutes and seconds stay 0, which is what makes the result
  // midnight.
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so 2022/05/20 is stored as 122, 4, 20. Month 13
  // of 2022 rolls over to January 2023.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  // A negative value lets mktime work out whether daylight saving time applies on that day; a
  // fixed 0 or 1 could shift the result by an hour.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

// Turns the date and entries flags into a request. At least one must be given: entries at -1
// counts as absent, and an absent date leaves the epoch at 0.
Error EventPreRun(Shell& sh, Command& cmd, vlapi::EventDeleteRequest* req) {
  req->Clear();
  const int32_t entries = cmd.GetInt32("entries");
  // Lets -1 through because it is the flag's default; 0 is a real value and keeps no entries.
  if (entries < -1) return Report(sh, cmd, SyntaxError("Argument 'max_entries' cannot be negative"));
  const std::string date = cmd.GetString("date");
  int64_t epoch = 0;
  if (!date.empty()) {
    std::vector<int64_t> parts;
    size_t pos = 0;
    bool ok = true;
    // Splits at each slash and parses the pieces as numbers, stopping at the first bad one or
    // after the last. 2022/05/20 gives 2022, 5, 20.
    while (ok) {
      const size_t slash = date.find('/', pos);
      int64_t v = 0;
      // ParseInt returns an error when it fails and nothing when it succeeds, hence the negation.
      ok = !common::ParseInt(date.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos), 32, &v);
      parts.push_back(v);
      if (slash == std::string::npos) break;
      pos = slash + 1;
    }
    // Exactly three parts are required, so 2022/05 is refused even though both of its numbers
    // parse.
    if (!ok || parts.size() != 3) return Report(sh, cmd, SyntaxError("Failed to parse date: {}", date));
    epoch = LocalMidnight(static_cast<int32_t>(parts[0]), static_cast<int32_t>(parts[1]), static_cast<int32_t>(parts[2]));
  } else if (entries == -1) {
    return Report(sh, cmd, SyntaxError("Requires at least 1 argument(s)"));
  }
  req->set_epoch(epoch);
  // Still -1 when only a date was given, so the server sees that no entry count was requested.
  req->set_entries(entries);
  return {};
}

common::Completion CompleteIds(std::vector<std::string> all, const std::vector<std::string>& args,
                               const std::string& typed) {
  return common::CompleteRemaining(all, args, typed);
}

}  // namespace

std::unique_ptr<Command> NewDeleteDriveGroupCmd() {
  auto cmd = std::make_unique<Command>("drive_group <DG_ID>...", "Delete a drive group", "Delete a drive group");
  cmd->aliases = {"dg"};
  cmd->example = Examples({{"Delete DG0", "vorlactl delete drive_group 0"},
                           {"Delete DG0,1,2 and 5", "vorlactl delete drive_group 0-2 5"}});
  auto ids = std::make_shared<std::vector<uint32_t>>();
  cmd->pre_run = [ids](Shell& sh, Command& c) {
    // The vector outlives a single run, so ids from an earlier parse must not leak into this one.
    ids->clear();
    if (auto e = common::MinArgs(c.args, 1)) return Report(sh, c, SyntaxError("{}", *e));
    if (auto e = common::ExpandRangeIdListArgs(c.args, 0, 4, ids.get())) {
      return Report(sh, c, SyntaxError("Specified DG ID incorrect: {}", *e));
    }
    return Error();
  };
  cmd->run = [ids](Shell& sh, Command& c) { return DgRun(sh, c, *ids); };
  // Suggestions come from the groups that exist at that moment, asked for through the API on each
  // completion.
  cmd->complete = [](Shell& sh, Command&, const std::vector<std::string>& args, const std::string& typed) {
    return CompleteIds(sh.api.GetExistDGIDs(), args, typed);
  };
  return cmd;
}

std::unique_ptr<Command> NewDeleteVirtualDriveCmd() {
  auto cmd = std::make_unique<Command>("virtual_drive <DG_ID> <VD_ID>...", "Delete a virtual drive",
                                       "Delete a virtual drive");
  cmd->aliases = {"vd"};
  cmd->example = Examples({{"Delete VD0 in DG0", "vorlactl delete virtual_drive 0 0"},
                           {"Delete VD0,1,2 and 5 in DG0", "vorlactl delete virtual_drive 0 0-2 5"}});
  cmd->AddBool("force", "f", "Delete VD forcibly");
  auto opt = std::make_shared<VdOptions>();
  cmd->pre_run = [opt](Shell& sh, Command& c) { return VdPreRun(sh, c, opt.get()); };
  cmd->run = [opt](Shell& sh, Command& c) { return VdRun(sh, c, *opt); };
  // Completion depends on the position: the first argument is completed from the existing groups,
  // later ones from the virtual drives of the chosen group.
  cmd->complete = [](Shell& sh, Command&, const std::vector<std::string>& args, const std::string& typed) {
    const auto dgs = sh.api.GetExistDGIDs();
    if (args.empty()) return common::Completion{common::GetAllMatchedPrefix(dgs, typed)};
    // A group that does not exist has no drives to offer, so the list is empty and the server is
    // not asked for them.
    if (std::find(dgs.begin(), dgs.end(), args[0]) == dgs.end()) {
      return common::Completion{{}, common::CompDirective::kNoSpace};
    }
    int64_t dg = 0;
    // The result is not checked because args[0] has just been found among the existing group ids.
    common::ParseInt(args[0], 32, &dg);
    // The group id is left out of the arguments passed on, so that typing group 0 does not count
    // as having typed VD0 already.
    return CompleteIds(sh.api.GetExistVDIDs(static_cast<int32_t>(dg)), {args.begin() + 1, args.end()}, typed);
  };
  return cmd;
}

std::unique_ptr<Command> NewDeletePhysicalDriveCmd() {
  auto cmd = std::make_unique<Command>("physical_drive <PD_ID>...", "Delete a physical drive", "Delete a physical drive");
  cmd->aliases = {"pd"};
  cmd->example = Examples({{"Delete PD0", "vorlactl delete physical_drive 0"},
                           {"Delete PD0, 1, 2 and 5", "vorlactl delete physical_drive 0-2 5"}});
  auto ids = std::make_shared<std::vector<uint32_t>>();
  cmd->pre_run = [ids](Shell& sh, Command& c) { return PdPreRun(sh, c, ids.get()); };
  cmd->run = [ids](Shell& sh, Command& c) { return PdRun(sh, c, *ids); };
  cmd->complete = [](Shell& sh, Command&, const std::vector<std::string>& args, const std::string& typed) {
    return CompleteIds(sh.api.GetExistPDIDs(), args, typed);
  };
  return cmd;
}

std::unique_ptr<Command> NewDeleteConfigCmd() {
  auto cmd = std::make_unique<Command>("config <config_name>", "Delete a global config", "Delete a global config");
  cmd->aliases = {"conf"};
  cmd->example = Examples({{"Delete a SED key", "vorlactl delete config sed <GUID>"},
                           {"Delete all SED key", "vorlactl delete config sed all"}});
  // Here the shared state is the request itself: ConfigPreRun completes it, and run sends it
  // unchanged.
  auto req = std::make_shared<vlapi::ConfigDeleteRequest>();
  cmd->pre_run = [req](Shell& sh, Command& c) { return ConfigPreRun(sh, c, req.get()); };
  cmd->run = [req](Shell& sh, Command& c) {
    vlapi::ConfigDeleteReply reply;
    Error err = Call(sh, &vlapi::VorlaAPI::Stub::ConfigDelete, *req, &reply);
    // Reports success as well as failure, since there are no separate ids to list.
    return Report(sh, c, err);
  };
  return cmd;
}

std::unique_ptr<Command> NewDeleteEventCmd() {
  auto cmd = std::make_unique<Command>("event", "Delete event entries", "Delete event entries");
  cmd->aliases = {"ev"};
  cmd->example = Examples({{"Keep the latest 1000 entries and delete all others.", "vorlactl delete event -e 1000"},
                           {"Delete the event entries order than 2022/05/20", "vorlactl delete event -d 2022/05/20"},
                           {"Delete all events", "vorlactl delete event -e 0"}});
  cmd->AddString("date", "d", "", "Delete event entries before the date.");
  // The default -1 is what EventPreRun takes to mean that the flag was not given, so the two have
  // to change together.
  cmd->AddInt32("entries", "e", -1, "Keep the latest number of entries.");
  auto req = std::make_shared<vlapi::EventDeleteRequest>();
  cmd->pre_run = [req](Shell& sh, Command& c) { return EventPreRun(sh, c, req.get()); };
  cmd->run = [req](Shell& sh, Command& c) {
    vlapi::Void reply;
    Error err = Call(sh, &vlapi::VorlaAPI::Stub::EventDelete, *req, &reply);
    return Report(sh, c, err);
  };
  return cmd;
}

}  // namespace del

std::unique_ptr<Command> NewDeleteCmd() {
  auto cmd = std::make_unique<Command>("delete", "Delete VORLA component", "Delete RAID component.");
  cmd->aliases = {"d", "del"};
  cmd->example = Examples({{"Delete a physical drive.", "vorlactl delete physical_drive <PD_ID>"},
                           {"Delete a drive group.", "vorlactl delete drive_group <DG_ID>"},
                           {"Delete a virtual drive.", "vorlactl delete virtual_drive <DG_ID> <VD_ID>..."},
                           {"Delete LED config", "vorlactl delete config led"},
                           {"Delete Event", "vorlactl delete event [flags]"}});
  // Set once on the parent; none of the subcommands added below sets a persistent_pre_run of its
  // own.
  cmd->persistent_pre_run = CommonCheck;
  // Each builder returns a unique_ptr that is moved straight into Add, so the parent takes over
  // the subcommand along with the state its lambdas share.
  cmd->Add(del::NewDeleteDriveGroupCmd());
  cmd->Add(del::NewDeleteVirtualDriveCmd());
  cmd->Add(del::NewDeletePhysicalDriveCmd());
  cmd->Add(del::NewDeleteConfigCmd());
  cmd->Add(del::NewDeleteEventCmd());
  return cmd;
}

}  // namespace vorla::ctl
