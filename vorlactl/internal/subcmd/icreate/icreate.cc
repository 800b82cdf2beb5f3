// icreate physical_drive, drive_group and virtual_drive: the same components as create, chosen on the
// terminal through the prompter (selection lists, a size, a confirmation); nothing is sent before the
// confirmation. Status lines only, never a JSON record.
#include "vorlactl/internal/subcmd/icreate/icreate.h"

#include <fmt/format.h>

#include "vorlactl/internal/subcmd/groups.h"
#include "vorlactl/internal/vloutput/state.h"
#include "vorlactl/internal/vlutils/call.h"
#include "vorlactl/internal/vlutils/check.h"
#include "vorlactl/internal/vlutils/events.h"
#include "vorlactl/pkg/common/args.h"
#include "vorlactl/pkg/common/sizes.h"

namespace vorla::ctl {

namespace icreate {

// The names serve twice: SelectRAIDMode shows them as the list, and RunDg looks the chosen name up
// again to get the API value. They must therefore stay unique, and reordering them changes which
// number picks which mode; today 3 picks RAID5. The table is built on the first call and lives
// until the program ends, so the returned reference stays valid.
const std::vector<std::pair<std::string, vlapi::DriveGroupMode>>& ModeMap() {
  static const std::vector<std::pair<std::string, vlapi::DriveGroupMode>> kModes = {
      {"RAID0", vlapi::DGM_RAID0}, {"RAID1", vlapi::DGM_RAID1}, {"RAID10", vlapi::DGM_RAID10},
      {"RAID5", vlapi::DGM_RAID5}, {"RAID6", vlapi::DGM_RAID6}};
  return kModes;
}

// The capacity is in bytes and shown in binary units, so 1073741824 reads "1.0 GiB". Trailing
// blanks of the model are cut, so "Sim NVMe   " does not leave a gap before the comma.
std::string NVMeOption(const vlapi::NVMeDrive& d) {
  return fmt::format("NUMA:{}, Device Path:{}, NQN/WWID:{}, Model:{}, Capacity:{}", NumaNodeStr(d.numa_node()),
                     d.dev_path(), d.nqn(), TrimRightBlanks(d.model()), common::FormatIBytes(d.capacity()));
}

// sector_num counts 512-byte sectors and the result is shown in decimal units: 1953125 * 512 =
// 1000000000, which reads "1.0 GB".
std::string PhysicalDriveOption(const vlapi::PhysicalDriveAbstract& pd) {
  return fmt::format("PD ID:{}, NQN/WWID:{}, Model:{}, Capacity:{}", pd.pd_id(), pd.guid(), TrimRightBlanks(pd.model()),
                     common::FormatBytes(pd.sector_num() * 512));
}

std::string DriveGroupOption(const vlapi::DriveGroupAbstract& dg) {
  // The generated name function returns an empty string for a value the enum does not know; the
  // option then shows the bare number, so a mode unknown to this build still gives a usable line.
  const std::string mode = vlapi::DriveGroupMode_Name(dg.mode());
  // Group sizes are counted in 4096-byte blocks, unlike the sectors of a physical drive: 1000 free
  // blocks are 4096000 bytes, shown as "4.1 MB".
  return fmt::format("DG ID: {}, Mode: {}, VD Num: {}, Capacity: {}, Free: {}, Used: {}", dg.dg_id(),
                     mode.empty() ? std::to_string(dg.mode()) : mode, dg.vd_num(),
                     common::FormatBytes(dg.block_num() * 4096), common::FormatBytes(dg.free_block_num() * 4096),
                     common::FormatBytes(dg.used_block_num() * 4096));
}

namespace {

// A prompt the user leaves (Ctrl-C, or the end of input) cancels the command: code 1, as a "no" does.
Error Canceled() { return CanceledError("operation canceled"); }
// The prompt library's error for a list with nothing to choose: no status code.
Error NoOptions() { return Error::Plain("please provide options to select from"); }

// Fills `nqns` only after a completed selection. Choosing nothing is a success that leaves the
// list empty, which RunPd then treats as a cancellation.
Error SelectNVMeDrives(Shell& sh, int32_t numa_node, std::vector<std::string>* nqns) {
  vlapi::NVMeDriveListRequest req;
  vlapi::NVMeDriveListReply reply;
  if (Error err = Call(sh, &vlapi::VorlaAPI::Stub::NVMeDriveList, req, &reply)) return err;
  // These pointers refer into `reply`, so both must live until the picks are translated below.
  std::vector<const vlapi::NVMeDrive*> candidates;
  for (const auto& d : reply.nvme_drives()) {
    // A numa_node of -1 turns the filter off; it does not select the drives that report node -1.
    // Bound drives are left out either way.
    if (d.binded() || (numa_node != -1 && d.numa_node() != numa_node)) continue;
    candidates.push_back(&d);
  }
  // This is checked before prompting, so a filter that matches nothing ends with code 1 and no
  // empty list on the terminal.
  if (candidates.empty()) return CanceledError("No available NVMe drives");
  std::vector<std::string> options;
  for (const auto* d : candidates) options.push_back(NVMeOption(*d));
  auto picked = sh.prompter->MultiSelect("Choose one or more NVMe devices:", options);
  if (!picked) return Canceled();
  // The prompter returns positions in `options`, which was built in the order of `candidates`.
  // They are not positions in the reply: if its third drive is bound, position 2 means the fourth
  // one.
  for (size_t i : *picked) nqns->push_back(candidates[i]->nqn());
  return {};
}

Error RunPd(Shell& sh, Command& cmd) {
  const Output& o = sh.output;
  const CommandId id = cmd.Id();
  std::vector<std::string> nqns;
  if (Error err = SelectNVMeDrives(sh, cmd.GetInt32("numa-node"), &nqns)) return PrintCommandResult(o, id, err);
  bool confirmed = false;
  // With nothing chosen the question is skipped and `confirmed` stays false, so an empty choice, a
  // "no" and the end of input share one exit.
  if (!nqns.empty()) {
    confirmed = sh.prompter->Confirm("Create new physical drive now?").value_or(false);
  }
  if (!confirmed) return PrintOperationCanceled(o, id, "operation canceled");
  vlapi::PhysicalDriveCreateRequest req;
  for (const auto& n : nqns) {
    req.add_nvme_devs(n);
    // One -1 goes with each device, keeping the two lists the same length; the prompts do not ask
    // for a drive ID.
    req.add_pd_ids(-1);
  }
  req.set_door_bell_forward(cmd.GetBool("dblfwd"));
  req.set_replace(false);
  vlapi::PhysicalDriveCreateReply reply;
  if (Error err = Call(sh, &vlapi::VorlaAPI::Stub::PhysicalDriveCreate, req, &reply)) {
    return PrintCommandResult(o, id, err);
  }
  // The call can succeed while single drives fail, so each entry is reported by itself and the
  // loop runs on to the end. A failed entry is named by its guid, a created one by its ID and
  // guid.
  bool failed = false;
  for (const auto& pd : reply.pds()) {
    if (pd.code() != 0) {
      failed = true;
      PrintCommandResult(o, id, Error::Coded(static_cast<uint32_t>(pd.code()), pd.error_message()), pd.guid());
    } else {
      PrintCommandResult(o, id, Error(), fmt::format("PD{} ({})", pd.pd_id(), pd.guid()));
    }
  }
  // This closing line sets the exit code: one failure among several drives gives 1001, even when
  // the others were created.
  if (failed) return PrintCommandResult(o, id, CommandPartialError("Failed to create some PDs"));
  return {};
}

Error SelectRAIDMode(Shell& sh, std::string* mode) {
  std::vector<std::string> names;
  for (const auto& m : ModeMap()) names.push_back(m.first);
  auto picked = sh.prompter->Select("Drive group RAID mode:", names);
  // Leaving the prompt returns before `mode` is written.
  if (!picked) return Canceled();
  *mode = names[*picked];
  return {};
}

Error SelectPhysicalDrives(Shell& sh, std::vector<uint32_t>* pds) {
  vlapi::PhysicalDriveListRequest req;
  // Asks the server for free drives only, outside a group. The reply is not filtered again here,
  // so a position in the option list is also a position in the reply.
  req.set_dg_id(-1);
  req.set_all(false);
  req.set_free(true);
  vlapi::PhysicalDriveListReply reply;
  if (Error err = Call(sh, &vlapi::VorlaAPI::Stub::PhysicalDriveList, req, &reply)) {
    *sh.output.err << "List physical drive failed: " << err.message() << "\n";
    return err;
  }
  std::vector<std::string> options;
  for (const auto& pd : reply.physical_drives()) options.push_back(PhysicalDriveOption(pd));
  // A list with no entries is refused before the prompt. The message is written here, and the
  // caller reports the returned error as well, so the user sees it twice.
  if (options.empty()) {
    Error err = NoOptions();
    *sh.output.out << err.message() << "\n";
    return err;
  }
  auto picked = sh.prompter->MultiSelect("Choose one or more physical drives:", options);
  if (!picked) return Canceled();
  for (size_t i : *picked) pds->push_back(reply.physical_drives(static_cast<int>(i)).pd_id());
  return {};
}

// A confirmation the user leaves counts as no.
bool Confirmed(Shell& sh, const std::string& question) { return sh.prompter->Confirm(question).value_or(false); }

// Asks for the mode, then the drives, then a confirmation, and stops at the first prompt that is
// left. Unlike RunPd, an empty drive selection still leads to the question and, after a yes, to a
// request with no pd_ids.
Error RunDg(Shell& sh, Command& cmd) {
  const Output& o = sh.output;
  const CommandId id = cmd.Id();
  std::string mode;
  std::vector<uint32_t> pds;
  if (Error err = SelectRAIDMode(sh, &mode)) return PrintCommandResult(o, id, err);
  if (Error err = SelectPhysicalDrives(sh, &pds)) return PrintCommandResult(o, id, err);
  if (!Confirmed(sh, "Create new drive group now?")) return PrintOperationCanceled(o, id, "operation canceled");
  vlapi::DriveGroupCreateRequest req;
  for (uint32_t pd : pds) req.add_pd_ids(pd);
  // Translates the name back to its API value. The name came from this same table, so exactly one
  // entry matches.
  for (const auto& m : ModeMap()) {
    if (m.first == mode) req.set_mode(m.second);
  }
  req.set_description("");
  vlapi::DriveGroupCreateReply reply;
  if (Error err = Call(sh, &vlapi::VorlaAPI::Stub::DriveGroupCreate, req, &reply)) return PrintCommandResult(o, id, err);
  PrintCommandResult(o, id, Error(), fmt::format("DG{}", reply.dg_id()));
  return {};
}

// Copies the chosen group into `dg`, because the reply it comes from ends with this function.
// RunVd needs its ID and free space afterwards.
Error SelectDriveGroup(Shell& sh, vlapi::DriveGroupAbstract* dg) {
  vlapi::DriveGroupListRequest req;
  req.set_all(true);
  vlapi::DriveGroupListReply reply;
  if (Error err = Call(sh, &vlapi::VorlaAPI::Stub::DriveGroupList, req, &reply)) {
    *sh.output.err << "List drive group failed: " << err.message() << "\n";
    return err;
  }
  std::vector<std::string> options;
  for (const auto& g : reply.drive_groups()) options.push_back(DriveGroupOption(g));
  if (options.empty()) {
    Error err = NoOptions();
    *sh.output.err << err.message() << "\n";
    return err;
  }
  auto picked = sh.prompter->Select("Select drive group:", options);
  if (!picked) return Canceled();
  *sh.output.err << "{" << options[*picked] << " " << *picked << "}";
  // The echoed choice has no newline, so the next text on this stream continues the same line.
  // Flushing brings it out before the size prompt appears.
  sh.output.err->flush();
  *dg = reply.drive_groups(static_cast<int>(*picked));
  return {};
}

}  // namespace

// `size` is written only on success. A cancellation carries kCodeCanceled, which lets RunVd tell
// it from a rejected answer.
Error AskVirtualDriveSize(Prompter& prompter, uint64_t free_bytes, uint64_t* size) {
  auto answer = prompter.Input(fmt::format("Virtual drive size (default: {}):", free_bytes));
  if (!answer) return Canceled();
  // Trimming first makes an answer of blanks count as empty, so it takes the default instead of
  // reaching the parser.
  const std::string text = TrimSpace(*answer);
  if (text.empty()) {
    *size = free_bytes;
    return {};
  }
  uint64_t bytes = 0;
  if (auto e = common::ParseBytes(text, &bytes)) return Error::Plain(*e);
  // A typed zero parses without error, so it has to be refused separately.
  if (bytes == 0) return Error::Plain("VD size MUST greater than 0");
  *size = bytes;
  return {};
}

namespace {

Error RunVd(Shell& sh, Command& cmd) {
  const Output& o = sh.output;
  const CommandId id = cmd.Id();
  vlapi::DriveGroupAbstract dg;
  if (Error err = SelectDriveGroup(sh, &dg)) {
    // Only a cancellation is an ordinary result with code 1. A failed listing or an empty list is
    // reported as a syntax error, with code 3 and the usage text.
    if (err.code() == kCodeCanceled) return PrintCommandResult(o, id, err);
    return PrintSyntaxError(o, id, err.message());
  }
  const std::string in_dg = fmt::format("in DG{}", dg.dg_id());
  uint64_t size = 0;
  // Free blocks become bytes here, since the prompt and the request both use bytes: 1000 blocks
  // offer a default of 4096000.
  if (Error err = AskVirtualDriveSize(*sh.prompter, dg.free_block_num() * 4096, &size)) {
    // A rejected size names the group ("in DG1 failed: ..."), while a cancellation passes an empty
    // subject and reads "failed: operation canceled".
    return PrintCommandResult(o, id, err, err.code() == kCodeCanceled ? std::string() : in_dg);
  }
  if (!Confirmed(sh, "Create new virtual drive now?")) return PrintOperationCanceled(o, id, "operation canceled");
  vlapi::VirtualDriveCreateRequest req;
  req.set_dg_id(dg.dg_id());
  req.set_size(size);
  // The size is sent as a number even when the default was taken, so all_size stays false.
  req.set_all_size(false);
  req.set_force_clean(false);
  vlapi::VirtualDriveCreateReply reply;
  if (Error err = Call(sh, &vlapi::VorlaAPI::Stub::VirtualDriveCreate, req, &reply)) {
    return PrintCommandResult(o, id, err, in_dg);
  }
  PrintCommandResult(o, id, Error(), fmt::format("VD{} {}", reply.vd_id(), in_dg));
  return {};
}

// The subcommands take no argument: a word after them is refused, never ignored.
Error NoArgsPreRun(Shell& sh, Command& cmd) {
  // Runs as pre_run, so a stray word ends the command with code 3 before the first prompt or
  // server call.
  if (auto e = common::NoArgs(cmd.args)) return PrintSyntaxError(sh.output, cmd.Id(), *e);
  return {};
}

}  // namespace

std::unique_ptr<Command> NewICreatePhysicalDriveCmd() {
  auto cmd = std::make_unique<Command>("physical_drive", "Create physical drives with interactive mode",
                                       "Create physical drives with interactive mode");
  cmd->aliases = {"pd"};
  cmd->AddBool("dblfwd", "f", "Door Bell Forwarding");
  // The default must stay -1, the value SelectNVMeDrives reads as no filter.
  cmd->AddInt32("numa-node", "n", -1, "Filter available NVMe drives by NUMA node");
  cmd->pre_run = NoArgsPreRun;
  cmd->run = RunPd;
  return cmd;
}

std::unique_ptr<Command> NewICreateDriveGroupCmd() {
  auto cmd = std::make_unique<Command>("drive_group", "Create a drive group with interactive mode",
                                       "Create a drive group with interactive mode");
  cmd->aliases = {"dg"};
  cmd->pre_run = NoArgsPreRun;
  cmd->run = RunDg;
  return cmd;
}

std::unique_ptr<Command> NewICreateVirtualDriveCmd() {
  auto cmd = std::make_unique<Command>("virtual_drive", "Create a virtual drive with interactive mode",
                                       "Create a virtual drive with interactive mode");
  cmd->aliases = {"vd"};
  cmd->pre_run = NoArgsPreRun;
  cmd->run = RunVd;
  return cmd;
}

}  // namespace icreate

// Lives in vorla::ctl and not in icreate, because groups.h declares it there beside the other
// group factories.
std::unique_ptr<Command> NewICreateCmd() {
  auto cmd = std::make_unique<Command>("icreate", "Create a RAID component in interactive mode",
                                       "Create a RAID component in interactive mode.");
  cmd->aliases = {"ic", "icre", "icrt"};
  cmd->example = Examples({{"Create physical drive", "vorlactl icreate physical_drive"},
                           {"Create a drive group.", "vorlactl icreate drive_group"},
                           {"Create a virtual drive.", "vorlactl icreate virtual_drive"}});
  // Set once on the group; the subcommands use their own pre_run for the argument check.
  cmd->persistent_pre_run = CommonCheck;
  cmd->Add(icreate::NewICreatePhysicalDriveCmd());
  cmd->Add(icreate::NewICreateDriveGroupCmd());
  cmd->Add(icreate::NewICreateVirtualDriveCmd());
  return cmd;
}

}  // namespace vorla::ctl
