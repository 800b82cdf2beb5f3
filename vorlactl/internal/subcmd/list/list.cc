// list nvme_drive, physical_drive, drive_group and virtual_drive: one request each, the md rows of the
// imported groups added, rows sorted, a table or the JSON record.
#include "vorlactl/internal/subcmd/list/list.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "vorlactl/internal/mdutil/mdutil.h"
#include "vorlactl/internal/subcmd/groups.h"
#include "vorlactl/internal/vloutput/state.h"
#include "vorlactl/internal/vloutput/table.h"
#include "vorlactl/internal/vlutils/call.h"
#include "vorlactl/internal/vlutils/check.h"
#include "vorlactl/pkg/common/ids.h"
#include "vorlactl/pkg/common/sizes.h"

namespace vorla::ctl {

namespace list {

// Gathers drive, group and virtual drive rows from the server and the local md configuration, and
// builds the list command with its subcommands. For the listings that merge both sources, pre_run
// turns the flags into an options struct that run reads afterwards, so the order matters. Group
// IDs up to 3 belong to the server and higher ones to the md configuration, which decides the
// source that is asked. The rows meet in one vector, are sorted and go to Finish with a matching
// printer; errors leave through Fail or Usage without rows.
void to_json(Json& j, const DriveGroup& r) {
  j = Json{{"DgId", r.DgId},         {"Mode", r.Mode},   {"VdNum", r.VdNum},       {"Capacity", r.Capacity},
           {"Free", r.Free},         {"Used", r.Used},   {"State", r.State},       {"Progress", r.Progress},
           {"Status", r.Status}};
}

void to_json(Json& j, const PhysicalDrive& r) {
  j = Json{{"PdId", r.PdId},     {"DgId", r.DgId},         {"Devpath", r.Devpath},   {"Guid", r.Guid},
           {"Model", r.Model},   {"Serial", r.Serial},     {"Capacity", r.Capacity}, {"SlotId", r.SlotId},
           {"State", r.State},   {"Progress", r.Progress}, {"Status", r.Status},     {"Numa", r.Numa},
           {"Hotspare", r.Hotspare}};
}

void to_json(Json& j, const VirtualDrive& r) {
  j = Json{{"VdId", r.VdId},       {"DgId", r.DgId},   {"Size", r.Size},
           {"DevPath", r.DevPath}, {"State", r.State}, {"Exported", r.Exported}};
}

void to_json(Json& j, const NVMeDrive& r) {
  j = Json{{"DevPath", r.DevPath}, {"Model", r.Model},       {"Serial", r.Serial}, {"NQN", r.NQN},
           {"Nsid", r.Nsid},       {"Capacity", r.Capacity}, {"Numa", r.Numa},     {"Address", r.Address}};
}

namespace {

// A template because the listings pass vectors of different row types, along with the printer that
// fits them. The empty Error marks success.
template <typename Rows, typename Printer>
Error Finish(Shell& sh, Command& cmd, const Rows& rows, Printer printer) {
  OutputCommandResult(sh.output, cmd.Id(), Error(), rows, printer);
  return {};
}

// Reports the error and returns the same one, so a run function can stop with a single return.
Error Fail(Shell& sh, Command& cmd, Error err) {
  OutputCommandResult(sh.output, cmd.Id(), err);
  return err;
}

// Gives 0 for an empty list. The printers pass the result to PrintTable for the tables that have
// an NQN/WWID column.
size_t LongestGuid(const std::vector<size_t>& lengths) {
  size_t m = 0;
  for (size_t l : lengths) m = std::max(m, l);
  return m;
}

std::string MdVdState(const std::string& uuid) {
  mdutil::MD md;
  // A true result means the array could not be looked up, and the drive is then shown as OFFLINE
  // instead of failing the listing.
  if (mdutil::GetMDInfoByUUID(uuid, &md)) return "OFFLINE";
  // Only a rebuild carries a percentage: a SyncStatus of 25 gives "REBUILD (25.00%)".
  if (md.State == "REBUILD") return fmt::format("{} ({:.2f}%)", md.State, md.SyncStatus);
  return md.State;
}

// ---- nvme_drive

void PrintNVMe(const Output& o, const CommandId&, const std::vector<NVMeDrive>& rows) {
  // The notice goes to the error stream, so the normal output stays empty for a script that reads
  // it.
  if (rows.empty()) {
    *o.err << "No NVMe drives can be listed\n";
    return;
  }
  std::vector<Row> table;
  std::vector<size_t> nqn;
  for (const auto& r : rows) {
    // The cells must stay in the order of the headings passed to PrintTable below.
    table.push_back({Cell::Text(r.DevPath), Cell::Text(r.Model), Cell::Text(r.NQN), Cell::Int(r.Nsid),
                     Cell::Text(common::FormatBytes(r.Capacity)), Cell::Text(r.Numa), Cell::Text(r.Address)});
    nqn.push_back(r.NQN.size());
  }
  PrintTable(*o.out, {"Device Path", "Model", "NQN/WWID", "NSID", "Capacity", "Numa Node", "Address"}, table,
             LongestGuid(nqn));
}

Error RunNVMe(Shell& sh, Command& cmd) {
  vlapi::NVMeDriveListReply reply;
  if (Error err = Call(sh, &vlapi::VorlaAPI::Stub::NVMeDriveList, vlapi::NVMeDriveListRequest(), &reply)) {
    return Fail(sh, cmd, err);
  }
  const int32_t numa = cmd.GetInt32("numa-node");
  std::vector<NVMeDrive> rows;
  for (const auto& d : reply.nvme_drives()) {
    // Bound drives are left out, since this listing offers the drives that can still become a PD.
    if (d.binded()) continue;
    // A negative value, such as the default -1, switches the filter off.
    if (numa >= 0 && numa != d.numa_node()) continue;
    // The identity strings may be padded with blanks at the end, which would otherwise widen the
    // columns and reach the JSON.
    rows.push_back({d.dev_path(), TrimRightBlanks(d.model()), TrimRightBlanks(d.serial()), TrimRightBlanks(d.nqn()),
                    d.nsid(), d.capacity(), NumaNodeStr(d.numa_node()), d.address()});
  }
  // The paths are compared as text, so /dev/nvme10n1 comes before /dev/nvme2n1.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.DevPath < b.DevPath; });
  return Finish(sh, cmd, rows, PrintNVMe);
}

// ---- physical_drive

struct PdOptions {
  // -1 stands for no group filter, here and in the request to the server.
  int32_t DgId = -1;
  bool All = true, Free = false, Locating = false;
  int32_t NumaNode = -1;
};

void PrintPd(const Output& o, const CommandId&, const std::vector<PhysicalDrive>& rows) {
  if (rows.empty()) {
    *o.err << "No PDs can be listed\n";
    return;
  }
  std::vector<Row> table;
  std::vector<size_t> guid;
  for (const auto& r : rows) {
    std::string state = StateColumn({r.State, r.Progress, r.Status}, false);
    // Hotspare is filled just for server drives in the hotspare state, so other rows get no
    // suffix.
    if (!r.Hotspare.empty()) state += " (" + SpareScopeText(r.Hotspare) + ")";  // HOTSPARE (global)
    table.push_back({Cell::Uint(r.PdId), Cell::Text(r.DgId), Cell::Text(r.Devpath), Cell::Text(r.Guid),
                     Cell::Text(r.Model), Cell::Text(common::FormatBytes(r.Capacity)), Cell::Text(r.SlotId),
                     Cell::Text(r.Numa), Cell::Text(state)});
    guid.push_back(r.Guid.size());
  }
  PrintTable(*o.out,
             {"PD ID", "DG ID", "Device Path", "NQN/WWID", "Model", "Capacity", "Slot ID", "Numa Node", "State"},
             table, LongestGuid(guid));
}

// A drive outside any group carries -1, which is shown as "N/A".
std::string DgIdText(int32_t id) { return id == -1 ? "N/A" : std::to_string(id); }

Error RunPd(Shell& sh, Command& cmd, const PdOptions& opt) {
  std::vector<PhysicalDrive> rows;
  // True for -1 (no filter) and for the server's groups 0 to 3. With --dg-id=4 the server is not
  // asked, and the rows come from the md configuration alone.
  if (opt.DgId < 4) {
    vlapi::PhysicalDriveListRequest req;
    req.set_dg_id(opt.DgId);
    req.set_all(opt.All);
    req.set_free(opt.Free);
    vlapi::PhysicalDriveListReply reply;
    if (Error err = Call(sh, &vlapi::VorlaAPI::Stub::PhysicalDriveList, req, &reply)) return Fail(sh, cmd, err);
    for (const auto& pd : reply.physical_drives()) {
      // Locating and NUMA node are filtered here on the reply; the request carries only the group,
      // all and free settings.
      if (opt.Locating && !pd.is_locating()) continue;
      if (opt.NumaNode >= 0 && opt.NumaNode != pd.numa_node()) continue;
      const StateTexts st = GetPDAState(pd);
      std::string spare;
      // The reply does not give a spare's groups in this form, so every hotspare costs a further
      // lookup. If one lookup fails, the whole listing fails.
      if (pd.state() == vlapi::PDS_HOTSPARE) {
        if (Error err = SpareScope(sh, pd.pd_id(), &spare)) return Fail(sh, cmd, err);
      }
      // Capacity is kept in bytes and sector_num counts 512-byte sectors: 2048 sectors give
      // 1048576 bytes.
      rows.push_back({pd.pd_id(), DgIdText(pd.dg_id()), pd.devpath(), TrimRightBlanks(pd.guid()),
                      TrimRightBlanks(pd.model()), TrimRightBlanks(pd.serial()), pd.sector_num() * 512,
                      pd.slot_id() == -1 ? "N/A" : std::to_string(pd.slot_id()), st.state, st.progress, st.status,
                      NumaNodeStr(pd.numa_node()), spare});
    }
  }
  // The free and locating filters have no counterpart in the md loop, so with either flag the md
  // drives are left out altogether.
  if (!opt.Free && !opt.Locating) {
    vlapi::MDConfig md;
    if (mdutil::LoadMDConfig(&md)) return Fail(sh, cmd, GeneralError("Failed to load MD config"));
    // The test for more than 3 comes first, so -1 never reaches the unsigned conversion. An md
    // group that is not configured is an error here, not an empty list.
    if (opt.DgId > 3 && md.dg_map().count(static_cast<uint32_t>(opt.DgId)) == 0) {
      return Fail(sh, cmd, NonExistError("DG{} not found", opt.DgId));
    }
    // Protobuf maps have no defined iteration order; the copy into a std::map gives the rows a
    // repeatable one.
    std::map<uint32_t, vlapi::MDPhysicalDrive> pds(md.pd_map().begin(), md.pd_map().end());
    for (const auto& [_, pd] : pds) {
      if (opt.DgId != -1 && pd.dg_id() != opt.DgId) continue;
      // Progress, Status, Serial, Numa and Hotspare are not set for md drives and stay empty.
      PhysicalDrive r;
      r.PdId = static_cast<uint32_t>(pd.id());
      r.DgId = DgIdText(pd.dg_id());
      r.Guid = TrimSpace(pd.guid());
      // The path is not taken from the configuration but looked up from the guid, so it follows
      // the device's present name.
      mdutil::GetNvmeDevicePath(r.Guid, &r.Devpath);
      r.Model = TrimRightBlanks(pd.model());
      // Already in bytes, unlike the server's sector count, so nothing is multiplied.
      r.Capacity = pd.capacity();
      r.SlotId = pd.slot_id();
      auto dg = md.dg_map().find(static_cast<uint32_t>(pd.dg_id()));
      // A drive whose group is missing from the configuration is judged against an empty group,
      // which avoids dereferencing the end iterator.
      r.State = mdutil::GetPDState(dg != md.dg_map().end() ? dg->second : vlapi::MDDriveGroup(), r.Guid);
      rows.push_back(std::move(r));
    }
  }
  // Mixes server and md drives into one ID order; should two share an ID, the server's row stays
  // first.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.PdId < b.PdId; });
  return Finish(sh, cmd, rows, PrintPd);
}

// ---- drive_group

struct DgOptions {
  bool all = true;
  std::vector<int32_t> native, md;
};

// IDs 0 to 3 go to the server's list and those from 4 on to the md list: 0, 3, 4 becomes native
// {0, 3} and md {4}. The boundary must agree with the one in RunPd.
void SplitIds(const std::vector<int32_t>& ids, std::vector<int32_t>* native, std::vector<int32_t>* md) {
  for (int32_t id : ids) (id > 3 ? md : native)->push_back(id);
}

void PrintDg(const Output& o, const CommandId&, const std::vector<DriveGroup>& rows) {
  if (rows.empty()) {
    *o.err << "No DGs can be listed\n";
    return;
  }
  std::vector<Row> table;
  for (const auto& r : rows) {
    table.push_back({Cell::Int(r.DgId), Cell::Text(r.Mode), Cell::Int(r.VdNum),
                     Cell::Text(common::FormatBytes(r.Capacity)), Cell::Text(common::FormatBytes(r.Free)),
                     Cell::Text(common::FormatBytes(r.Used)),
                     Cell::Text(StateColumn({r.State, r.Progress, r.Status}, true))});
  }
  PrintTable(*o.out, {"DG ID", "Mode", "VD Num", "Capacity", "Free", "Used", "State"}, table);
}

Error RunDg(Shell& sh, Command& cmd, const DgOptions& opt) {
  std::vector<DriveGroup> rows;
  // When only md groups were named, the request is skipped, as it would otherwise go out with
  // neither IDs nor the all flag.
  if (opt.all || !opt.native.empty()) {
    vlapi::DriveGroupListRequest req;
    for (int32_t id : opt.native) req.add_dg_ids(id);
    req.set_all(opt.all);
    vlapi::DriveGroupListReply reply;
    if (Error err = Call(sh, &vlapi::VorlaAPI::Stub::DriveGroupList, req, &reply)) return Fail(sh, cmd, err);
    for (const auto& dg : reply.drive_groups()) {
      const StateTexts st = GetDGAState(dg);
      // Block counts are in units of 4096 bytes: 256 blocks become 1048576 bytes.
      rows.push_back({dg.dg_id(), DgModeText(dg.mode()), dg.vd_num(), dg.block_num() * 4096,
                      dg.free_block_num() * 4096, dg.used_block_num() * 4096, st.state, st.progress, st.status});
    }
  }
  vlapi::MDConfig md;
  // LoadMDConfig returns true on failure. Here a failed load just leaves out the md groups,
  // whereas RunPd reports it as an error.
  if (!mdutil::LoadMDConfig(&md)) {
    std::map<uint32_t, vlapi::MDDriveGroup> dgs(md.dg_map().begin(), md.dg_map().end());
    for (const auto& [_, dg] : dgs) {
      // With --dg-id=0 the md list is empty while all is false, so every md group is skipped.
      if (!opt.all && std::find(opt.md.begin(), opt.md.end(), dg.id()) == opt.md.end()) continue;
      // An md group is shown as fully used: free is 0 and used equals the capacity. The two empty
      // strings are progress and status.
      rows.push_back({dg.id(), dg.mode(), dg.vds_size(), dg.capacity(), 0, dg.capacity(), mdutil::GetDGState(dg),
                      "", ""});
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.DgId < b.DgId; });
  return Finish(sh, cmd, rows, PrintDg);
}

// ---- virtual_drive

struct VdOptions {
  // all is cleared by either filter, while dg_all and vd_all record which one was given. With just
  // --vd-id=1, dg_all stays true, so both sources are searched for that ID.
  bool all = true, dg_all = true, vd_all = true;
  std::vector<int32_t> native, md, vds;
};

void PrintVd(const Output& o, const CommandId&, const std::vector<VirtualDrive>& rows) {
  if (rows.empty()) {
    *o.err << "No VDs can be listed\n";
    return;
  }
  std::vector<Row> table;
  for (const auto& r : rows) {
    table.push_back({Cell::Int(r.VdId), Cell::Int(r.DgId), Cell::Text(common::FormatBytes(r.Size)),
                     Cell::Text(r.DevPath), Cell::Text(r.State), Cell::Bool(r.Exported)});
  }
  PrintTable(*o.out, {"VD ID", "DG ID", "Size", "Device Path", "State", "Exported"}, table);
}

Error RunVd(Shell& sh, Command& cmd, const VdOptions& opt) {
  std::vector<VirtualDrive> rows;
  if (opt.dg_all || !opt.native.empty()) {
    vlapi::VirtualDriveListRequest req;
    for (int32_t id : opt.native) req.add_dg_ids(id);
    // The VD IDs are sent to the server, which applies them; the md loop below has to do its own
    // matching.
    for (int32_t id : opt.vds) req.add_vd_ids(id);
    req.set_all(opt.all);
    vlapi::VirtualDriveListReply reply;
    if (Error err = Call(sh, &vlapi::VorlaAPI::Stub::VirtualDriveList, req, &reply)) return Fail(sh, cmd, err);
    for (const auto& vd : reply.virtual_drives()) {
      rows.push_back({vd.vd_id(), vd.dg_id(), vd.block_num() * 4096, vd.dev_path(), DgStateText(vd.state()),
                      vd.exported()});
    }
  }
  vlapi::MDConfig md;
  // The order of the tests matters: when only server groups were named, the configuration is not
  // read at all.
  if ((opt.dg_all || !opt.md.empty()) && !mdutil::LoadMDConfig(&md)) {
    std::map<uint32_t, vlapi::MDDriveGroup> dgs(md.dg_map().begin(), md.dg_map().end());
    for (const auto& [_, dg] : dgs) {
      if (!opt.dg_all && std::find(opt.md.begin(), opt.md.end(), dg.id()) == opt.md.end()) continue;
      std::map<int32_t, vlapi::MDVirtualDrive> vds(dg.vds().begin(), dg.vds().end());
      for (const auto& [__, vd] : vds) {
        // A VD ID is matched within each selected group, so --vd-id=0 can yield one drive from
        // several groups.
        if (!opt.vd_all && std::find(opt.vds.begin(), opt.vds.end(), vd.id()) == opt.vds.end()) continue;
        // Path and state are resolved from the array's uuid at the time of listing; md drives are
        // always shown as not exported.
        rows.push_back({vd.id(), vd.dg_id(), vd.capacity(), mdutil::MdDevPathByUUID(vd.md_uuid()),
                        MdVdState(vd.md_uuid()), false});
      }
    }
  }
  // Sorts by group alone. Being stable, it keeps the server's reply order within a group, and the
  // map's key order for md drives.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.DgId < b.DgId; });
  return Finish(sh, cmd, rows, PrintVd);
}

Error Usage(Shell& sh, Command& cmd, Error err) {
  OutputCommandResult(sh.output, cmd.Id(), err);
  return err;
}

Error NoArgsCheck(Shell& sh, Command& cmd) {
  // The text is passed as an argument to "{}", so braces in what the user typed are not taken as
  // placeholders.
  if (auto e = common::NoArgs(cmd.args)) return Usage(sh, cmd, SyntaxError("{}", *e));
  return {};
}

}  // namespace

std::unique_ptr<Command> NewListNVMeDriveCmd() {
  auto cmd = std::make_unique<Command>("nvme_drive", "List NVMe drives", "List NVMe drives");
  cmd->aliases = {"nd"};
  cmd->example = Examples({{"List all NVMe drives that can be created as PD.", "vorlactl list nvme_drive"}});
  cmd->AddInt32("numa-node", "n", -1, "Filter by numa node");
  cmd->pre_run = NoArgsCheck;
  // RunNVMe reads its one flag directly, so this command needs no shared options.
  cmd->run = RunNVMe;
  return cmd;
}

std::unique_ptr<Command> NewListPhysicalDriveCmd() {
  auto cmd = std::make_unique<Command>("physical_drive", "List physical drives", "List physical drives");
  cmd->aliases = {"pd"};
  cmd->example = Examples({{"List all PDs on vorla", "vorlactl list physical_drive"},
                           {"List PDs not belong to any DG", "vorlactl list physical_drive --free"},
                           {"List PDs in DG0", "vorlactl list physical_drive --dg-id=0"},
                           {"List locating PDs", "vorlactl list physical_drive --locating"}});
  cmd->AddInt32("dg-id", "d", -1, "Filter result by drive group ID");
  cmd->AddInt32("numa-node", "n", -1, "Filter by numa node");
  cmd->AddBool("free", "f", "List unused PDs");
  cmd->AddBool("locating", "l", "List locating PDs");
  // Owned by both lambdas, so the options outlive this function and carry the parsed flags from
  // pre_run to run.
  auto opt = std::make_shared<PdOptions>();
  cmd->pre_run = [opt](Shell& sh, Command& c) {
    if (Error err = NoArgsCheck(sh, c)) return err;
    opt->DgId = c.GetInt32("dg-id");
    opt->NumaNode = c.GetInt32("numa-node");
    opt->Free = c.GetBool("free");
    opt->Locating = c.GetBool("locating");
    // Set again on each pass because the struct is shared, and the check below only ever clears
    // it.
    opt->All = true;
    if (opt->Free && opt->DgId != -1) return Usage(sh, c, SyntaxError("Cannot specify DG when listing free PDs"));
    // --locating leaves All set, because RunPd picks out the locating drives from the full reply.
    if (opt->DgId != -1 || opt->Free) opt->All = false;
    return Error();
  };
  cmd->run = [opt](Shell& sh, Command& c) { return RunPd(sh, c, *opt); };
  return cmd;
}

std::unique_ptr<Command> NewListDriveGroupCmd() {
  auto cmd = std::make_unique<Command>("drive_group", "List drive groups", "List drive groups");
  cmd->aliases = {"dg"};
  cmd->example = Examples({{"List all DGs on vorla", "vorlactl list drive_group"},
                           {"List DG0", "vorlactl list drive_group --dg-id=0"}});
  cmd->AddStringList("dg-id", "d", "Filter result by drive group ID");
  auto opt = std::make_shared<DgOptions>();
  cmd->pre_run = [opt](Shell& sh, Command& c) {
    if (Error err = NoArgsCheck(sh, c)) return err;
    // The options are reset to their defaults after this, so IDs are not added to those of an
    // earlier pass.
    const auto raw = c.GetStringList("dg-id");
    *opt = DgOptions();
    if (!raw.empty()) {
      opt->all = false;
      std::vector<int32_t> ids;
      // Accepts ranges and lists: "0-2,5" becomes 0, 1, 2 and 5. A value other than null here is
      // the parser's complaint.
      if (auto e = common::ParseRangedStr2Int32(raw, &ids)) {
        return Usage(sh, c, SyntaxError("Specified DG ID in incorrect format: {}", *e));
      }
      SplitIds(ids, &opt->native, &opt->md);
    }
    return Error();
  };
  cmd->run = [opt](Shell& sh, Command& c) { return RunDg(sh, c, *opt); };
  return cmd;
}

std::unique_ptr<Command> NewListVirtualDriveCmd() {
  auto cmd = std::make_unique<Command>("virtual_drive", "List virtual drives", "List virtual drives");
  cmd->aliases = {"vd"};
  cmd->example = Examples({{"List all VDs", "vorlactl list virtual_drive"},
                           {"List all VDs of DG0", "vorlactl list virtual_drive --dg-id=0"},
                           {"List VD0, 1, 2 and 5 of DG0", "vorlactl list virtual_drive --dg-id=0 --vd-id=0-2,5"}});
  cmd->AddStringList("dg-id", "d", "List VDs of certain DG IDs");
  cmd->AddStringList("vd-id", "v", "List certain VD IDs");
  auto opt = std::make_shared<VdOptions>();
  cmd->pre_run = [opt](Shell& sh, Command& c) {
    if (Error err = NoArgsCheck(sh, c)) return err;
    *opt = VdOptions();
    const auto dgs = c.GetStringList("dg-id");
    const auto vds = c.GetStringList("vd-id");
    if (!dgs.empty()) {
      opt->all = opt->dg_all = false;
      std::vector<int32_t> ids;
      if (auto e = common::ParseRangedStr2Int32(dgs, &ids)) {
        return Usage(sh, c, SyntaxError("Specified DG ID in incorrect format: {}", *e));
      }
      SplitIds(ids, &opt->native, &opt->md);
    }
    if (!vds.empty()) {
      opt->all = opt->vd_all = false;
      // Parsed straight into the options: VD IDs are not split, since the same numbers can occur
      // in server and md groups.
      if (auto e = common::ParseRangedStr2Int32(vds, &opt->vds)) {
        return Usage(sh, c, SyntaxError("Specified VD ID in incorrect format: {}", *e));
      }
    }
    return Error();
  };
  cmd->run = [opt](Shell& sh, Command& c) { return RunVd(sh, c, *opt); };
  return cmd;
}

}  // namespace list

std::unique_ptr<Command> NewListCmd() {
  auto cmd = std::make_unique<Command>("list", "List RAID component", "List RAID components.");
  cmd->aliases = {"l", "ls"};
  cmd->example = Examples({{"List all NVMe drives that can be created as PD.", "vorlactl list nvme_drive"},
                           {"List all physical drives.", "vorlactl list physical_drive"},
                           {"List all drive groups.", "vorlactl list drive_group"},
                           {"List all virtual drives.", "vorlactl list virtual_drive"},
                           {"List all event.", "vorlactl list event"}});
  // The subcommands set only pre_run, so this is the one place where the shared check is attached.
  cmd->persistent_pre_run = CommonCheck;
  cmd->Add(list::NewListNVMeDriveCmd());
  cmd->Add(list::NewListPhysicalDriveCmd());
  cmd->Add(list::NewListDriveGroupCmd());
  cmd->Add(list::NewListVirtualDriveCmd());
  cmd->Add(list::NewListEventCmd());
  return cmd;
}

}  // namespace vorla::ctl
