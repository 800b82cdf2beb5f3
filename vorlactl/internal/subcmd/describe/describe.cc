// describe drive_group, virtual_drive and physical_drive: label lines or the JSON record.
#include "vorlactl/internal/subcmd/describe/describe.h"

#include <fmt/format.h>

#include "api/api_consts.h"
#include "vorlactl/internal/mdutil/mdutil.h"
#include "vorlactl/internal/subcmd/groups.h"
#include "vorlactl/internal/vloutput/state.h"
#include "vorlactl/internal/vloutput/table.h"
#include "vorlactl/internal/vlutils/call.h"
#include "vorlactl/internal/vlutils/check.h"
#include "vorlactl/internal/vlutils/events.h"
#include "vorlactl/pkg/common/ids.h"
#include "vorlactl/pkg/common/sizes.h"

namespace vorla::ctl {

namespace describe {

// A member of a group at its position (0 .. members - 1), as mdadm --detail lists its devices.
struct DriveGroupMember {
  // Position is the index of the drive in the server's pd_ids list, so it follows the order of
  // that list and not the numeric order of the ids: pd_ids 4, 2, 7 put PD2 at position 1.
  int32_t Position = 0, PdId = 0;
  // The three texts stay apart so that JSON can carry each under its own key; PrintDg joins them
  // through StateColumn. Members of an md group leave Progress and Status empty.
  std::string State, Progress, Status;
};

// A hot spare that serves the group, and every group it serves (the "hotspare" text of describe pd).
struct DriveGroupSpare {
  int32_t PdId = 0;
  // Kept as the raw scope text, for example "0, 1". JSON shows it unchanged, while PrintDg turns
  // it into "DG0, DG1" with SpareScopeText.
  std::string Hotspare;
};

// Filled by DgRun from one of two sources, the server or the md configuration, then handed to
// PrintDg or to_json. A field that the chosen source does not supply keeps its default.
struct DriveGroupDescribeResult {
  int32_t DgId = 0;
  std::string Mode;
  // Bytes. For an md group Capacity and Used are equal and Free stays 0.
  uint64_t Capacity = 0, Free = 0, Used = 0;
  std::string State, Progress, Status;
  // Same order as Members: PdIds[i] is the PdId of the member at position i.
  std::vector<int32_t> PdIds;
  int32_t NumOfVds = 0;
  std::map<std::string, std::string> Attrs;
  std::vector<DriveGroupMember> Members;
  std::vector<DriveGroupSpare> Spares;
  uint64_t StripSize = 0, StripeSize = 0;  // bytes; 0 when not known (an imported md group)
};

// One network endpoint through which a virtual drive is reached. A drive can have several, and
// VdRun fills them by position, so the order of the fields matters.
struct VirtualDriveExportedTarget {
  int32_t Port = 0;
  std::string TransType, Address, Interface, AddrFamily, ServiceId;
};

// VdRun assigns the server case from a braced list, by position. VdId and DgId have the same type,
// so swapping them here would still compile and would silently exchange the two numbers; change
// the list together with this struct.
struct VirtualDriveDescribeResult {
  int32_t VdId = 0, DgId = 0;
  std::string Model, NQN, DevicePath;
  uint64_t Size = 0;
  std::string State, Description;
  std::vector<VirtualDriveExportedTarget> Exported;
};

// PdRun fills this from a braced list too, in the order slot, group, drive. Keep both orders
// equal: the three ids share a type and the compiler would accept a mix-up.
struct PhysicalDriveResult {
  int32_t SlotId = 0, DgId = 0, PdId = 0;
  std::string Guid, Model, Serial;
  uint64_t Capacity = 0;
  std::string State, Progress, Status, Devpath;
  std::map<std::string, std::string> Attrs;
  // Text and not a number, because a drive without a node is shown as "N/A". It stays empty for an
  // md drive.
  std::string Numa;
  std::vector<KeyValue> SMARTLog;
};

// The to_json overloads are found by argument-dependent lookup, so each must stay in the namespace
// of its struct. The drive group record relies on this one to convert its Members vector.
void to_json(Json& j, const DriveGroupMember& m) {
  j = Json{{"Position", m.Position}, {"PdId", m.PdId},         {"State", m.State},
           {"Progress", m.Progress}, {"Status", m.Status}};
}
void to_json(Json& j, const DriveGroupSpare& s) { j = Json{{"PdId", s.PdId}, {"Hotspare", s.Hotspare}}; }
// The keys are what scripts read, so renaming a field here must leave its key alone. Sizes go out
// as plain byte counts, and the state parts are not joined as they are in the text form.
void to_json(Json& j, const DriveGroupDescribeResult& r) {
  j = Json{{"DgId", r.DgId},         {"Mode", r.Mode},         {"Capacity", r.Capacity}, {"Free", r.Free},
           {"Used", r.Used},         {"State", r.State},       {"Progress", r.Progress}, {"Status", r.Status},
           {"PdIds", r.PdIds},       {"NumOfVds", r.NumOfVds}, {"Attrs", r.Attrs},       {"Members", r.Members},
           {"Spares", r.Spares},     {"StripSize", r.StripSize}, {"StripeSize", r.StripeSize}};
}
// TransType and AddrFamily are spelled out in JSON as TransportType and AddressFamily.
void to_json(Json& j, const VirtualDriveExportedTarget& t) {
  j = Json{{"Port", t.Port},           {"TransportType", t.TransType},  {"Address", t.Address},
           {"Interface", t.Interface}, {"AddressFamily", t.AddrFamily}, {"ServiceId", t.ServiceId}};
}
void to_json(Json& j, const VirtualDriveDescribeResult& r) {
  j = Json{{"VdId", r.VdId},   {"DgId", r.DgId},   {"Model", r.Model},         {"NQN", r.NQN},
           {"DevicePath", r.DevicePath}, {"Size", r.Size}, {"State", r.State}, {"Description", r.Description},
           {"Exported", Json(r.Exported)}};
  // States the empty case outright: a drive without targets has "Exported": [], so a reader can
  // iterate over the key without first testing for null.
  if (r.Exported.empty()) j["Exported"] = Json::array();
}
// Each pair becomes an object of its own instead of a key in one large object, which keeps the
// lines of the SMART log in their order.
void to_json(Json& j, const KeyValue& kv) { j = Json{{"Key", kv.K}, {"Value", kv.V}}; }
void to_json(Json& j, const PhysicalDriveResult& r) {
  // Several keys differ from the field names: GUID, DevicePath, NumaNode, and Attributes, which
  // the drive group record calls Attrs.
  j = Json{{"SlotId", r.SlotId}, {"DgId", r.DgId},       {"PdId", r.PdId},         {"GUID", r.Guid},
           {"Model", r.Model},   {"Serial", r.Serial},   {"Capacity", r.Capacity}, {"State", r.State},
           {"Progress", r.Progress}, {"Status", r.Status}, {"DevicePath", r.Devpath}, {"Attributes", r.Attrs},
           {"NumaNode", r.Numa}, {"SMARTLog", r.SMARTLog}};
  // As with Exported, no entries means an empty array. This is the case for an md drive, whose log
  // is not filled.
  if (r.SMARTLog.empty()) j["SMARTLog"] = Json::array();
}

// Produces the digits by repeated division by ten, as std::to_string has no overload for 128-bit
// integers.
std::string ParseBigIntToString(uint64_t low, uint64_t high) {
  // The cast must come before the shift, since shifting a 64-bit value by 64 is undefined. high =
  // 1 and low = 0 give 18446744073709551616.
  unsigned __int128 v = (static_cast<unsigned __int128>(high) << 64) | low;
  // The loop below emits no digit for zero and would return an empty string.
  if (v == 0) return "0";
  std::string s;
  while (v != 0) {
    // Division yields the lowest digit first, so each one goes to the front: 120 gives "0", then
    // "20", then "120". The largest value has 39 digits, so the repeated shifting costs little.
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return s;
}

// Turns the message into label and value pairs that serve both outputs: the labels are the left
// column of the text form and the "Key" values in JSON, so rewording one changes both. The
// temperature is taken as Celsius and the Kelvin figure is derived by adding 273, so 35 becomes
// "35°C (308 Kelvin)".
std::vector<KeyValue> ParseSMARTLog(const vlapi::NVMeSMARTLog& l) {
  // Takes the low half first and the high half second. Both are plain integers, so a swapped pair
  // would compile and print a wrong number.
  auto big = ParseBigIntToString;
  return {
      {"Critical Warning", std::to_string(l.critical_warning())},
      {"Composite Temperature", fmt::format("{}°C ({} Kelvin)", l.temperature(), l.temperature() + 273)},
      {"Available Spare", fmt::format("{}%", l.available_spare())},
      {"Available Spare Threshold", fmt::format("{}%", l.spare_thresh())},
      {"Percentage Used", fmt::format("{}%", l.percent_used())},
      {"Endurance Group Critical Warning Summary", std::to_string(l.endurance_group_critical_warning_summary())},
      {"Data Units Read", big(l.data_units_read_low(), l.data_units_read_high())},
      {"Data Units Written", big(l.data_units_written_low(), l.data_units_written_high())},
      {"Host Read Commands", big(l.host_reads_low(), l.host_reads_high())},
      {"Host Write Commands", big(l.host_writes_low(), l.host_writes_high())},
      {"Controller Busy Time", big(l.controller_busy_time_low(), l.controller_busy_time_high())},
      {"Power Cycles", big(l.power_cycles_low(), l.power_cycles_high())},
      {"Power On Hours", big(l.power_on_hours_low(), l.power_on_hours_high())},
      {"Unsafe Shutdown", big(l.unsafe_shutdown_low(), l.unsafe_shutdown_high())},
      {"Media and Data Integrity Errors", big(l.media_errors_low(), l.media_errors_high())},
      {"Number of Error Information Log Entries",
       big(l.number_of_error_log_entries_low(), l.number_of_error_log_entries_high())},
      {"Warning Composite Temperature Time", std::to_string(l.warning_composite_temperature_time())},
      {"Critical Composite Temperature Time", std::to_string(l.critical_composite_temperature_time())},
      {"Thermal Management T1 Transition Count", std::to_string(l.thermal_temperature_1_transition_count())},
      {"Thermal Management T2 Transition Count", std::to_string(l.thermal_temperature_2_transition_count())},
      {"Thermal Management T1 Total Time", std::to_string(l.thermal_temperature_1_total_time())},
      {"Thermal Management T2 Total Time", std::to_string(l.thermal_temperature_2_total_time())},
  };
}

namespace {

// Left-aligned in `width` characters (code points, so "°" counts once).
std::string PadRight(const std::string& s, size_t width) {
  // Counting bytes would pad short here, because "°" takes two bytes in UTF-8 but one column on
  // the screen.
  const size_t w = DisplayWidth(s);
  // Text that is already wide enough is returned whole, not cut. The test also keeps the unsigned
  // subtraction from wrapping to a huge count.
  return w >= width ? s : s + std::string(width - w, ' ');
}

}  // namespace

// Values start in column 20. Label("") gives 20 blanks, which is how continuation lines are
// indented under a heading; a label of 20 characters or more would touch its value.
std::string Label(const std::string& label) { return PadRight(label, 20); }

namespace {

// Prints the failure and returns the same error, so that a caller can leave with one "return
// Report(...)". An Error converts to true when it holds a failure, which is what the "if (Error
// err = ...)" tests rely on.
Error Report(Shell& sh, Command& cmd, Error err) {
  OutputCommandResult(sh.output, cmd.Id(), err);
  return err;
}

// Gives the ids in brackets with blanks between them: 0 and 3 become "[0 3]".
std::string IdList(const std::vector<int32_t>& ids) {
  std::vector<std::string> t;
  for (int32_t id : ids) t.push_back(std::to_string(id));
  return common::ListText(t);
}

// The heading is printed even when there are no attributes. Iterating the std::map lists them
// sorted by key, so the output does not depend on the order in which the server sent them.
void PrintAttrs(std::ostream& out, const std::map<std::string, std::string>& attrs) {
  out << Label("Attributes:") << "\n";
  for (const auto& [k, v] : attrs) out << Label("") << k << " = " << v << "\n";
}

// A signed decimal that must fit in `bits` bits.
common::ErrorText ParseBits(const std::string& text, int bits, int64_t* v) { return common::ParseInt(text, bits, v); }

// ---- drive_group

void PrintDg(const Output& o, const CommandId&, const DriveGroupDescribeResult& r) {
  // Used for the text format only; DgRun passes this function and the record together, and the
  // JSON form comes from to_json. A new field therefore needs an entry in both.
  std::ostream& out = *o.out;
  out << Label("DG ID:") << r.DgId << "\n"
      << Label("Mode:") << r.Mode << "\n"
      << Label("Capacity:") << common::FormatBytesExact(r.Capacity) << "\n"
      << Label("Free Space:") << common::FormatBytesExact(r.Free) << "\n"
      << Label("Used Space:") << common::FormatBytesExact(r.Used) << "\n"
      << Label("State:") << StateColumn({r.State, r.Progress, r.Status}, false) << "\n"
      << Label("PD IDs:") << IdList(r.PdIds) << "\n"
      << Label("Number of VDs:") << r.NumOfVds << "\n";
  PrintAttrs(out, r.Attrs);
  // Each member by position, the spares that serve the group, the layout.
  out << Label("Members:") << "\n";
  // A member line reads like "2: PD7 REBUILD (25.00% in-progress)", with the position first and
  // the drive id after "PD".
  for (const auto& m : r.Members) {
    out << Label("") << m.Position << ": PD" << m.PdId << " " << StateColumn({m.State, m.Progress, m.Status}, false)
        << "\n";
  }
  std::string spares;
  for (const auto& s : r.Spares) {
    // The separator is part of the prefix, so the first spare gets none: "PD8 (global), PD9 (DG0,
    // DG1)".
    spares += (spares.empty() ? "PD" : ", PD") + std::to_string(s.PdId) + " (" + SpareScopeText(s.Hotspare) + ")";
  }
  out << Label("Hot Spares:") << (spares.empty() ? "none" : spares) << "\n";
  // Zero marks a layout that is not known, and both lines are left out. StripeSize is not tested:
  // a known strip can go with a data size of 0, as for a RAID6 group with two members, and "0 B"
  // is then printed.
  if (r.StripSize != 0) {
    out << Label("Strip Size:") << common::FormatIBytes(r.StripSize) << " per member\n"
        << Label("Stripe Size:") << common::FormatIBytes(r.StripeSize) << " of data per row\n";
  }
}

// Whether a spare whose scope is `scope` ("global", "0, 2", ...) serves group `dg`.
bool SpareServes(const std::string& scope, int32_t dg) {
  // Compares whole items, not substrings, so a spare for group 1 is not taken for one of group 10.
  for (const auto& item : SpareScopeItems(scope)) {
    if (item == "global" || item == std::to_string(dg)) return true;
  }
  return false;
}

// The members' states (every drive of the server in one list) and the spares that serve the group (one
// describe each, for its scope).
Error FillMembersAndSpares(Shell& sh, const vlapi::DriveGroupInfo& dg, DriveGroupDescribeResult* r) {
  vlapi::PhysicalDriveListRequest req;
  // Not limited to the described group, because the spares looked for below need not belong to it.
  req.set_dg_id(-1);
  req.set_all(true);
  vlapi::PhysicalDriveListReply reply;
  // Errors are returned unprinted from here; DgRun reports them. A failure in this step fails the
  // whole command instead of giving a record without members.
  if (Error err = Call(sh, &vlapi::VorlaAPI::Stub::PhysicalDriveList, req, &reply)) return err;
  // The pointers refer to elements of reply, which must stay alive and unchanged while the map is
  // in use. The map also sorts by id, so spares come out in ascending order.
  std::map<uint32_t, const vlapi::PhysicalDriveAbstract*> by_id;
  for (const auto& pd : reply.physical_drives()) by_id[pd.pd_id()] = &pd;
  // Walks the group's own list and not the drive list, since its order defines the positions.
  for (int i = 0; i < dg.pd_ids_size(); ++i) {
    DriveGroupMember m;
    m.Position = i;
    m.PdId = dg.pd_ids(i);
    auto it = by_id.find(static_cast<uint32_t>(m.PdId));
    // A drive that the list does not contain still gets an entry, marked UNKNOWN, so that the
    // members after it keep their positions.
    const StateTexts st = it != by_id.end() ? GetPDAState(*it->second) : StateTexts{"UNKNOWN", "", ""};
    m.State = st.state;
    m.Progress = st.progress;
    m.Status = st.status;
    r->Members.push_back(std::move(m));
  }
  for (const auto& [id, pd] : by_id) {
    // Tested before SpareScope because that call costs a request to the server for each drive it
    // is made for.
    if (pd->state() != vlapi::PDS_HOTSPARE) continue;
    std::string scope;
    if (Error err = SpareScope(sh, id, &scope)) return err;
    // The unparsed scope is stored, so JSON also shows the other groups that share the spare.
    if (SpareServes(scope, dg.dg_id())) r->Spares.push_back({static_cast<int32_t>(id), scope});
  }
  r->StripSize = kStripBytes;
  // Counts data only, without parity: three RAID5 members hold 2 * 4096 = 8192 bytes per row.
  r->StripeSize = StripeRowBytes(dg.mode(), dg.pd_ids_size());
  return {};
}

// Collects the record from one of two places and prints it at the end, so a failure on the way
// leaves no partial output. pre_run has already limited id to -8 .. 7.
Error DgRun(Shell& sh, Command& cmd, int32_t id) {
  DriveGroupDescribeResult r;
  // Ids up to 3, negative ones included, are asked from the server; 4 .. 7 are looked up in the md
  // configuration without calling it.
  if (id <= 3) {
    vlapi::DriveGroupDescribeRequest req;
    req.set_dg_id(id);
    vlapi::DriveGroupDescribeReply reply;
    if (Error err = Call(sh, &vlapi::VorlaAPI::Stub::DriveGroupDescribe, req, &reply)) return Report(sh, cmd, err);
    const auto& dg = reply.drive_group();
    r.DgId = dg.dg_id();
    r.Mode = DgModeText(dg.mode());
    // Rescue mode wins when both flags are set, so one suffix at most is added.
    if (dg.is_rescue_mode_enabled()) {
      r.Mode += " (Rescue)";
    } else if (dg.is_readonly_mode_enabled()) {
      r.Mode += " (Read-Only)";
    }
    // The server counts in blocks of 4096 bytes: 244140625 blocks are 1000000000000 bytes.
    r.Capacity = dg.block_num() * 4096;
    r.Free = dg.free_block_num() * 4096;
    r.Used = dg.used_block_num() * 4096;
    const StateTexts st = GetDGIState(dg);
    r.State = st.state;
    r.Progress = st.progress;
    r.Status = st.status;
    r.PdIds.assign(dg.pd_ids().begin(), dg.pd_ids().end());
    r.NumOfVds = dg.vd_num();
    r.Attrs = {dg.attrs().begin(), dg.attrs().end()};
    // Runs further requests after the describe call, so the member states may be slightly newer
    // than the group state shown above them.
    if (Error err = FillMembersAndSpares(sh, dg, &r)) return Report(sh, cmd, err);
  } else {
    vlapi::MDConfig md;
    // LoadMDConfig yields true on failure, hence the negation.
    const bool loaded = !mdutil::LoadMDConfig(&md);
    auto it = md.dg_map().find(static_cast<uint32_t>(id));
    // A configuration that cannot be loaded and a group that is not in it give the same message.
    if (!loaded || it == md.dg_map().end()) {
      // A plain error: the status line alone, no JSON record.
      return PrintCommandResult(sh.output, cmd.Id(), Error::Plain(fmt::format("DG{} does not exist", id)),
                                fmt::format("DG{}", id));
    }
    const auto& dg = it->second;
    r.DgId = dg.id();
    r.Mode = dg.mode();
    // The whole capacity counts as used, and Free keeps its 0. The strip and stripe sizes are not
    // set either, which hides their lines in the text form.
    r.Capacity = r.Used = dg.capacity();
    r.State = mdutil::GetDGState(dg);
    // Copied into a std::map because a protobuf map has no defined iteration order; without this
    // the positions could differ between runs.
    std::map<int32_t, std::string> pds(dg.pds().begin(), dg.pds().end());
    for (const auto& [pd, guid] : pds) {
      // md keeps no member order here: positions follow the ids.
      r.PdIds.push_back(pd);
      // The size before the insertion is the next free position, so the first member gets 0.
      r.Members.push_back({static_cast<int32_t>(r.Members.size()), pd, mdutil::GetPDState(dg, TrimSpace(guid)), "", ""});
    }
    r.NumOfVds = dg.vds_size();
  }
  // The single exit for success from both branches. It receives the record and the text printer,
  // and the output settings decide which form is written.
  OutputCommandResult(sh.output, cmd.Id(), Error(), r, PrintDg);
  return {};
}

// ---- virtual_drive

void PrintVd(const Output& o, const CommandId&, const VirtualDriveDescribeResult& r) {
  std::ostream& out = *o.out;
  out << Label("DG ID:") << r.DgId << "\n"
      << Label("VD ID:") << r.VdId << "\n"
      << Label("Model:") << r.Model << "\n"
      << Label("NQN:") << r.NQN << "\n"
      << Label("DevicePath:") << r.DevicePath << "\n"
      << Label("Size:") << common::FormatBytesExact(r.Size) << "\n"
      << Label("State:") << r.State << "\n"
      << Label("Description:") << r.Description << "\n";
  // With no targets the value sits on the label's own line as "[]"; otherwise the line ends after
  // the label and the table starts at the left margin below it.
  if (r.Exported.empty()) {
    out << Label("Exported:") << "[]\n";
    return;
  }
  out << Label("Exported:") << "\n";
  std::vector<Row> rows;
  for (const auto& t : r.Exported) {
    // Six cells in the order of the six headings passed to PrintTable; a new column has to be
    // added in both places.
    rows.push_back({Cell::Int(t.Port), Cell::Text(t.TransType), Cell::Text(t.Address), Cell::Text(t.Interface),
                    Cell::Text(t.AddrFamily), Cell::Text(t.ServiceId)});
  }
  PrintTable(out, {"Port", "Transport Type", "Address", "Interface", "Address Family", "Service Id"}, rows);
}

// Same division as DgRun: groups up to 3 come from the server, higher ones from the md
// configuration.
Error VdRun(Shell& sh, Command& cmd, int32_t dg_id, int32_t vd_id) {
  VirtualDriveDescribeResult r;
  if (dg_id <= 3) {
    vlapi::VirtualDriveDescribeRequest req;
    req.set_dg_id(dg_id);
    req.set_vd_id(vd_id);
    vlapi::VirtualDriveDescribeReply reply;
    if (Error err = Call(sh, &vlapi::VorlaAPI::Stub::VirtualDriveDescribe, req, &reply)) return Report(sh, cmd, err);
    const auto& vd = reply.virtual_drive();
    // Follows the field order of the struct. The last element leaves Exported empty for the loop
    // below, and the size is converted from 4096-byte blocks to bytes.
    r = {vd.vd_id(), vd.dg_id(), vd.model(), vd.nqn(), vd.dev_path(), vd.block_num() * 4096,
         DgStateText(vd.state()), vd.description(), {}};
    for (const auto& t : vd.exported_targets()) {
      // The address and the interface name both sit in the nested iface_ip message; the address
      // goes first.
      r.Exported.push_back({t.port_id(), t.trans_type(), t.iface_ip().ip(), t.iface_ip().interface(), t.addr_fam(),
                            t.srvc_id()});
    }
  } else {
    vlapi::MDConfig md;
    const bool loaded = !mdutil::LoadMDConfig(&md);
    auto dg = md.dg_map().find(static_cast<uint32_t>(dg_id));
    // Goes through Report, unlike the md branch of DgRun, which prints a plain status line. It
    // must also precede the drive lookup, which dereferences dg.
    if (!loaded || dg == md.dg_map().end()) return Report(sh, cmd, NonExistError("DG{} does not exist", dg_id));
    auto vd = dg->second.vds().find(vd_id);
    if (vd == dg->second.vds().end()) return Report(sh, cmd, NonExistError("VD{} does not exist", vd_id));
    const auto& v = vd->second;
    r.VdId = v.id();
    r.DgId = v.dg_id();
    r.Model = "VORLA MD";
    // Composed from the fixed prefix and the array's UUID, joined by a colon. Description and
    // Exported have no source in this branch and stay empty.
    r.NQN = std::string(kProductNqnPrefix) + ":" + v.md_uuid();
    r.DevicePath = mdutil::MdDevPathByUUID(v.md_uuid());
    r.Size = v.capacity();
    mdutil::MD info;
    // A true result means the array could not be read. The drive is then shown as OFFLINE and the
    // command still succeeds.
    if (mdutil::GetMDInfoByUUID(v.md_uuid(), &info)) {
      r.State = "OFFLINE";
    } else {
      // Progress is added for REBUILD alone, with two decimals: a SyncStatus of 12.5 gives
      // "REBUILD (12.50%)".
      r.State = info.State == "REBUILD" ? fmt::format("{} ({:.2f}%)", info.State, info.SyncStatus) : info.State;
    }
  }
  OutputCommandResult(sh.output, cmd.Id(), Error(), r, PrintVd);
  return {};
}

// ---- physical_drive

void PrintPd(const Output& o, const CommandId&, const PhysicalDriveResult& r) {
  std::ostream& out = *o.out;
  out << Label("PD ID:") << r.PdId << "\n"
      << Label("DG ID:") << r.DgId << "\n"
      << Label("Slot ID:") << r.SlotId << "\n"
      << Label("GUID:") << r.Guid << "\n"
      << Label("Model:") << r.Model << "\n"
      << Label("Serial:") << r.Serial << "\n"
      << Label("Capacity:") << common::FormatBytes(r.Capacity) << "\n"
      << Label("State:") << StateColumn({r.State, r.Progress, r.Status}, false) << "\n"
      << Label("Device Path:") << r.Devpath << "\n"
      << Label("Numa Node:") << r.Numa << "\n";
  PrintAttrs(out, r.Attrs);
  out << Label("SMART Log:") << "\n";
  // Both columns are padded by characters, so the temperature line keeps its alignment. The
  // longest key, "Endurance Group Critical Warning Summary", fills the 40 columns exactly.
  for (const auto& kv : r.SMARTLog) out << Label("") << PadRight(kv.K, 40) << " : " << PadRight(kv.V, 30) << "\n";
}

// Same shape as DgRun, with the border between the two sources at 31.
Error PdRun(Shell& sh, Command& cmd, int32_t id) {
  PhysicalDriveResult r;
  // Negative ids take this branch too, so 4294967295, which pre_run turns into -1, is sent to the
  // server.
  if (id <= 31) {
    vlapi::PhysicalDriveDescribeRequest req;
    req.set_pd_id(id);
    vlapi::PhysicalDriveDescribeReply reply;
    if (Error err = Call(sh, &vlapi::VorlaAPI::Stub::PhysicalDriveDescribe, req, &reply)) return Report(sh, cmd, err);
    const auto& pd = reply.physical_drive();
    const StateTexts st = GetPDIState(pd);
    // In the field order of PhysicalDriveResult. Capacity is counted in sectors of 512 bytes here,
    // not in 4096-byte blocks as for groups: 1953125 sectors are 1000000000 bytes. Blanks at the
    // end of model and serial are removed.
    r = {pd.slot_id(), pd.dg_id(), pd.pd_id(), pd.guid(), TrimRightBlanks(pd.model()), TrimRightBlanks(pd.serial()),
         pd.sector_num() * 512, st.state, st.progress, st.status, pd.devpath(), {pd.attrs().begin(), pd.attrs().end()},
         NumaNodeStr(pd.numa_node()), ParseSMARTLog(pd.smart_log())};
  } else {
    vlapi::MDConfig md;
    const bool loaded = !mdutil::LoadMDConfig(&md);
    auto it = md.pd_map().find(static_cast<uint32_t>(id));
    // An unreadable configuration is treated like an unknown drive. The answer is a plain status
    // line without a JSON record, as for md groups.
    if (!loaded || it == md.pd_map().end()) {
      return PrintCommandResult(sh.output, cmd.Id(), Error::Plain(fmt::format("PD{} does not exist", id)),
                                fmt::format("PD{}", id));
    }
    const auto& pd = it->second;
    // Marks that an md drive has no slot number. Serial, Numa, Attrs and SMARTLog are not set in
    // this branch either.
    r.SlotId = -1;
    r.DgId = pd.dg_id();
    r.PdId = id;
    // Trimmed before use, because the state and device path lookups below take this value.
    r.Guid = TrimSpace(pd.guid());
    r.Model = TrimRightBlanks(pd.model());
    r.Capacity = pd.capacity();
    auto dg = md.dg_map().find(static_cast<uint32_t>(pd.dg_id()));
    // A drive whose group is not in the configuration is looked up against an empty group, so
    // there is no early return for it. The temporary lives until the call has finished.
    r.State = mdutil::GetPDState(dg != md.dg_map().end() ? dg->second : vlapi::MDDriveGroup(), r.Guid);
    // The outcome is not checked, so a drive without a device path is still described.
    mdutil::GetNvmeDevicePath(r.Guid, &r.Devpath);
  }
  OutputCommandResult(sh.output, cmd.Id(), Error(), r, PrintPd);
  return {};
}

}  // namespace

std::unique_ptr<Command> NewDescribeDriveGroupCmd() {
  auto cmd = std::make_unique<Command>("drive_group <DG_ID>", "Describe drive group information",
                                       "Describe drive group information");
  cmd->aliases = {"dg"};
  cmd->example = Examples({{"Describe DG0", "vorlactl describe dg 0"}});
  // Shared between the two lambdas: pre_run stores the parsed id and run reads it. They outlive
  // this function, so capturing a local by reference would dangle.
  auto id = std::make_shared<int32_t>(0);
  cmd->pre_run = [id](Shell& sh, Command& c) {
    // The count has to be checked first, because args[0] is read next.
    if (auto e = common::ExactArgs(c.args, 1)) return Report(sh, c, SyntaxError("{}", *e));
    int64_t v = 0;
    // Four signed bits allow -8 .. 7, so "8" is rejected here and does not reach DgRun.
    if (auto e = ParseBits(c.args[0], 4, &v)) return Report(sh, c, SyntaxError("Specified DG ID incorrect format: {}", *e));
    *id = static_cast<int32_t>(v);
    return Error();
  };
  cmd->run = [id](Shell& sh, Command& c) { return DgRun(sh, c, *id); };
  cmd->complete = [](Shell& sh, Command&, const std::vector<std::string>& args, const std::string& typed) {
    // There is one argument to complete; once it is given, nothing more is offered.
    if (!args.empty()) return common::Completion{};
    return common::Completion{common::GetAllMatchedPrefix(sh.api.GetExistDGIDs(), typed)};
  };
  return cmd;
}

std::unique_ptr<Command> NewDescribeVirtualDriveCmd() {
  auto cmd = std::make_unique<Command>("virtual_drive <DG_ID> <VD_ID>", "Describe virtual drive information",
                                       "Describe virtual drive information");
  cmd->aliases = {"vd"};
  cmd->example = "\n" + Examples({{"Describe VD1 from DG0", "vorlactl describe vd 0 1"}});
  // Starts as 0, 0 and carries both ids from pre_run to run, as the single id does in the other
  // two commands.
  auto ids = std::make_shared<std::pair<int32_t, int32_t>>();
  cmd->pre_run = [ids](Shell& sh, Command& c) {
    if (auto e = common::ExactArgs(c.args, 2)) return Report(sh, c, SyntaxError("{}", *e));
    int64_t dg = 0;
    int64_t vd = 0;
    // Accepts the full signed 32-bit range, so unlike "describe dg" a group id of 8 passes here
    // and fails later in VdRun as not existing.
    if (auto e = ParseBits(c.args[0], 32, &dg)) return Report(sh, c, SyntaxError("Specified DG ID incorrect format: {}", *e));
    if (auto e = ParseBits(c.args[1], 32, &vd)) return Report(sh, c, SyntaxError("Specified VD ID incorrect format: {}", *e));
    *ids = {static_cast<int32_t>(dg), static_cast<int32_t>(vd)};
    return Error();
  };
  cmd->run = [ids](Shell& sh, Command& c) { return VdRun(sh, c, ids->first, ids->second); };
  return cmd;
}

std::unique_ptr<Command> NewDescribePhysicalDriveCmd() {
  auto cmd = std::make_unique<Command>("physical_drive <PD_ID>", "Describe physical drive", "Describe physical drive");
  cmd->aliases = {"pd"};
  cmd->example = Examples({{"Describe PD0", "vorlactl describe pd 0"}});
  auto id = std::make_shared<int32_t>(0);
  cmd->pre_run = [id](Shell& sh, Command& c) {
    if (auto e = common::ExactArgs(c.args, 1)) return Report(sh, c, SyntaxError("{}", *e));
    int64_t v = 0;
    // 33 signed bits reach up to 4294967295, the largest unsigned 32-bit id; 4294967296 is out of
    // range.
    if (auto e = ParseBits(c.args[0], 33, &v)) return Report(sh, c, SyntaxError("Specified PD ID incorrect format: {}", *e));
    *id = static_cast<int32_t>(static_cast<uint32_t>(v));  // the low 32 bits
    return Error();
  };
  cmd->run = [id](Shell& sh, Command& c) { return PdRun(sh, c, *id); };
  cmd->complete = [](Shell& sh, Command&, const std::vector<std::string>& args, const std::string& typed) {
    // As for drive groups, completion ends after the first argument.
    if (!args.empty()) return common::Completion{};
    return common::Completion{common::GetAllMatchedPrefix(sh.api.GetExistPDIDs(), typed)};
  };
  return cmd;
}

}  // namespace describe

// Builds the parent command and hands each subcommand over to it. A new describe subcommand
// becomes reachable by an Add call here.
std::unique_ptr<Command> NewDescribeCmd() {
  auto cmd = std::make_unique<Command>("describe", "Show details of a RAID component", "Show details of a RAID component");
  cmd->aliases = {"desc"};
  cmd->example = Examples({{"Show details of DG0 information", "vorlactl describe drive_group 0"},
                           {"Show details of PD0 information.", "vorlactl describe physical_drive 0"},
                           {"Show details LED config information.", "vorlactl describe config led%s"},
                           {"Show detail information of VD1 from DG0", "vorlactl describe virtual_drive 0 1"},
                           {"Show CC configs and status", "vorlactl describe consistency_check"}});
  // Set once on the group; the three builders above install a pre_run of their own for argument
  // parsing and leave this hook alone.
  cmd->persistent_pre_run = CommonCheck;
  cmd->Add(describe::NewDescribeDriveGroupCmd());
  cmd->Add(describe::NewDescribeVirtualDriveCmd());
  cmd->Add(describe::NewDescribePhysicalDriveCmd());
  cmd->Add(describe::NewDescribeConfigCmd());
  cmd->Add(describe::NewDescribeConsistencyCheckCmd());
  return cmd;
}

}  // namespace vorla::ctl
