// list commands against a scripted server: requests sent, rows, tables, JSON records, exit codes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "vorlactl/internal/subcmd/list/list.h"
#include "vorlactl/internal/vltest/fake_server.h"
#include "vorlactl/internal/vltest/run.h"

namespace vorla::ctl {
namespace {

using test::RunCtl;

// Fixture for the list tests. A run goes through Run, which passes the port of server_ to RunCtl,
// so a test scripts the fake first, runs the command, then reads both the result and what the fake
// recorded. server_ is a member and thus already constructed when SetUp and the test body use it.
class ListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    // Tests inside one process share the name, which works because TearDown removes the tree
    // before the next SetUp creates it again.
    dir_ = std::filesystem::temp_directory_path() / ("vorlactl_list_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "Ostrana/l10n");
    // ProgramFiles points into the temporary tree, so the message catalogue that the event tests
    // write below Ostrana/l10n is the one the command reads.
    setenv("ProgramFiles", dir_.c_str(), 1);
    setenv("VORLACTL_HOST_ROOT", (dir_ / "host").c_str(), 1);
    // Event times are printed with their zone and time flags are parsed as local time, so the
    // expected texts and epochs hold only with a fixed zone. tzset makes the C library take up the
    // changed variable.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    unsetenv("VORLACTL_HOST_ROOT");
  }
  test::RunResult Run(std::vector<std::string> args) { return RunCtl(args, Opts()); }

  test::RunOptions Opts() {
    test::RunOptions o;
    o.port = server_.port();
    return o;
  }

