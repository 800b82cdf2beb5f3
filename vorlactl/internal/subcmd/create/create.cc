// create physical_drive, drive_group and virtual_drive: arguments checked and converted in the pre-run,
// one request in the run, the result reported per item.
#include <glob.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "vorlactl/internal/subcmd/groups.h"
#include "vorlactl/internal/vloutput/state.h"
#include "vorlactl/internal/vlutils/call.h"
#include "vorlactl/internal/vlutils/check.h"
#include "vorlactl/pkg/common/ids.h"
#include "vorlactl/pkg/common/sizes.h"

namespace vorla::ctl {

namespace create {

// Creates physical drives, drive groups and virtual drives through the server. For each command a
// pre-run checks the words and fills an options struct, and the run turns that struct into a
// create request; the two share it through a shared_ptr held by both callbacks. Results go into
// small structs that OutputCommandResult receives with a text printer, while the to_json overloads
// define their JSON form. Creating physical drives and drive groups shows progress dots from a
// second thread, which must have ended before a result is printed. Failures without result rows
// leave through Report.
struct PhysicalDriveCreateResult {
  std::string RequestedDevice;
  std::string Guid;  // not written to JSON
  int32_t ErrorCode = 0;
  std::string ErrorMessage;
  int32_t PdId = 0;
};

struct DriveGroupCreateResult {
  uint32_t DgId = 0;
};

struct VirtualDriveCreateResult {
  uint32_t DgId = 0;
  uint32_t VdId = 0;
};

// The overloads stand in the namespace of their structs so that argument-dependent lookup finds
// them. The key names are output that scripts may read.
void to_json(Json& j, const PhysicalDriveCreateResult& r) {
  j = Json{{"RequestedDevice", r.RequestedDevice},
           {"ErrorCode", r.ErrorCode},
           {"ErrorMessage", r.ErrorMessage},
           {"PdId", r.PdId}};
}
void to_json(Json& j, const DriveGroupCreateResult& r) { j = Json{{"DgId", r.DgId}}; }
void to_json(Json& j, const VirtualDriveCreateResult& r) { j = Json{{"DgId", r.DgId}, {"VdId", r.VdId}}; }

namespace {

const char* kExampleNqn = "nqn.2024-01.com.example:nvme:ctrl0001";
// Backslashes are doubled for C++; the text shown to the user starts with two backslashes, a
// question mark and one more.
const char* kExampleDevPath =
    "\\\\?\\scsi#disk&ven_nvme&prod_product#1&12345678&1&123456#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";

// Prints the outcome and returns the same error, so a caller can report and leave in one
// statement.
Error Report(Shell& sh, Command& cmd, Error err) {
  OutputCommandResult(sh.output, cmd.Id(), err);
  return err;
}

// Writes "." to standard output once a second while a call runs, unless quiet; Stop returns only after
// the writer has ended, so no dot follows the result. In JSON mode standard output carries the document
// alone, so no dot is written there either.
class ProgressDots {
 public:
  // The thread starts here even when quiet and then merely waits for Stop. The stream is held by
  // reference and must outlive this object.
  ProgressDots(std::ostream& out, bool quiet) : out_(out), quiet_(quiet), thread_([this] { Loop(); }) {}
  ~ProgressDots() { Stop(); }
  // May be called more than once: after the first join the thread is no longer joinable, so the
  // destructor can follow an explicit call.
  void Stop() {
    {
      // The flag changes under the lock; otherwise the writer could test it, miss the notification
      // and sleep for up to another second.
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    // wait_for returns false when a second has passed without a stop and true once stop_ is set,
    // which ends the loop. A call that finishes within the first second therefore prints no dot.
    while (!cv_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; })) {
      if (!quiet_) {
        out_ << "." << std::flush;
      }
    }
  }

