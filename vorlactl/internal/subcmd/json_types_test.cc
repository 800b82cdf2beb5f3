// Every command's JSON record, as a script reads it: each field name has one JSON type across all commands
// (numbers as numbers, empty lists as []), except the few fields whose type the command's own record fixes
// otherwise, listed below with the reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "vorlactl/internal/vltest/fake_server.h"
#include "vorlactl/internal/vltest/run.h"

namespace vorla::ctl {
namespace {

namespace fs = std::filesystem;

// A server with something in every list: two members and a spare, a drive rebuilding, a virtual drive with
// and one without an exported target, an event, a consistency check with a sub-task, LED and SED configs.
void Populate(test::FakeVorla& f) {
  f.on_NVMeDriveList = [](const auto&, vlapi::NVMeDriveListReply* rep) {
    auto* d = rep->add_nvme_drives();
    d->set_nqn("nqn.a");
    d->set_dev_path("/dev/nvme0n1");
    d->set_capacity(1 << 30);
    d->set_nsid(1);
    d->set_numa_node(-1);
    return grpc::Status::OK;
  };
  auto pd = [](auto* p, uint32_t id, int32_t dg, vlapi::PhysicalDriveState st) {
    p->set_pd_id(id);
    p->set_dg_id(dg);
    p->set_slot_id(dg < 0 ? -1 : 3);
    p->set_guid("nqn.pd" + std::to_string(id));
    p->set_sector_num(1 << 20);
    p->set_state(st);
    p->set_numa_node(0);
    p->set_rebuilding_dg_id(0);
    p->set_rebuild_cur_pos(1);
    p->set_rebuild_end_pos(4);
  };
  f.on_PhysicalDriveList = [pd](const auto&, vlapi::PhysicalDriveListReply* rep) {
    pd(rep->add_physical_drives(), 0, 0, vlapi::PDS_ONLINE);
    pd(rep->add_physical_drives(), 1, 0, vlapi::PDS_REBUILD);
    pd(rep->add_physical_drives(), 2, -1, vlapi::PDS_HOTSPARE);
    return grpc::Status::OK;
  };
  f.on_PhysicalDriveDescribe = [pd](const vlapi::PhysicalDriveDescribeRequest& req,
                                    vlapi::PhysicalDriveDescribeReply* rep) {
    auto* p = rep->mutable_physical_drive();
    pd(p, static_cast<uint32_t>(req.pd_id()), -1, vlapi::PDS_HOTSPARE);
    (*p->mutable_attrs())["hotspare"] = "global, 1";
    (*p->mutable_attrs())["locating"] = "false";
    return grpc::Status::OK;
  };
  auto dg = [](auto* g) {
    g->set_dg_id(0);
    g->set_mode(vlapi::DGM_RAID1);
    g->set_block_num(1000);
    g->set_state(vlapi::DGS_RECOVERY);
    g->add_pd_ids(0);
    g->add_pd_ids(1);
    g->set_vd_num(1);
    g->set_rebuilding_dg_id(0);
  };
  f.on_DriveGroupList = [dg](const auto&, vlapi::DriveGroupListReply* rep) {
    dg(rep->add_drive_groups());
    return grpc::Status::OK;
  };
  f.on_DriveGroupDescribe = [dg](const auto&, vlapi::DriveGroupDescribeReply* rep) {
    dg(rep->mutable_drive_group());
    (*rep->mutable_drive_group()->mutable_attrs())["rebuild_speed"] = "normal";
    return grpc::Status::OK;
  };
  f.on_VirtualDriveList = [](const auto&, vlapi::VirtualDriveListReply* rep) {
    auto* v = rep->add_virtual_drives();
    v->set_block_num(10);
    v->set_exported(true);
    return grpc::Status::OK;
  };
  f.on_VirtualDriveDescribe = [](const vlapi::VirtualDriveDescribeRequest& req, vlapi::VirtualDriveDescribeReply* rep) {
    auto* v = rep->mutable_virtual_drive();
    v->set_vd_id(req.vd_id());
    if (req.vd_id() == 1) {
      auto* t = v->add_exported_targets();
      t->set_port_id(4420);
      t->set_trans_type("tcp");
    }
    return grpc::Status::OK;
  };
  f.on_EventList = [](const auto&, vlapi::EventListReply* rep) {
    auto* e = rep->add_event_list();
    e->set_id(1);
    e->set_epoch(1700000000);
    e->set_severity(vlapi::EVS_INFO);
    (*e->mutable_event_keys())["detail"] = "x";
    return grpc::Status::OK;
  };
  f.on_CCDescribe = [](const auto&, vlapi::CCDescribeReply* rep) {
    rep->add_excluded_dgs(2);
    auto* t = rep->mutable_cur_task();
    t->set_running(true);
    auto* s = t->add_sub_tasks();
    s->set_end_pos(8);
    return grpc::Status::OK;
  };
  f.on_ConfigDescribe = [](const vlapi::ConfigDescribeRequest& req, vlapi::ConfigDescribeReply* rep) {
    if (req.type() == vlapi::CT_SED) {
      rep->mutable_sed_reply()->add_guids("nqn.pd0");
    } else {
      auto* led = rep->mutable_led_conf();
      led->set_vendor("v");
      led->add_led_bdf(0x18000);
    }
    return grpc::Status::OK;
  };
  f.on_PhysicalDriveCreate = [](const vlapi::PhysicalDriveCreateRequest&, vlapi::PhysicalDriveCreateReply* rep) {
    auto* r = rep->add_pds();
    r->set_pd_id(4);
    r->set_reqname("nqn.new");
    return grpc::Status::OK;
  };
  f.on_DriveGroupCreate = [](const auto&, vlapi::DriveGroupCreateReply* rep) {
    rep->set_dg_id(1);
    return grpc::Status::OK;
  };
  f.on_VirtualDriveCreate = [](const auto&, vlapi::VirtualDriveCreateReply* rep) {
    rep->set_vd_id(2);
    return grpc::Status::OK;
  };
  f.on_PhysicalDriveDelete = [](const vlapi::PhysicalDriveDeleteRequest& req, vlapi::PhysicalDriveDeleteReply* rep) {
    auto* x = rep->add_failed_pds();
    x->set_id(req.pd_ids(0));
    x->set_code(9);
    x->set_error_message("busy");
    return grpc::Status::OK;
  };
  f.on_DriveGroupDelete = [](const vlapi::DriveGroupDeleteRequest& req, vlapi::DriveGroupDeleteReply* rep) {
    auto* x = rep->add_failed_dgs();
    x->set_id(req.dg_ids(0));
    x->set_code(9);
    return grpc::Status::OK;
  };
  f.on_VirtualDriveDelete = [](const vlapi::VirtualDriveDeleteRequest& req, vlapi::VirtualDriveDeleteReply* rep) {
    auto* x = rep->add_failed_vds();
    x->set_id(req.vd_ids(0));
    x->set_code(5);
    return grpc::Status::OK;
  };
  f.on_PhysicalDriveEdit = [](const vlapi::PhysicalDriveEditRequest& req, auto*) {
    if (req.pd_id() == 1) return test::Fail(grpc::StatusCode::FAILED_PRECONDITION, "not a spare");
    return grpc::Status::OK;
  };
  f.on_Version = [](const auto&, vlapi::VersionReply* rep) {
    rep->set_server_version("1.0.0-1");
    return grpc::Status::OK;
  };
}

// Fields whose type differs between commands because each command's record fixes it so (and scripts read
// them so): the types any command may write.
const std::map<std::string, std::set<std::string>>& FixedByTheirRecords() {
  static const std::map<std::string, std::set<std::string>> kFixed = {
      // list physical_drive writes the group and slot as texts ("N/A" for none); describe writes numbers.
      {"DgId", {"number", "string"}},
      {"SlotId", {"number", "string"}},
      // list virtual_drive says whether a drive is exported; describe lists its exported targets.
      {"Exported", {"array", "boolean"}},
      // A consistency check's policy: a name in the schedule, the API's number in the current task.
      {"Policy", {"number", "string"}},
      // Lists that stay empty are null in these records (describe cc, edit pd, update mount_dependency).
      {"ExcludedDgs", {"array", "null"}},
      {"SubTasks", {"array", "null"}},
      {"SuccessfulPdIds", {"array", "null"}},
      {"FailedPdIds", {"array", "null"}},
      {"DependedMountPoints", {"array", "null"}},
      {"RemovedDependencies", {"array", "null"}},
  };
  return kFixed;
}

std::string TypeName(const Json& j) {
  if (j.is_number()) return "number";
  if (j.is_string()) return "string";
  if (j.is_boolean()) return "boolean";
  if (j.is_array()) return "array";
  if (j.is_object()) return "object";
  return "null";
}

// Every key of every object inside `j`, with where it was seen. Map-like objects (attributes, LED patterns)
// are keyed by data, not field names: their keys are not collected.
void Collect(const Json& j, const std::string& where, std::map<std::string, std::map<std::string, std::string>>* seen) {
  static const std::set<std::string> kMaps = {"Attrs", "Attributes", "SpecialPattern"};
  if (j.is_array()) {
    for (const auto& e : j) Collect(e, where, seen);
    return;
  }
  if (!j.is_object()) return;
  for (auto it = j.begin(); it != j.end(); ++it) {
    (*seen)[it.key()][TypeName(it.value())] = where;
    if (kMaps.count(it.key()) == 0) Collect(it.value(), where, seen);
  }
}

TEST(JsonTypes, OneTypePerFieldAcrossEveryCommand) {
  const fs::path dir = fs::temp_directory_path() / ("vorlactl_json_types_" + std::to_string(::getpid()));
  fs::create_directories(dir / "Ostrana/l10n");
  std::ofstream(dir / "Ostrana/l10n/en-us.json") << "{}";
  setenv("ProgramFiles", dir.c_str(), 1);
  setenv("VORLACTL_HOST_ROOT", "/nonexistent-vorlactl-host", 1);
  test::TestServer server;
  Populate(server.fake());
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  const std::vector<Case> cases = {
      {{"list", "nd"}, 0},
      {{"list", "pd"}, 0},
      {{"list", "dg"}, 0},
      {{"list", "vd"}, 0},
      {{"list", "event"}, 0},
      {{"describe", "dg", "0"}, 0},
      {{"describe", "pd", "2"}, 0},
      {{"describe", "vd", "0", "0"}, 0},
      {{"describe", "vd", "0", "1"}, 0},
      {{"describe", "config", "led"}, 0},
      {{"describe", "config", "sed"}, 0},
      {{"describe", "cc"}, 0},
      {{"create", "pd", "nqn.new"}, 0},
      {{"create", "dg", "RAID1", "0", "1"}, 0},
      {{"create", "vd", "0"}, 0},
      {{"delete", "pd", "0", "1"}, 1001},
      {{"delete", "dg", "0"}, 1001},
      {{"delete", "vd", "0", "0", "1"}, 1001},
      {{"edit", "pd", "0", "locating", "start"}, 0},
      {{"edit", "pd", "0-1", "locating", "start"}, 1001},
      {{"edit", "dg", "0", "rebuild_speed", "low"}, 0},
      {{"start", "cc", "manual_task"}, 0},
      {{"stop", "cc", "current_task"}, 0},
      {{"version"}, 0},
      {{"describe", "dg", "x"}, 3},
  };
  std::map<std::string, std::map<std::string, std::string>> seen;  // field -> type -> a command that wrote it
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--format", "json"});
    test::RunOptions o;
    o.port = server.port();
    const auto r = test::RunCtl(args, o);
    EXPECT_EQ(r.code, c.code) << r.err;
    const Json doc = Json::parse(r.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << r.out;
    ASSERT_TRUE(doc.is_object());
    EXPECT_TRUE(doc["ErrorCode"].is_number());
    EXPECT_TRUE(doc["ErrorMessage"].is_string());
    if (c.code != 0 && c.code != 1001) {
      EXPECT_TRUE(doc["Result"].is_null()) << r.out;  // a failure carries no result
    }
    // The LED configuration keeps the keys and nesting of the LED configuration files (led_state's "pwr"
    // is an object of register values, led_pattern's a state name): a record of its own, not checked here.
    if (std::find(c.args.begin(), c.args.end(), "led") == c.args.end()) Collect(doc["Result"], shown, &seen);
  }
  for (const auto& [field, types] : seen) {
    auto fixed = FixedByTheirRecords().find(field);
    std::string all;
    for (const auto& [type, where] : types) all += type + " (" + where + ") ";
    if (fixed != FixedByTheirRecords().end()) {
      for (const auto& [type, where] : types) EXPECT_EQ(fixed->second.count(type), 1u) << field << ": " << all;
      continue;
    }
    EXPECT_EQ(types.size(), 1u) << field << ": " << all;
    EXPECT_EQ(types.count("null"), 0u) << field << ": " << all;
  }
  // Commands whose records carry these fields ran: the check above saw what it is meant to see.
  for (const char* field : {"Members", "Spares", "Hotspare", "PdIds", "SMARTLog", "Exported", "SubTasks"})
    EXPECT_EQ(seen.count(field), 1u) << field;
  unsetenv("VORLACTL_HOST_ROOT");
  unsetenv("ProgramFiles");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vorla::ctl