  std::filesystem::path dir_;
  test::TestServer server_;
};

// Builds a drive as the server may send it: guid, model and serial carry trailing blanks that the
// expected rows and records no longer have, and -1 for slot and NUMA node must come out as "N/A".
// A test overrides single fields afterwards.
vlapi::PhysicalDriveAbstract Pd(uint32_t id, int32_t dg, const std::string& guid) {
  vlapi::PhysicalDriveAbstract pd;
  pd.set_pd_id(id);
  pd.set_dg_id(dg);
  pd.set_slot_id(-1);
  pd.set_guid(guid + "   ");
  pd.set_model("Sim NVMe  ");
  pd.set_serial("SN" + std::to_string(id) + " ");
  // Sectors count 512 bytes here: 2,000,000,000 * 512 = 1,024,000,000,000, shown as "1.0 TB" in
  // the table and in full as Capacity in the JSON record.
  pd.set_sector_num(2000000000);
  pd.set_state(vlapi::PDS_ONLINE);
  pd.set_devpath("\\\\?\\nvme" + std::to_string(id));
  pd.set_numa_node(-1);
  return pd;
}

TEST_F(ListTest, PhysicalDrivesAsTableSortedById) {
  // Drive 3 is sent before drive 1, so the expected table can only match if the command sorts the
  // rows itself.
  server_.fake().on_PhysicalDriveList = [](const auto&, vlapi::PhysicalDriveListReply* rep) {
    *rep->add_physical_drives() = Pd(3, -1, "nqn.2024-01.com.sim:nvme:0003");
    auto pd = Pd(1, 0, "nqn.2024-01.com.sim:nvme:0001");
    pd.set_state(vlapi::PDS_REBUILD);
    pd.set_dg_state(vlapi::DGS_RECOVERY);
    // Position 452 of 1000 gives the "45.20% in-progress" of the expected STATE cell.
    pd.set_rebuild_cur_pos(452);
    pd.set_rebuild_end_pos(1000);
    pd.set_rebuilding_dg_id(0);
    pd.set_numa_node(1);
    pd.set_slot_id(4);
    *rep->add_physical_drives() = pd;
    return grpc::Status::OK;
  };
  auto r = Run({"list", "pd"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The success line belongs to standard error, which leaves standard output with nothing but the
  // table or the JSON record, ready to be piped.
  EXPECT_EQ(r.err, "List physical drive successfully.\n");
  EXPECT_EQ(r.out, R"(│───────│───────│─────────────│───────────────────────────────│──────────│──────────│─────────│───────────│──────────────────────────────│
│ PD ID │ DG ID │ DEVICE PATH │ NQN/WWID                      │ MODEL    │ CAPACITY │ SLOT ID │ NUMA NODE │ STATE                        │
│───────│───────│─────────────│───────────────────────────────│──────────│──────────│─────────│───────────│──────────────────────────────│
│ 1     │ 0     │ \\?\nvme1   │ nqn.2024-01.com.sim:nvme:0001 │ Sim NVMe │ 1.0 TB   │ 4       │ 1         │ REBUILD (45.20% in-progress) │
│ 3     │ N/A   │ \\?\nvme3   │ nqn.2024-01.com.sim:nvme:0003 │ Sim NVMe │ 1.0 TB   │ N/A     │ N/A       │ ONLINE                       │
│───────│───────│─────────────│───────────────────────────────│──────────│──────────│─────────│───────────│──────────────────────────────│
)");
  // Without a filter the request asks for all drives and carries -1 as its group. Group 0 is a
  // real group, so 0 could not stand for "no group".
  EXPECT_TRUE(server_.fake().last_PhysicalDriveList.all());
  EXPECT_EQ(server_.fake().last_PhysicalDriveList.dg_id(), -1);
}


TEST_F(ListTest, PhysicalDrivesAsJson) {
  server_.fake().on_PhysicalDriveList = [](const auto&, vlapi::PhysicalDriveListReply* rep) {
    *rep->add_physical_drives() = Pd(2, 1, "nqn.x<&>");
    return grpc::Status::OK;
  };
  auto r = Run({"list", "pd", "--format", "json"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "List physical drive successfully.\n");
  EXPECT_EQ(r.out, R"({
    "ErrorCode": 0,
    "ErrorMessage": "",
    "Result": [
        {
            "PdId": 2,
            "DgId": "1",
            "Devpath": "\\\\?\\nvme2",
            "Guid": "nqn.x\u003c\u0026\u003e",
            "Model": "Sim NVMe",
            "Serial": "SN2",
            "Capacity": 1024000000000,
            "SlotId": "N/A",
            "State": "ONLINE",
            "Progress": "",
            "Status": "",
            "Numa": "N/A",
            "Hotspare": ""
        }
    ]
}
)");
}

// A hot spare shows the groups it serves beside its state, as describe pd names them; one describe per
// spare, none for the other drives.
TEST_F(ListTest, HotSparesShowTheirScope) {
  server_.fake().on_PhysicalDriveList = [](const auto&, vlapi::PhysicalDriveListReply* rep) {
    // NQNs long enough that no cell wraps (the longest NQN is the table's cell limit).
    *rep->add_physical_drives() = Pd(0, 0, "nqn.2024-01.com.sim:nvme:0000");
    for (uint32_t id : {1u, 2u}) {
      auto pd = Pd(id, -1, "nqn.2024-01.com.sim:nvme:000" + std::to_string(id));
      pd.set_state(vlapi::PDS_HOTSPARE);
      *rep->add_physical_drives() = pd;
    }
    return grpc::Status::OK;
  };
  // The attribute holds either "global" or a bare list of group ids. The table is expected to turn
  // "0, 2" into "DG0, DG2", whereas the JSON field keeps the text as the server sent it.
  server_.fake().on_PhysicalDriveDescribe = [](const vlapi::PhysicalDriveDescribeRequest& req,
                                               vlapi::PhysicalDriveDescribeReply* rep) {
    (*rep->mutable_physical_drive()->mutable_attrs())["hotspare"] = req.pd_id() == 1 ? "global" : "0, 2";
    return grpc::Status::OK;
  };
  auto r = Run({"list", "pd"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The blanks before the closing bar are part of the check: the column is as wide as "HOTSPARE
  // (DG0, DG2)", 19 characters, so the 17 of "HOTSPARE (global)" get two blanks of padding and the
  // usual one.
  EXPECT_NE(r.out.find("│ HOTSPARE (global)   │"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("│ HOTSPARE (DG0, DG2) │"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("│ ONLINE              │"), std::string::npos) << r.out;
  // Read before the JSON run below, since the fake's counter goes on counting across the runs of a
  // test.
  EXPECT_EQ(server_.fake().calls("PhysicalDriveDescribe"), 2);
  r = Run({"list", "pd", "--format", "json"});
  const Json rows = Json::parse(r.out)["Result"];
  // Stops the test here if rows are missing, because the lines below index into the array.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["Hotspare"], "");
  EXPECT_EQ(rows[1]["Hotspare"], "global");
  EXPECT_EQ(rows[2]["Hotspare"], "0, 2");
  EXPECT_EQ(rows[2]["State"], "HOTSPARE");
}

// No handler is scripted, so these runs rest on the fake answering with success and an empty list.
// An empty list is not an error: the exit code stays 0 and standard output stays empty.
TEST_F(ListTest, EmptyListsSayNothingCanBeListed) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  for (const Case& c : std::vector<Case>{{{"list", "pd"}, "No PDs can be listed\n"},
                                         {{"list", "dg"}, "No DGs can be listed\n"},
                                         {{"list", "vd"}, "No VDs can be listed\n"},
                                         {{"list", "nd"}, "No NVMe drives can be listed\n"}}) {
    auto r = Run(c.args);
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    auto j = Run({c.args[0], c.args[1], "--format", "json"});
    // A successful empty list is an empty array; null is kept for a failed command, as
    // ServerStatusPassesThrough expects.
    EXPECT_NE(j.out.find("\"Result\": []"), std::string::npos) << j.out;
  }
}

TEST_F(ListTest, PhysicalDriveFiltersAndRefusals) {
  server_.fake().on_PhysicalDriveList = [](const auto&, vlapi::PhysicalDriveListReply* rep) {
    auto a = Pd(0, 1, "nqn.a");
    // The scripted reply ignores the request and returns both drives, so leaving out drive 1 under
    // --locating has to happen in the command.
    a.set_is_locating(true);
    *rep->add_physical_drives() = a;
    *rep->add_physical_drives() = Pd(1, 1, "nqn.b");
    return grpc::Status::OK;
  };
  auto r = Run({"list", "pd", "--free", "--dg-id", "0"});
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("List physical drive failed: Cannot specify DG when listing free PDs\n"), std::string::npos);
  EXPECT_NE(r.err.find("Usage:"), std::string::npos);
  // Contradicting flags must be refused before the drive list is requested.
  EXPECT_EQ(server_.fake().calls("PhysicalDriveList"), 0);

  r = Run({"list", "pd", "--locating", "--dg-id", "1", "--format", "json"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(server_.fake().last_PhysicalDriveList.dg_id(), 1);
  EXPECT_FALSE(server_.fake().last_PhysicalDriveList.all());
  EXPECT_NE(r.out.find("\"PdId\": 0"), std::string::npos);
  EXPECT_EQ(r.out.find("\"PdId\": 1"), std::string::npos);

  r = Run({"list", "pd", "-d", "5"});
  EXPECT_EQ(r.code, 5);
  // The comparison is exact, so unlike the refused flags above, an unknown group must not bring
  // the usage text along.
  EXPECT_EQ(r.err, "List physical drive failed: DG5 not found\n");
  // The count is still the one from the --locating run: group 5 is rejected without another
  // request for the drive list.
  EXPECT_EQ(server_.fake().calls("PhysicalDriveList"), 1);

  r = Run({"list", "pd", "extra"});
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("failed: Requires no argument"), std::string::npos);
}

TEST_F(ListTest, DriveGroupsRequestAndStateTexts) {
  server_.fake().on_DriveGroupList = [](const auto&, vlapi::DriveGroupListReply* rep) {
    for (int id : {3, 0, 2, 1}) {
      auto* dg = rep->add_drive_groups();
      dg->set_dg_id(id);
      dg->set_mode(vlapi::DGM_RAID5);
      // Blocks count 4096 bytes: 1,000,000 give 4.096 GB, shown as "4.1 GB"; the 750,000 free ones
      // give "3.1 GB" and the 250,000 used ones "1.0 GB".
      dg->set_block_num(1000000);
      dg->set_used_block_num(250000);
      dg->set_free_block_num(750000);
      dg->set_rebuilding_dg_id(-1);
      dg->set_state(vlapi::DGS_OPTIMAL);
      dg->set_vd_num(12345);
      // This group keeps -1 as its rebuilding id and has no sync positions, so its recovery shows
      // as "(pending)" instead of a percentage.
      if (id == 1) dg->set_state(vlapi::DGS_RECOVERY);
      if (id == 2) {
        dg->set_state(vlapi::DGS_INIT);
        // Position 1 of 4 gives the "25.00% in-progress" of group 2.
        dg->set_sync_cur_pos(1);
        dg->set_sync_end_pos(4);
        dg->set_rebuilding_dg_id(2);
      }
      // A consistency error leaves the state text alone and adds "(!)" to it.
      if (id == 3) dg->set_cc_error(true);
    }
    return grpc::Status::OK;
  };
  auto r = Run({"list", "dg"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, R"(│───────────│───────│────────│──────────│────────│────────│───────────────────────────│
│ DG ID (4) │ MODE  │ VD NUM │ CAPACITY │ FREE   │ USED   │ STATE                     │
│───────────│───────│────────│──────────│────────│────────│───────────────────────────│
│         0 │ RAID5 │  12.3K │ 4.1 GB   │ 3.1 GB │ 1.0 GB │ OPTIMAL                   │
│         1 │ RAID5 │  12.3K │ 4.1 GB   │ 3.1 GB │ 1.0 GB │ RECOVERY (pending)        │
│         2 │ RAID5 │  12.3K │ 4.1 GB   │ 3.1 GB │ 1.0 GB │ INIT (25.00% in-progress) │
│         3 │ RAID5 │  12.3K │ 4.1 GB   │ 3.1 GB │ 1.0 GB │ OPTIMAL(!)                │
│───────────│───────│────────│──────────│────────│────────│───────────────────────────│
)");
  EXPECT_TRUE(server_.fake().last_DriveGroupList.all());

  // The range and the single id overlap: 0-2 gives 0, 1 and 2, and the extra 1 must not be sent a
  // second time.
  r = Run({"list", "dg", "--dg-id", "0-2,1"});
  EXPECT_FALSE(server_.fake().last_DriveGroupList.all());
  EXPECT_EQ(std::vector<int>(server_.fake().last_DriveGroupList.dg_ids().begin(),
                             server_.fake().last_DriveGroupList.dg_ids().end()),
            (std::vector<int>{0, 1, 2}));

  // The counter has grown with the runs above, so the check compares against its present value
  // rather than 0.
  const int calls = server_.fake().calls("DriveGroupList");
  // Group 4 is not among the scripted ones. Here that yields an empty list and exit code 0, while
  // list pd answers an unknown group with code 5.
  r = Run({"list", "dg", "--dg-id", "4"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(server_.fake().calls("DriveGroupList"), calls);
  EXPECT_NE(r.err.find("No DGs can be listed"), std::string::npos);

  r = Run({"list", "dg", "-d", "x"});
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("List drive group failed: Specified DG ID in incorrect format: x\n"), std::string::npos);

  // A range without bound is refused, not expanded.
  r = Run({"list", "dg", "-d", "0-4294967295"});
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("Specified DG ID in incorrect format: 0-4294967295 (a range may span at most 1024 ids)"),
            std::string::npos);
}

TEST_F(ListTest, VirtualDrivesRequestAndRows) {
  server_.fake().on_VirtualDriveList = [](const auto&, vlapi::VirtualDriveListReply* rep) {
    // Only the first element names std::pair; the list takes its type from it and the braced pairs
    // after it convert. The expected rows are ordered by group, with VD 2 staying ahead of VD 1 as
    // in the reply.
    for (auto [dg, vd] : {std::pair{1, 0}, {0, 2}, {0, 1}}) {
      auto* v = rep->add_virtual_drives();
      v->set_dg_id(dg);
      v->set_vd_id(vd);
      // 2,441,407 blocks of 4096 bytes are 10,000,003,072 bytes, shown as "10 GB" without a
      // decimal.
      v->set_block_num(2441407);
      v->set_dev_path("/dev/vvd" + std::to_string(dg * 8 + vd));
      v->set_state(vlapi::DGS_DEGRADED);
      v->set_exported(vd == 1);
    }
    return grpc::Status::OK;
  };
  auto r = Run({"list", "vd"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, R"(│───────│───────│───────│─────────────│──────────│──────────│
│ VD ID │ DG ID │ SIZE  │ DEVICE PATH │ STATE    │ EXPORTED │
│───────│───────│───────│─────────────│──────────│──────────│
│     2 │     0 │ 10 GB │ /dev/vvd2   │ DEGRADED │ No       │
│     1 │     0 │ 10 GB │ /dev/vvd1   │ DEGRADED │ Yes      │
│     0 │     1 │ 10 GB │ /dev/vvd8   │ DEGRADED │ No       │
│───────│───────│───────│─────────────│──────────│──────────│
)");
  r = Run({"list", "vd", "--vd-id", "3"});
  // A reference to the fake's own record, not a copy, so it is checked before the next command
  // runs.
  const auto& req = server_.fake().last_VirtualDriveList;
  EXPECT_EQ(req.dg_ids_size(), 0);
  ASSERT_EQ(req.vd_ids_size(), 1);
  EXPECT_EQ(req.vd_ids(0), 3);
  EXPECT_FALSE(req.all());

  r = Run({"list", "vd", "--dg-id", "x"});
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("Specified DG ID in incorrect format: x"), std::string::npos);
  r = Run({"list", "vd", "--vd-id", "1,y"});
  EXPECT_EQ(r.code, 3);
  // In a comma-separated list the message names just the part that failed, y, not the whole
  // argument.
  EXPECT_NE(r.err.find("Specified VD ID in incorrect format: y"), std::string::npos);
}

TEST_F(ListTest, NVMeDrivesSkipBoundAndOtherNodes) {
  server_.fake().on_NVMeDriveList = [](const auto&, vlapi::NVMeDriveListReply* rep) {
    struct D {
      std::string path;
      int numa;
      bool bound;
    };
    // With -n 0 two of the five remain: nvme1n1 is on node 1, nvme3n1 has no node and nvme0n1 is
    // bound. The remaining two arrive in reverse order, so the result also shows the sorting by
    // path.
    for (const D& d : {D{"/dev/nvme2n1", 0, false}, D{"/dev/nvme1n1", 1, false}, D{"/dev/nvme0n1", 0, true},
                       D{"/dev/nvme3n1", -1, false}, D{"/dev/nvme0n2", 0, false}}) {
      auto* n = rep->add_nvme_drives();
      n->set_dev_path(d.path);
      n->set_numa_node(d.numa);
      n->set_binded(d.bound);
      n->set_nqn("nqn.2024-01.com.sim:" + d.path.substr(5) + "  ");
      n->set_model("Sim  ");
      n->set_capacity(960197124096);
      n->set_nsid(1);
      n->set_address("0000:01:00.0");
    }
    return grpc::Status::OK;
  };
  auto r = Run({"list", "nd", "-n", "0", "--format", "json"});
  EXPECT_EQ(r.code, 0);
  const auto j = nlohmann::json::parse(r.out);
  ASSERT_EQ(j["Result"].size(), 2u);
  EXPECT_EQ(j["Result"][0]["DevPath"], "/dev/nvme0n2");
  EXPECT_EQ(j["Result"][1]["DevPath"], "/dev/nvme2n1");
  EXPECT_EQ(j["Result"][0]["NQN"], "nqn.2024-01.com.sim:nvme0n2");
  EXPECT_EQ(j["Result"][0]["Numa"], "0");

  r = Run({"list", "nd"});
  // The capacity cell followed by "N/A" belongs to nvme3n1, whose node is -1; without -n such a
  // drive is listed.
  EXPECT_NE(r.out.find("│ 960 GB   │ N/A       │"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("nvme0n1 "), std::string::npos);
}

TEST_F(ListTest, ServerStatusPassesThrough) {
  server_.fake().on_DriveGroupList = [](const auto&, auto*) {
    // The gRPC status code, 5 for NOT_FOUND, becomes both the exit code and ErrorCode. The JSON
    // message holds the server's text alone; the line on standard error puts the command's prefix
    // before it.
    return test::Fail(grpc::StatusCode::NOT_FOUND, "no such group");
  };
  auto r = Run({"list", "dg", "--format", "json"});
  EXPECT_EQ(r.code, 5);
  EXPECT_EQ(r.err, "List drive group failed: no such group\n");
  EXPECT_EQ(r.out, "{\n    \"ErrorCode\": 5,\n    \"ErrorMessage\": \"no such group\",\n    \"Result\": null\n}\n");
}

// ---- events

class ListEventTest : public ListTest {
 protected:
  // The base SetUp has to come first, as it creates the directory the catalogue is written to.
  void SetUp() override {
    ListTest::SetUp();
    // The stream is a temporary, destroyed at the end of this statement, so the catalogue is
    // flushed and closed before a command reads it. An event finds its entry by "code", and its
    // message version picks the text under "messages".
    std::ofstream(dir_ / "Ostrana/l10n/en-us.json") << R"({
      "ox.raid.pd.state_failed": {"code": 10001, "severity": "error",
        "messages": {"0": "Physical Drive ${pd_id} state has transitioned from ${st_old} to failed.",
                     "1": "PD ${pd_id} failed"}},
      "ox.raid.dg.created": {"code": 20001, "severity": "info", "messages": {"0": "Drive group ${dg_id} created"}}
    })";
    server_.fake().on_EventList = [](const auto&, vlapi::EventListReply* rep) {
      auto add = [&](uint64_t id, uint64_t epoch, vlapi::EventSeverity sev, uint64_t type, uint64_t ver,
                     std::map<std::string, std::string> keys) {
        auto* e = rep->add_event_list();
        e->set_id(id);
        e->set_epoch(epoch);
        e->set_severity(sev);
        e->set_event_type(type);
        e->set_message_version(ver);
        for (auto& [k, v] : keys) (*e->mutable_event_keys())[k] = v;
      };
      // Events 9 and 7 share one epoch and arrive with the higher id first; the expected output
      // puts 7 before 9, so ties in time are settled by id.
      add(9, 1700000000, vlapi::EVS_ERROR, 10001, 0, {{"pd_id", "3"}, {"st_old", "ONLINE"}});
      // Lacks st_old, so that placeholder must stay in the printed message as it is.
      add(7, 1700000000, vlapi::EVS_ERROR, 10001, 0, {{"pd_id", "3"}});
      // Type 0 has no catalogue entry; its text comes from the "detail" key.
      add(5, 1600000000, vlapi::EVS_INFO, 0, 0, {{"detail", "disk replaced"}});
      // Neither the severity nor the type is known: the line is still printed, with UNKNOWN and an
      // empty message.
      add(6, 1800000000, static_cast<vlapi::EventSeverity>(15), 77, 0, {});
      add(8, 1800000001, vlapi::EVS_FATAL, 10001, 1, {{"pd_id", "4"}});
      return grpc::Status::OK;
    };
  }
};

TEST_F(ListEventTest, RendersCatalogueMessagesInTimeOrder) {
  auto r = Run({"list", "event"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "[2020-09-13 12:26:40 +0000 UTC][INFO] disk replaced\n"
            "[2023-11-14 22:13:20 +0000 UTC][ERROR] Physical Drive 3 state has transitioned from ${st_old} to failed.\n"
            "[2023-11-14 22:13:20 +0000 UTC][ERROR] Physical Drive 3 state has transitioned from ONLINE to failed.\n"
            "[2027-01-15 08:00:00 +0000 UTC][UNKNOWN] \n"
            "[2027-01-15 08:00:01 +0000 UTC][FATAL] PD 4 failed\n");
  EXPECT_EQ(server_.fake().last_EventList.severity(), 0);
}

TEST_F(ListEventTest, SeverityAndTimeFlags) {
  struct Case {
    std::string severity;
    int code;
    int sent;
  };
  // Case does not matter, and "Warning" and "WARN" both send 20. The word "error" is refused even
  // though listings print ERROR. The -1 of refused words is not compared with anything, as the
  // request is checked only for code 0.
  for (const Case& c : std::vector<Case>{{"Warning", 0, 20}, {"WARN", 0, 20}, {"info", 0, 10}, {"Critical", 0, 40},
                                         {"fatal", 0, 50}, {"error", 3, -1}, {"x", 3, -1}}) {
    auto r = Run({"list", "ev", "-s", c.severity});
    EXPECT_EQ(r.code, c.code) << c.severity;
    if (c.code == 0) {
      EXPECT_EQ(static_cast<int>(server_.fake().last_EventList.severity()), c.sent);
    }
    if (c.code == 3) {
      EXPECT_NE(r.err.find("Unknown severity: " + c.severity + "\n"), std::string::npos);
    }
  }
  auto r = Run({"list", "ev", "--start-time", "2023-11-01 00:00:00", "--end-time", "2023-11-30 00:00:00"});
  EXPECT_EQ(r.code, 0);
  // Midnight of 2023-11-01 in the UTC zone that SetUp sets; another zone would shift both epochs.
  EXPECT_EQ(server_.fake().last_EventList.starttime(), 1698796800u);
  EXPECT_EQ(server_.fake().last_EventList.endtime(), 1701302400u);
  r = Run({"list", "ev", "--start-time", "2023-11-01"});
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("failed: Parsing datetime \"2023-11-01\" as \"yyyy-MM-dd hh:mm:ss\" failed\n"),
            std::string::npos);
}

TEST_F(ListEventTest, OutputFileTakesTheRecord) {
  const auto file = dir_ / "events.json";
  auto r = Run({"list", "ev", "-o", file.string(), "--format", "json"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "List event successfully.\n");
  std::ifstream f(file);
  const auto j = nlohmann::json::parse(f);
  EXPECT_EQ(j["Result"].size(), 5u);
  // The file keeps the time order of the listing, 5, 7, 9, 6, 8, so the second record is event 7.
  EXPECT_EQ(j["Result"][1]["Id"], 7);
  // Exactly read and write for the owner: the mask keeps all nine permission bits, so a bit for
  // group or others would fail the check.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(ListEventTest, MissingCatalogueFailsWithoutAskingTheServer) {
  std::filesystem::remove(dir_ / "Ostrana/l10n/en-us.json");
  auto r = Run({"list", "ev"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("Get Event List failed: open "), std::string::npos);
  // SetUp scripted an event reply, so the zero count shows that the catalogue is loaded before the
  // server is asked.
  EXPECT_EQ(server_.fake().calls("EventList"), 0);
}

// Runs without the fixture, hence sets the zone itself, and calls the rendering functions directly
// with a catalogue built in memory.
TEST(ProcessMessageTest, PlaceholdersAndLegacyEvents) {
  setenv("TZ", "UTC", 1);
  tzset();
  VorlaEventMap cat;
  cat["10001"].messages["0"] = "Physical Drive ${pd_id} state has transitioned from ${st_old} to failed.";
  EXPECT_EQ(list::ProcessMessage("ERROR", 0, 10001, {{"pd_id", "3"}, {"st_old", "ONLINE"}}, 0, cat),
            "[1970-01-01 00:00:00 +0000 UTC][ERROR] Physical Drive 3 state has transitioned from ONLINE to failed.");
  EXPECT_EQ(list::ProcessMessage("INFO", 0, 0, {}, 0, cat), "[1970-01-01 00:00:00 +0000 UTC][INFO] ");
  // The type is in the catalogue but version 3 is not; the message is then empty rather than taken
  // from version 0.
  EXPECT_EQ(list::ProcessMessage("INFO", 0, 10001, {}, 3, cat), "[1970-01-01 00:00:00 +0000 UTC][INFO] ");
  // Replacement is a single pass: the "${b}" put in for a is not expanded again, the unknown
  // "${b}" stays, and so does the unclosed "${" at the end.
  EXPECT_EQ(ParseAndReplace("${a}${b}${", {{"a", "${b}"}}), "${b}${b}${");
}

}  // namespace
}  // namespace vorla::ctl