  std::ostream& out_;
  const bool quiet_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  // Declared last because members are initialised in this order: Loop uses the mutex, the
  // condition variable and stop_ as soon as the thread starts.
  std::thread thread_;
};

// ---- physical_drive

struct PdOptions {
  // Device names after range expansion, so there may be more of them than arguments.
  std::vector<std::string> devices;
  // In bytes; stays 0 when no size was given.
  uint64_t restricted_size = 0;
};

bool DotsQuiet(const Shell& sh, Command& cmd) { return cmd.GetBool("quiet") || sh.output.format == "json"; }

// The name is used as a glob pattern. A plain path matches just itself if it exists, while a
// wildcard that matches several devices is refused, as is one that matches nothing.
bool ExistsExactlyOnce(const std::string& pattern) {
  glob_t g{};
  const int rc = glob(pattern.c_str(), 0, nullptr, &g);
  const bool one = rc == 0 && g.gl_pathc == 1;
  // Also runs after a failed glob, which is why g starts out zeroed.
  globfree(&g);
  return one;
}

// Starts from fresh options and returns at the first failure. The cheap checks of count, prefix
// and size come before range expansion and the look at the file system.
Error PdPreRun(Shell& sh, Command& cmd, PdOptions* opt) {
  *opt = PdOptions();
  if (auto e = common::MinArgs(cmd.args, 1)) return Report(sh, cmd, SyntaxError("{}", *e));
  if (auto e = common::CheckValidPrefix({"/dev/nvme", "/dev/sd", "nqn.", "uuid.", "\\\\?\\scsi#disk&ven_nvme"}, cmd.args)) {
    return Report(sh, cmd, SyntaxError("{}", *e));
  }
  const std::string size = cmd.GetString("size");
  if (!size.empty()) {
    uint64_t bytes = 0;
    // The smallest accepted size is 104857600 bytes, which is 100 * 1024 * 1024. Unreadable text
    // and a size that is too small give the same message.
    if (common::ParseBytes(size, &bytes) || bytes < 104857600) return Report(sh, cmd, SyntaxError("Size is not valid"));
    opt->restricted_size = bytes;
  }
  for (const auto& arg : cmd.args) {
    std::vector<std::string> devs;
    // One argument can stand for several devices, with indexes from 0 to 127, so existence is
    // checked for each expanded name and not for the argument.
    if (auto e = common::ExpandRangeArg({"/dev/nvme"}, arg, 0, 127, &devs)) return Report(sh, cmd, SyntaxError("{}", *e));
    for (const auto& d : devs) {
      // Only /dev paths can be looked up on this host. NQNs, UUIDs and the scsi form go to the
      // server unchecked.
      if ((d.rfind("/dev/nvme", 0) == 0 || d.rfind("/dev/sd", 0) == 0) && !ExistsExactlyOnce(d)) {
        return Report(sh, cmd, GeneralError("Device does not exist: {}", d));
      }
      opt->devices.push_back(d);
    }
  }
  return {};
}

// Prints one line per row, so successes and failures can be mixed. A drive asked for by its own
// guid shows it once, as "PD3 (guid)"; otherwise the requested name comes first, as "PD3
// (/dev/nvme1: guid)".
void PrintPdCreate(const Output& o, const CommandId& id, const std::vector<PhysicalDriveCreateResult>& rows) {
  for (const auto& r : rows) {
    if (r.ErrorCode != 0) {
      PrintCommandResult(o, id, Error::Coded(static_cast<uint32_t>(r.ErrorCode), r.ErrorMessage), r.RequestedDevice);
    } else {
      const std::string name = r.RequestedDevice == r.Guid ? r.Guid : r.RequestedDevice + ": " + r.Guid;
      PrintCommandResult(o, id, Error(), fmt::format("PD{} ({})", r.PdId, name));
    }
  }
}

Error PdRun(Shell& sh, Command& cmd, const PdOptions& opt) {
  vlapi::PhysicalDriveCreateRequest req;
  for (const auto& d : opt.devices) {
    req.add_nvme_devs(d);
    // Keeps pd_ids as long as nvme_devs, one entry per device.
    req.add_pd_ids(-1);
  }
  req.set_door_bell_forward(cmd.GetBool("dblfwd"));
  req.set_replace(false);
  req.set_restricted_size(opt.restricted_size);
  vlapi::PhysicalDriveCreateReply reply;
  Error err;
  {
    // The inner block ends the dots before anything is printed: the destructor waits for the
    // writer thread, also when the call failed.
    ProgressDots dots(*sh.output.out, DotsQuiet(sh, cmd));
    err = Call(sh, &vlapi::VorlaAPI::Stub::PhysicalDriveCreate, req, &reply);
  }
  // The call as a whole failed, so there are no rows to show.
  if (err) return Report(sh, cmd, err);
  std::vector<PhysicalDriveCreateResult> rows;
  for (const auto& p : reply.pds()) {
    rows.push_back({p.reqname(), p.guid(), p.code(), p.error_message(), p.pd_id()});
    // err is still empty when the loop starts. One failed drive is enough to make the command's
    // result a partial error, yet every row is kept and printed, including the drives that were
    // created.
    if (p.code() != 0) err = CommandPartialError("Failed to create some PD(s)");
  }
  OutputCommandResult(sh.output, cmd.Id(), err, rows, PrintPdCreate);
  return err;
}

// ---- drive_group

struct DgOptions {
  // DGM_UNKNOWN doubles as the mark that no mode word has matched yet.
  vlapi::DriveGroupMode mode = vlapi::DGM_UNKNOWN;
  std::vector<uint32_t> pds;
};

// Turns the mode word and the id words into options. The init flags are only checked for conflicts
// here; DgRun reads them again.
Error DgPreRun(Shell& sh, Command& cmd, DgOptions* opt) {
  *opt = DgOptions();
  // A mode and at least one drive. Whether the number of drives suits the mode is not checked
  // here.
  if (auto e = common::MinArgs(cmd.args, 2)) return Report(sh, cmd, SyntaxError("{}", *e));
  static const std::pair<const char*, vlapi::DriveGroupMode> kModes[] = {
      {"RAID0", vlapi::DGM_RAID0}, {"RAID1", vlapi::DGM_RAID1}, {"RAID10", vlapi::DGM_RAID10},
      {"RAID5", vlapi::DGM_RAID5}, {"RAID6", vlapi::DGM_RAID6}};
  for (const auto& [name, mode] : kModes) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Accepts the name in all capitals or all small letters, so "RAID5" and "raid5" work and
    // "Raid5" is refused.
    if (cmd.args[0] == name || cmd.args[0] == lower) opt->mode = mode;
  }
  if (opt->mode == vlapi::DGM_UNKNOWN) return Report(sh, cmd, SyntaxError("Unsupported DG mode {}", cmd.args[0]));
  // The flags add up as 0 or 1 each, so a sum above 1 means that at least two were given.
  const int inits = cmd.GetBool("background-init") + cmd.GetBool("foreground-init") + cmd.GetBool("force-clean");
  if (inits > 1) return Report(sh, cmd, SyntaxError("Invalid init flag: -b -z -f are mutually exclusive"));
  const std::vector<std::string> ids(cmd.args.begin() + 1, cmd.args.end());
  // Drive ids run from 0 to 31, and a range such as "0-2" is expanded into single ids.
  if (auto e = common::ExpandRangeIdListArgs(ids, 0, 31, &opt->pds)) {
    return Report(sh, cmd, SyntaxError("Specified PD ID incorrect: {}", *e));
  }
  return {};
}

Error DgRun(Shell& sh, Command& cmd, const DgOptions& opt) {
  vlapi::DriveGroupCreateRequest req;
  for (uint32_t id : opt.pds) req.add_pd_ids(id);
  req.set_mode(opt.mode);
  // Stays at the default when no init flag is set. DgPreRun allows at most one, so the order of
  // the tests below does not matter.
  vlapi::DriveGroupInitType init = vlapi::DGIT_DEFAULT;
  if (cmd.GetBool("background-init")) init = vlapi::DGIT_BACKGROUND;
  if (cmd.GetBool("foreground-init")) init = vlapi::DGIT_FOREGROUND;
  if (cmd.GetBool("force-clean")) init = vlapi::DGIT_FORCE_CLEAN;
  req.set_init_type(init);
  vlapi::DriveGroupCreateReply reply;
  Error err;
  {
    // Confined to this block so that the last dot is out before the result or the error is
    // printed.
    ProgressDots dots(*sh.output.out, DotsQuiet(sh, cmd));
    err = Call(sh, &vlapi::VorlaAPI::Stub::DriveGroupCreate, req, &reply);
  }
  if (err) return Report(sh, cmd, err);
  // The struct feeds both output forms: its to_json for JSON and this callback for the text line
  // "DG" plus the id.
  OutputCommandResult(sh.output, cmd.Id(), Error(), DriveGroupCreateResult{static_cast<uint32_t>(reply.dg_id())},
                      [](const Output& o, const CommandId& id, const DriveGroupCreateResult& r) {
                        PrintCommandResult(o, id, Error(), fmt::format("DG{}", r.DgId));
                      });
  return {};
}

// ---- virtual_drive

struct VdOptions {
  // all_size and size exclude each other: when all_size is set, size remains 0.
  int32_t dg_id = 0;
  uint64_t size = 0;
  bool all_size = false;
};

Error VdPreRun(Shell& sh, Command& cmd, VdOptions* opt) {
  *opt = VdOptions();
  if (auto e = common::MinArgs(cmd.args, 1)) return Report(sh, cmd, SyntaxError("{}", *e));
  // One virtual drive per command: a further size is refused, never ignored.
  if (auto e = common::MaxArgs(cmd.args, 2)) return Report(sh, cmd, SyntaxError("{}", *e));
  int64_t dg = 0;
  // Limited to 32 bits, so the cast to int32_t below keeps the value.
  if (auto e = common::ParseInt(cmd.args[0], 32, &dg)) {
    return Report(sh, cmd, SyntaxError("Specified DG ID incorrect format: {}", *e));
  }
  opt->dg_id = static_cast<int32_t>(dg);
  // With no size given the drive is to take the group's free space, and there is nothing left to
  // parse.
  if (cmd.args.size() == 1) {
    opt->all_size = true;
    return {};
  }
  if (auto e = common::ParseBytes(cmd.args[1], &opt->size)) {
    return Report(sh, cmd, SyntaxError("Specified VD size in incorrect format: {}", *e));
  }
  // A zero that parses correctly would not be caught above, so it gets an error of its own.
  if (opt->size == 0) return Report(sh, cmd, UnavailableError("Can not create zero size VD"));
  return {};
}

// Bytes of one stripe row of the group (its data drives times 4 KiB): the server rounds a virtual drive's
// size up to whole rows. 0 when the group cannot be described (the create call then reports why).
uint64_t StripeRowBytes(Shell& sh, int32_t dg_id) {
  vlapi::DriveGroupDescribeRequest req;
  req.set_dg_id(dg_id);
  vlapi::DriveGroupDescribeReply reply;
  // The failure is swallowed on purpose: the caller takes 0 as "unknown" and goes on to the create
  // call.
  if (Call(sh, &vlapi::VorlaAPI::Stub::DriveGroupDescribe, req, &reply)) return 0;
  // The qualifier is needed. The plain name would find this function itself, which hides the one
  // in the outer namespace.
  return ctl::StripeRowBytes(reply.drive_group().mode(), reply.drive_group().pd_ids_size());
}

// With an explicit size this sends two requests, a describe to learn the row size and then the
// create. With all_size the describe is skipped.
Error VdRun(Shell& sh, Command& cmd, const VdOptions& opt) {
  if (!opt.all_size) {
    // A size below one stripe row is almost surely a size typed without its unit (a bare number is bytes).
    const uint64_t row = StripeRowBytes(sh, opt.dg_id);
    // A row of 0 means the group could not be described, and the test is skipped. With three data
    // drives a row is 3 * 4096 = 12288 bytes: a size of 10 is refused here, and 12288 goes on to
    // the server.
    if (row > 0 && opt.size < row) {
      return Report(sh, cmd,
                    SyntaxError("Specified VD size {} is below one stripe row of DG{} ({}); a size without a unit "
                                "is in bytes, give one, e.g. 10GiB",
                                cmd.args[1], opt.dg_id, common::FormatIBytes(row)));
    }
  }
  vlapi::VirtualDriveCreateRequest req;
  req.set_dg_id(opt.dg_id);
  req.set_size(opt.size);
  req.set_all_size(opt.all_size);
  req.set_force_clean(cmd.GetBool("force-clean"));
  vlapi::VirtualDriveCreateReply reply;
  if (Error err = Call(sh, &vlapi::VorlaAPI::Stub::VirtualDriveCreate, req, &reply)) return Report(sh, cmd, err);
  // The group id comes from the options and only the drive id from the reply.
  const VirtualDriveCreateResult r{static_cast<uint32_t>(opt.dg_id), static_cast<uint32_t>(reply.vd_id())};
  OutputCommandResult(sh.output, cmd.Id(), Error(), r,
                      [](const Output& o, const CommandId& id, const VirtualDriveCreateResult& v) {
                        PrintCommandResult(o, id, Error(), fmt::format("DG{}/VD{}", v.DgId, v.VdId));
                      });
  return {};
}

// ---- completion

common::Completion CompletePd(Shell& sh, Command&, const std::vector<std::string>& args, const std::string& typed) {
  // The words already typed are passed along with the list of available devices obtained through
  // sh.api.
  return common::CompleteRemaining(sh.api.GetAvailableNVMes(), args, typed);
}

common::Completion CompleteDg(Shell& sh, Command&, const std::vector<std::string>& args, const std::string& typed) {
  if (args.empty()) return {common::GetAllMatchedPrefix({"RAID0", "RAID1", "RAID10", "RAID5", "RAID6"}, typed)};
  // The mode word is left out, so only drive ids are compared with the existing ones.
  return common::CompleteRemaining(sh.api.GetExistPDIDs(), {args.begin() + 1, args.end()}, typed);
}

common::Completion CompleteVd(Shell& sh, Command&, const std::vector<std::string>& args, const std::string& typed) {
  // Only the group id has candidates to offer; a size is free text.
  if (args.empty()) return {common::GetAllMatchedPrefix(sh.api.GetExistDGIDs(), typed)};
  return {{""}};
}

}  // namespace

std::unique_ptr<Command> NewCreatePhysicalDriveCmd() {
  auto cmd = std::make_unique<Command>("physical_drive <nqn or devpath>...", "Create a physical drive",
                                       "Create a physical drive.");
  cmd->aliases = {"pd"};
  cmd->example = Examples({{"Create a PD by nqn", std::string("vorlactl create physical_drive ") + kExampleNqn},
                           {"Create a PD by device path", std::string("vorlactl create physical_drive ") + kExampleDevPath},
                           {"Create two PDs by nqn and device path",
                            std::string("vorlactl create physical_drive ") + kExampleNqn + " " + kExampleDevPath}}) +
                 "\n";
  cmd->AddBool("dblfwd", "f", "Door Bell Forwarding");
  cmd->AddBool("quiet", "q", "Disable printing of dots");
  // The flag is accepted but marked hidden, while PdPreRun still applies its lower limit.
  cmd->AddString("size", "s", "", "specify restricted size for pd").hidden = true;
  // Held by both callbacks, so it stays alive after this function returns; pre_run must come
  // first, since run uses what it stored.
  auto opt = std::make_shared<PdOptions>();
  cmd->pre_run = [opt](Shell& sh, Command& c) { return PdPreRun(sh, c, opt.get()); };
  cmd->run = [opt](Shell& sh, Command& c) { return PdRun(sh, c, *opt); };
  cmd->complete = CompletePd;
  return cmd;
}

std::unique_ptr<Command> NewCreateDriveGroupCmd() {
  auto cmd = std::make_unique<Command>("drive_group <Mode> <PD_ID>...", "Create a drive group", "Create a drive group.");
  cmd->aliases = {"dg"};
  cmd->example =
      "  # Create a RAID10 DG with PD0 and PD1\n    vorlactl create drive_group RAID10 0 1\n\n"
      "  # Create a RAID5 DG with PD0, 1, 2 and 5\n    vorlactl create drive_group RAID5 0 1 2 5\n    or\n"
      "    vorlactl create drive_group RAID5 0-2 5\n\nMode:\n  RAID0, RAID1, RAID10, RAID5, RAID6";
  cmd->AddBool("background-init", "b", "Background initialization");
  // The letter -f means force-clean for drive groups and virtual drives, but door bell forwarding
  // for physical drives.
  cmd->AddBool("force-clean", "f", "Ignore initialization(Danger)");
  cmd->AddBool("foreground-init", "z", "Foreground initialization(Write Zeros)");
  cmd->AddBool("quiet", "q", "Disable printing of dots");
  auto opt = std::make_shared<DgOptions>();
  cmd->pre_run = [opt](Shell& sh, Command& c) { return DgPreRun(sh, c, opt.get()); };
  cmd->run = [opt](Shell& sh, Command& c) { return DgRun(sh, c, *opt); };
  cmd->complete = CompleteDg;
  return cmd;
}

std::unique_ptr<Command> NewCreateVirtualDriveCmd() {
  auto cmd = std::make_unique<Command>("virtual_drive <DG_ID> [size]", "Create a virtual drive",
                                       "Create a virtual drive.");
  cmd->aliases = {"vd"};
  cmd->example =
      "  # Create a VD with all DG0's free size\n    vorlactl create virtual_drive 0\n\n"
      "  # Create a 500GB VD on DG0\n    vorlactl create virtual_drive 0 500GB";
  cmd->AddBool("force-clean", "f", "Ignore initialization");
  auto opt = std::make_shared<VdOptions>();
  // VdPreRun overwrites the options completely at its start, so a repeated run does not see old
  // values.
  cmd->pre_run = [opt](Shell& sh, Command& c) { return VdPreRun(sh, c, opt.get()); };
  cmd->run = [opt](Shell& sh, Command& c) { return VdRun(sh, c, *opt); };
  cmd->complete = CompleteVd;
  return cmd;
}

}  // namespace create

std::unique_ptr<Command> NewCreateCmd() {
  auto cmd = std::make_unique<Command>("create", "Create a RAID component", "Create a RAID component.");
  cmd->aliases = {"c", "cre", "crt"};
  // The example NQN lives in the unnamed namespace inside create, which can be reached through
  // create:: within the same source file.
  cmd->example = Examples({{std::string("Create a physical drive from ") + create::kExampleNqn + ".",
                            std::string("vorlactl create physical_drive ") + create::kExampleNqn},
                           {"Create a RAID0 drive group of PD0 and PD1.", "vorlactl create drive_group RAID0 0 1"},
                           {"Create a 10GB virtual drive from DG0.", "vorlactl create virtual_drive 0 10G"}});
  // Set once on the group; none of the three subcommands sets a persistent_pre_run.
  cmd->persistent_pre_run = CommonCheck;
  cmd->Add(create::NewCreatePhysicalDriveCmd());
  cmd->Add(create::NewCreateDriveGroupCmd());
  cmd->Add(create::NewCreateVirtualDriveCmd());
  return cmd;
}

}  // namespace vorla::ctl
