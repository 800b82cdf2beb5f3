// Drive-group and virtual-drive handlers through a real gRPC channel. The simulated machine runs in-process
// with blockport loaded, so the groups' and drives' requests reach the miniport (and its fault table can
// make one fail); the members are scripted drives.
#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "blockport/blockport.h"
#include "platform/test_clock.h"
#include "sim/common/fault_table.h"
#include "sim/devtree/device_machine.h"
#include "sim/machine/machine.h"
#include "sim/storport/storport_sim.h"
#include "sim/storport/virtual_disks.h"
#include "testing/drives/drives_test_support.h"
#include "testing/rpc/rpc_test_support.h"
#include "testing/log_capture.h"
#include "testing/sim/small_machine.h"
#include "vorlaserver/core/event_db.h"
#include "vorlaserver/core/service/cache_pairing.h"
#include "vorlaserver/drives/drive_group.h"
#include "vorlaserver/drives/hotplug.h"
#include "vorlaserver/drives/hotspare.h"
#include "vorlaserver/drives/virtual_drive.h"
#include "vorlaserver/os/vorla_handle.h"

namespace vorla {
namespace {

using namespace vlapi;
using drivetest::ScriptedDrive;
using grpc::StatusCode;

class GroupRpcTest : public rpctest::HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    std::string err;
    machine = sim::Machine::create(dir.str(), sim::small_machine_config(), err);
    ASSERT_TRUE(machine) << err;
    machine->set_miniport(blockport::DriverEntry);
    machine->install_in_process();  // loads blockport behind the Storport stand-in
    ASSERT_TRUE(machine->virtual_disks());
    port = &machine->virtual_disks()->port();
    svc->handle = open_kernel_interface();
    ASSERT_TRUE(svc->handle);
    std::memset(&page, 0, sizeof page);
    page.work_dg = -1;
    svc->ipc = &page;
    release_event_db();
    svc->event_db = VorlaEventDB::instance();
    ASSERT_TRUE(svc->event_db);
    for (int i = 0; i < 6; ++i) add_drive(i);
  }
  void TearDown() override {
    HandlerTest::TearDown();
    drives.clear();
    if (machine) machine->stop();
    release_event_db();
  }

  void add_drive(int32_t id) {
    auto d = ScriptedDrive::make(id, "pd" + std::to_string(id), PDT_GENERIC_BLK, &page);
    int32_t pd_id = id;
    ASSERT_EQ(config->add_pd(d->guid, PDT_GENERIC_BLK, 0, pd_id, 0, 0, 0), id);
    svc->pd_map[d->guid] = d;
    drives.push_back(d);
  }

  grpc::Status create_dg(int mode, std::vector<uint32_t> ids, DriveGroupCreateReply* rep = nullptr) {
    grpc::ClientContext ctx;
    DriveGroupCreateRequest req;
    req.set_mode(static_cast<DriveGroupMode>(mode));
    for (uint32_t id : ids) req.add_pd_ids(id);
    DriveGroupCreateReply r;
    return stub->DriveGroupCreate(&ctx, req, rep ? rep : &r);
  }
  // The members are scripted: nothing serves the drives' I/O, so a new drive's disk could not have its
  // layout deleted. These drives keep what their blocks hold (force_clean) unless keep_layout is false.
  grpc::Status create_vd(int32_t dg, uint64_t size, bool all = false, VirtualDriveCreateReply* rep = nullptr,
                         bool keep_layout = true) {
    grpc::ClientContext ctx;
    VirtualDriveCreateRequest req;
    req.set_dg_id(dg);
    req.set_size(size);
    req.set_all_size(all);
    req.set_force_clean(keep_layout);
    VirtualDriveCreateReply r;
    return stub->VirtualDriveCreate(&ctx, req, rep ? rep : &r);
  }
  VirtualDriveDeleteReply delete_vds(uint32_t dg, std::vector<uint32_t> ids, grpc::Status* st = nullptr) {
    grpc::ClientContext ctx;
    VirtualDriveDeleteRequest req;
    req.set_dg_id(dg);
    for (uint32_t id : ids) req.add_vd_ids(id);
    VirtualDriveDeleteReply rep;
    grpc::Status s = stub->VirtualDriveDelete(&ctx, req, &rep);
    if (st) *st = s;
    return rep;
  }
  DriveGroupDeleteReply delete_dgs(std::vector<uint32_t> ids) {
    grpc::ClientContext ctx;
    DriveGroupDeleteRequest req;
    for (uint32_t id : ids) req.add_dg_ids(id);
    DriveGroupDeleteReply rep;
    EXPECT_TRUE(stub->DriveGroupDelete(&ctx, req, &rep).ok());
    return rep;
  }
  grpc::Status edit_dg(int32_t dg, const std::string& attr, const std::string& val) {
    grpc::ClientContext ctx;
    DriveGroupEditRequest req;
    req.set_dg_id(dg);
    req.set_attr(attr);
    req.set_val(val);
    DriveGroupEditReply rep;
    return stub->DriveGroupEdit(&ctx, req, &rep);
  }

  int events(int64_t type) {
    std::vector<EventRecord> rows;
    EXPECT_EQ(svc->event_db->list_events(0, std::numeric_limits<uint64_t>::max(), 0, rows), 0);
    int n = 0;
    for (const auto& r : rows) n += r.event_type == type;
    return n;
  }
  std::vector<std::tuple<int, int, uint64_t>> units() {
    port->wait_for_enumeration();
    std::vector<std::tuple<int, int, uint64_t>> out;
    for (const auto& u : port->units()) out.emplace_back(u.target, u.lun, u.blocks);
    return out;
  }
  uint64_t fault(const std::string& text) {
    sim::FaultRule rule;
    std::string err;
    EXPECT_TRUE(sim::parse_fault_rule(text, rule, err)) << err;
    return machine->faults().add(rule);
  }
  uint32_t stored_pd_dg(int32_t pd_id) { return config->proto().pd_map_v3().at(pd_id).dg_id(); }

  sim::TempDir dir{"grouprpc"};
  std::shared_ptr<sim::Machine> machine;
  sim::StorportSim* port = nullptr;  // the machine's
  IPCPage page;
  std::vector<std::shared_ptr<ScriptedDrive>> drives;
};

void expect_status(const grpc::Status& s, StatusCode code, const std::string& message) {
  EXPECT_EQ(s.error_code(), code) << s.error_message();
  EXPECT_EQ(s.error_message(), message);
}

// The main road: a RAID5 group, two virtual drives, the queries, then everything deleted from the top.
TEST_F(GroupRpcTest, GroupAndVirtualDrivesFromCreateToDelete) {
  DriveGroupCreateReply dg;
  ASSERT_TRUE(create_dg(DGM_RAID5, {0, 1, 2, 3}, &dg).ok());
  EXPECT_EQ(dg.dg_id(), 0);
  auto g = svc->dg_map.at(0);
  EXPECT_EQ(dg.dg_uuid(), g->uuid);
  EXPECT_EQ(g->members[3], drives[3]);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(drives[i]->state, PDS_ONLINE);
    EXPECT_EQ(stored_pd_dg(i), 0u);
  }
  EXPECT_EQ(svc->pending_prep_pds.size(), 4u);
  EXPECT_EQ(config->proto().dg_map().at(0).uuid(), g->uuid);
  EXPECT_EQ(events(20009), 1);

  // 1 byte on four RAID5 members is one stripe of three blocks.
  VirtualDriveCreateReply v0, v1;
  ASSERT_TRUE(create_vd(0, 1, false, &v0).ok());
  EXPECT_EQ(v0.vd_id(), 0);
  ASSERT_TRUE(create_vd(0, 0, true, &v1).ok());
  EXPECT_EQ(v1.vd_id(), 1);
  EXPECT_EQ(g->find_vd(0)->block_num, 3u);
  EXPECT_EQ(g->free_block_num, 0u);
  EXPECT_EQ(v1.vd_uuid(), config->proto().dg_map().at(0).virtual_drives_map().at(1).uuid());
  EXPECT_EQ(events(30002), 2);
  // The new drive's disk had its write cache switched on before the answer (its layout kept).
  EXPECT_FALSE(vd_disk_prep_flags().layout_delete[0][1] || vd_disk_prep_flags().write_cache[0][1]);
  EXPECT_EQ(units().size(), 2u);
  expect_status(create_vd(0, 0, true), StatusCode::RESOURCE_EXHAUSTED, "DG0: No enough size, free = 0");

  {
    grpc::ClientContext ctx;
    DriveGroupListRequest req;
    req.set_all(true);
    DriveGroupListReply rep;
    ASSERT_TRUE(stub->DriveGroupList(&ctx, req, &rep).ok());
    ASSERT_EQ(rep.drive_groups_size(), 1);
    const auto& a = rep.drive_groups(0);
    EXPECT_EQ(a.vd_num(), 2);
    EXPECT_EQ(a.pd_ids().size(), 4);
    EXPECT_EQ(a.block_num(), g->block_num);
    EXPECT_EQ(a.rebuilding_dg_id(), -1);
    EXPECT_EQ(a.state(), DGS_OPTIMAL);
  }
  {
    grpc::ClientContext ctx;
    DriveGroupDescribeRequest req;
    req.set_dg_id(0);
    DriveGroupDescribeReply rep;
    ASSERT_TRUE(stub->DriveGroupDescribe(&ctx, req, &rep).ok());
    EXPECT_EQ(rep.drive_group().attrs().at("rebuild_speed"), "high");
    EXPECT_FALSE(rep.drive_group().is_rescue_mode_enabled());
  }
  {
    grpc::ClientContext ctx;
    VirtualDriveListRequest req;
    VirtualDriveListReply rep;
    ASSERT_TRUE(stub->VirtualDriveList(&ctx, req, &rep).ok());
    ASSERT_EQ(rep.virtual_drives_size(), 2);
    EXPECT_EQ(rep.virtual_drives(1).vd_id(), 1);
    EXPECT_EQ(rep.virtual_drives(1).uuid(), v1.vd_uuid());
    grpc::ClientContext ctx2;
    VirtualDriveDescribeRequest dreq;
    dreq.set_dg_id(0);
    dreq.set_vd_id(0);
    VirtualDriveDescribeReply drep;
    ASSERT_TRUE(stub->VirtualDriveDescribe(&ctx2, dreq, &drep).ok());
    EXPECT_EQ(drep.virtual_drive().block_num(), 3u);
    EXPECT_EQ(drep.virtual_drive().nqn(), g->find_vd(0)->nqn);
  }

  // A group with drives is not deleted; drives go from the last one down.
  LogCapture logs;
  auto kept = delete_dgs({0});
  ASSERT_EQ(kept.failed_dgs_size(), 1);
  EXPECT_EQ(kept.failed_dgs(0).code(), 9u);
  EXPECT_EQ(kept.failed_dgs(0).error_message(), "DG0 still has 2VD(s)");
  EXPECT_TRUE(logs.contains("warning: DeleteDG: DG0 still has 2VD(s)"));
  auto order = delete_vds(0, {0, 7, 1, 0});
  ASSERT_EQ(order.failed_vds_size(), 2);
  EXPECT_EQ(order.failed_vds(0).error_message(), "Need to delete from last VD1");
  EXPECT_EQ(order.failed_vds(1).code(), 5u);
  EXPECT_EQ(order.failed_vds(1).error_message(), "VD7 not found in DG0");
  EXPECT_TRUE(g->vds.empty());  // 1 then 0 were deleted
  EXPECT_TRUE(units().empty());
  EXPECT_EQ(events(30003), 2);

  // A spare dedicated only to the deleted group is a spare no more.
  svc->hotspare_mgr = std::make_shared<HotspareManager>(config);
  svc->hotspare_mgr->add_spare(drives[5], {0});
  config->update_pd({5, -1, drives[5]->flags, drives[5]->rebuild_pos, 0});
  ASSERT_EQ(drives[5]->state, PDS_HOTSPARE);
  auto gone = delete_dgs({0, 7, 0});
  ASSERT_EQ(gone.failed_dgs_size(), 1);
  EXPECT_EQ(gone.failed_dgs(0).id(), 7u);
  EXPECT_EQ(gone.failed_dgs(0).error_message(), "DG7 not found");
  EXPECT_TRUE(svc->dg_map.empty());
  EXPECT_EQ(config->proto().dg_map_size(), 0);
  EXPECT_EQ(svc->queued_dg_destroys, std::vector<int32_t>{0});
  EXPECT_EQ(svc->pending_teardown_pds.size(), 4u);
  EXPECT_EQ(events(20010), 1);
  EXPECT_EQ(drives[5]->state, PDS_UNCONFIGURED_GOOD);
  EXPECT_FALSE(config->proto().pd_map_v3().at(5).flags() & PDF_HOTSPARE);
  EXPECT_TRUE(config->spare_lists().empty());
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(drives[i]->state, PDS_UNCONFIGURED_GOOD);
    EXPECT_EQ(static_cast<int32_t>(stored_pd_dg(i)), -1);
  }
}

TEST_F(GroupRpcTest, GroupCreateRefusalsChangeNothing) {
  ASSERT_TRUE(create_dg(DGM_RAID1, {4, 5}).ok());  // drives 4 and 5 now belong to group 0
  drives[3]->flags |= PDF_HOTSPARE;
  drives[3]->update_state(VorlaPhysicalDrive::kRecompute);
  config->proto().mutable_pd_map_v3()->at(2).set_guid("absent");

  struct Case {
    int mode;
    std::vector<uint32_t> ids;
    StatusCode code;
    std::string message;
  };
  const Case cases[] = {
      {DGM_RAID1, {0}, StatusCode::FAILED_PRECONDITION, "Invalid number of PDs for RAID1: 1"},
      {DGM_RAID10, {0, 1, 3}, StatusCode::FAILED_PRECONDITION, "Invalid number of PDs for RAID10: 3"},
      {DGM_RAID6, {0, 1, 3}, StatusCode::FAILED_PRECONDITION, "Invalid number of PDs for RAID6: 3"},
      {DGM_RAID0, {}, StatusCode::FAILED_PRECONDITION, "Invalid number of PDs for RAID0: 0"},
      {DGM_UNKNOWN, {0, 1}, StatusCode::FAILED_PRECONDITION, "Invalid number of PDs for UNKNOWN: 2"},
      {DGM_RAID1, {9, 0}, StatusCode::NOT_FOUND, "Failed to get PD9 guid"},  // before the count rule
      {DGM_RAID1, {0, 2}, StatusCode::NOT_FOUND, "PD2 not in physical_drives"},
      {DGM_RAID1, {0, 4}, StatusCode::FAILED_PRECONDITION, "PD4 guid pd4 not in valid state: online"},
      {DGM_RAID1, {3, 4}, StatusCode::FAILED_PRECONDITION, "PD3 guid pd3 not in valid state: hotspare"},
      {DGM_RAID5, {1, 1, 1}, StatusCode::INVALID_ARGUMENT, "PD1 is listed more than once"},
  };
  LogCapture logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    expect_status(create_dg(c.mode, c.ids), c.code, c.message);
  }
  EXPECT_TRUE(logs.contains("error: CreateDG: PD1 is listed more than once"));
  EXPECT_EQ(svc->dg_map.size(), 1u);
  EXPECT_EQ(config->proto().dg_map_size(), 1);
  EXPECT_EQ(drives[0]->state, PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(drives[1]->state, PDS_UNCONFIGURED_GOOD);

  // Four groups are the limit, whatever the request.
  drives[3]->flags &= ~static_cast<uint32_t>(PDF_HOTSPARE);
  drives[3]->update_state(VorlaPhysicalDrive::kRecompute);
  for (uint32_t id : {0u, 1u, 3u}) ASSERT_TRUE(create_dg(DGM_RAID0, {id}).ok());
  expect_status(create_dg(DGM_RAID0, {99}), StatusCode::RESOURCE_EXHAUSTED, "Only support four DGs currently");
}

// Groups and virtual drives keep no name or description: a create that carries one is refused, not answered
// as if they were kept, and creates nothing.
TEST_F(GroupRpcTest, NamesAndDescriptionsAreRefusedNotDropped) {
  ASSERT_TRUE(create_dg(DGM_RAID1, {0, 1}).ok());
  const std::string dg_text = "Drive group names and descriptions are not stored; leave name and description empty";
  const std::string vd_text = "Virtual drive names and descriptions are not stored; leave name and description empty";
  struct Case {
    bool group;
    const char* name;
    const char* description;
  } cases[] = {{true, "backup", ""}, {true, "", "nightly"}, {false, "data", ""}, {false, "", "scratch"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "/" + c.description);
    grpc::ClientContext ctx;
    grpc::Status s;
    if (c.group) {
      DriveGroupCreateRequest req;
      req.set_mode(DGM_RAID1);
      req.add_pd_ids(2);
      req.add_pd_ids(3);
      req.set_name(c.name);
      req.set_description(c.description);
      DriveGroupCreateReply rep;
      s = stub->DriveGroupCreate(&ctx, req, &rep);
    } else {
      VirtualDriveCreateRequest req;
      req.set_dg_id(0);
      req.set_size(4096);
      req.set_name(c.name);
      req.set_description(c.description);
      VirtualDriveCreateReply rep;
      s = stub->VirtualDriveCreate(&ctx, req, &rep);
    }
    expect_status(s, StatusCode::INVALID_ARGUMENT, c.group ? dg_text : vd_text);
  }
  EXPECT_EQ(config->proto().dg_map_size(), 1);
  EXPECT_EQ(config->proto().dg_map().at(0).virtual_drives_map_size(), 0);
  EXPECT_EQ(drives[2]->state, PDS_UNCONFIGURED_GOOD);
}

// A group too small for one stripe row past its skipped head row is refused before anything is written
// (the loader refuses a stored group of 0 blocks at every later start); one row more is enough.
TEST_F(GroupRpcTest, GroupCreateRefusesGroupsWithoutAStripeRow) {
  struct Case {
    int mode;
    size_t members;
    uint64_t sects;  // usable size of each member
    StatusCode code;
    std::string message;
  };
  const std::string tail = " blocks of 4096 bytes, too few for one stripe row of a virtual drive: use larger PDs";
  const Case cases[] = {
      {DGM_RAID10, 2, 8, StatusCode::INVALID_ARGUMENT, "RAID10 on PDs of 4096 bytes has 0" + tail},
      {DGM_RAID10, 2, 24, StatusCode::INVALID_ARGUMENT, "RAID10 on PDs of 12288 bytes has 2" + tail},
      {DGM_RAID1, 2, 8, StatusCode::INVALID_ARGUMENT, "RAID1 on PDs of 4096 bytes has 1" + tail},
      {DGM_RAID0, 1, 7, StatusCode::INVALID_ARGUMENT, "RAID0 on PDs of 3584 bytes has 0" + tail},
      {DGM_RAID5, 3, 8, StatusCode::INVALID_ARGUMENT, "RAID5 on PDs of 4096 bytes has 2" + tail},
      {DGM_RAID6, 4, 8, StatusCode::INVALID_ARGUMENT, "RAID6 on PDs of 4096 bytes has 2" + tail},
      {DGM_RAID10, 2, 32, StatusCode::OK, ""},
      {DGM_RAID5, 3, 16, StatusCode::OK, ""},
  };
  uint32_t next = 0;  // each group created takes its members out of the pool
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.empty() ? "created" : c.message);
    std::vector<uint32_t> ids;
    for (size_t i = 0; i < c.members; ++i) {
      drives[next + i]->nr_sects = c.sects;
      ids.push_back(next + static_cast<uint32_t>(i));
    }
    const size_t groups = config->proto().dg_map_size();
    DriveGroupCreateReply rep;
    expect_status(create_dg(c.mode, ids, &rep), c.code, c.message);
    if (c.code != StatusCode::OK) {
      EXPECT_EQ(static_cast<size_t>(config->proto().dg_map_size()), groups);
      for (uint32_t id : ids) EXPECT_EQ(drives[id]->state, PDS_UNCONFIGURED_GOOD);
      continue;
    }
    const auto& stored = config->proto().dg_map().at(rep.dg_id());
    EXPECT_GT(stored.block_num(), 0u);
    EXPECT_TRUE(create_vd(rep.dg_id(), 0, true).ok());  // the one stripe row holds a virtual drive
    next += static_cast<uint32_t>(c.members);
  }
}

// A wipe that fails and a group the miniport refuses both leave no group behind.
TEST_F(GroupRpcTest, FailedGroupCreateLeavesNothingHalfDone) {
  drives[1]->io_result = -5;
  expect_status(create_dg(DGM_RAID1, {0, 1}), StatusCode::FAILED_PRECONDITION, "Failed to clean PD GPT");
  EXPECT_EQ(config->proto().dg_map_size(), 0);
  drives[1]->io_result = 0;

  uint64_t rule = fault("ioctl=IOCTL_DG_CREATE error=31");
  LogCapture logs;
  expect_status(create_dg(DGM_RAID5, {0, 1, 2}), StatusCode::UNAVAILABLE, "Failed to create DG0 in kernel module");
  EXPECT_TRUE(logs.contains("info: Restore PD2 state"));
  EXPECT_TRUE(svc->dg_map.empty());
  EXPECT_EQ(config->proto().dg_map_size(), 0);
  EXPECT_TRUE(svc->pending_prep_pds.empty());
  EXPECT_EQ(events(20009), 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(drives[i]->state, PDS_UNCONFIGURED_GOOD);
    EXPECT_EQ(static_cast<int32_t>(stored_pd_dg(i)), -1);
  }
  machine->faults().remove(rule);
  DriveGroupCreateReply rep;
  ASSERT_TRUE(create_dg(DGM_RAID5, {0, 1, 2}, &rep).ok());
  EXPECT_EQ(rep.dg_id(), 0);
}

// A member that cannot be prepared (its queue reset fails, as with IOCTL_PCI_NVME_RESET refused) fails the
// create with the reason instead of leaving an offline group behind: before anything changed when the reset
// is refused from the start, and taken apart again when it fails only while the group is being made.
TEST_F(GroupRpcTest, CreateThatCannotPrepareItsMembersFailsAndLeavesNoGroup) {
  struct Case {
    const char* name;
    DriveGroupMode mode;
    std::vector<uint32_t> members;
    int failing;             // index into members
    int fails_from_call;     // the failing drive's reset answers -5 from this call on
    const char* message;     // {} is the failing drive's id
    PhysicalDriveState failing_state_after;
  };
  const Case cases[] = {
      {"refused at once", DGM_RAID1, {0, 1}, 1, 1, "Failed to reset PD{}: -5; the drive cannot join a group",
       PDS_UNCONFIGURED_GOOD},
      {"refused while the group is made", DGM_RAID5, {2, 3, 4}, 0, 2,
       "Failed to create DG0: PD{} failed while the group was made", PDS_MISSING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto& bad = drives[c.members[c.failing]];
    bad->reset_result = -5;
    bad->reset_result_from_call = c.fails_from_call;
    LogCapture logs;
    const std::string message = fmt::format(fmt::runtime(c.message), bad->pd_id);
    expect_status(create_dg(c.mode, c.members), StatusCode::UNAVAILABLE, message);
    EXPECT_TRUE(logs.contains("error: CreateDG: " + message));
    EXPECT_TRUE(svc->dg_map.empty());
    EXPECT_EQ(config->proto().dg_map_size(), 0);
    EXPECT_TRUE(svc->pending_prep_pds.empty());
    EXPECT_EQ(events(20009), 0);
    for (uint32_t id : c.members) {
      EXPECT_EQ(static_cast<int32_t>(stored_pd_dg(id)), -1);
      if (drives[id] != bad) {
        EXPECT_EQ(drives[id]->state, PDS_UNCONFIGURED_GOOD);
      }
    }
    EXPECT_EQ(bad->state, c.failing_state_after);
  }
  // Drives that can be prepared make the group, with the lowest id.
  DriveGroupCreateReply rep;
  ASSERT_TRUE(create_dg(DGM_RAID1, {0, 5}, &rep).ok());
  EXPECT_EQ(rep.dg_id(), 0);
}

TEST_F(GroupRpcTest, VirtualDriveCreateRefusalsAndSizes) {
  ASSERT_TRUE(create_dg(DGM_RAID1, {0, 1}).ok());
  auto g = svc->dg_map.at(0);
  const uint64_t free_bytes = g->free_block_num * 4096;
  struct Case {
    int32_t dg;
    uint64_t size;
    StatusCode code;
    std::string message;
  };
  const Case cases[] = {
      {3, 4096, StatusCode::NOT_FOUND, "DG3 not found"},
      {0, 0, StatusCode::RESOURCE_EXHAUSTED, "DG0: No enough size, free = 0"},
      {0, free_bytes + 1, StatusCode::RESOURCE_EXHAUSTED,
       "DG0: No enough size, free = " + std::to_string(free_bytes) + ", need = " + std::to_string(free_bytes + 1)},
      {0, std::numeric_limits<uint64_t>::max(), StatusCode::INVALID_ARGUMENT,
       "DG0: Invalid VD size 18446744073709551615"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    expect_status(create_vd(c.dg, c.size), c.code, c.message);
  }
  EXPECT_TRUE(g->vds.empty());
  EXPECT_EQ(config->proto().dg_map().at(0).virtual_drives_map_size(), 0);

  // A drive the miniport refuses fails the call and leaves nothing behind.
  uint64_t rule = fault("ioctl=IOCTL_VD_CREATE error=31");
  expect_status(create_vd(0, 1), StatusCode::UNAVAILABLE, "DG0/VD0 could not be started in kernel module (-5)");
  machine->faults().remove(rule);
  EXPECT_TRUE(g->vds.empty());
  EXPECT_EQ(config->proto().dg_map().at(0).virtual_drives_map_size(), 0);
  EXPECT_EQ(events(30002), 0);
  EXPECT_FALSE(vd_disk_prep_flags().layout_delete[0][0] || vd_disk_prep_flags().write_cache[0][0]);
  ASSERT_TRUE(create_vd(0, 1).ok());
  EXPECT_EQ(g->find_vd(0)->block_num, 1u);  // RAID1: one block
  EXPECT_TRUE(g->find_vd(0)->started);

  // A drive on a group that zero-initialises starts with a later kick, when the host may write it at once:
  // its layout is never deleted then; its cache switch waits for its disk.
  g->flags |= DGF_ZERO_INIT;
  VirtualDriveCreateReply zero_vd;
  ASSERT_TRUE(create_vd(0, 4096, false, &zero_vd).ok());
  g->flags &= ~uint32_t(DGF_ZERO_INIT);
  EXPECT_FALSE(g->find_vd(zero_vd.vd_id())->started);
  EXPECT_FALSE(vd_disk_prep_flags().layout_delete[0][zero_vd.vd_id()]);
  EXPECT_TRUE(vd_disk_prep_flags().write_cache[0][zero_vd.vd_id()]);

  for (int i = 2; i < 8; ++i) ASSERT_TRUE(create_vd(0, 4096).ok()) << i;
  expect_status(create_vd(0, 4096), StatusCode::RESOURCE_EXHAUSTED, "DG0: Exceed max VD number 8");
}

// A new drive whose disk does not answer its layout deletion in time (the machine holds the request past
// the limit) fails the call at the limit and is taken back whole: no drive, no entry, no unit, nothing
// pending. Once the disk answers, the same drive is made with its layout deleted before the answer.
TEST_F(GroupRpcTest, VirtualDriveCreateGivesUpADiskThatDoesNotAnswer) {
  ASSERT_TRUE(create_dg(DGM_RAID1, {0, 1}).ok());
  auto g = svc->dg_map.at(0);
  const uint64_t free_before = g->free_block_num;
  platform::ScopedClock fast(std::make_shared<platform::ScaledClock>(50.0));
  const uint64_t rule = fault("ioctl=0x7C100 delay=20000");
  LogCapture logs;
  const std::string why = "DG0/VD0: disk did not answer its preparation within 15 s";
  expect_status(create_vd(0, 4096, false, nullptr, false), StatusCode::UNAVAILABLE, why);
  EXPECT_TRUE(logs.has("error: DG0: VD0 disk did not answer the layout deletion in time"));
  EXPECT_TRUE(logs.has("error: CreateVD: " + why));
  EXPECT_TRUE(g->vds.empty());
  EXPECT_EQ(g->free_block_num, free_before);
  EXPECT_EQ(config->proto().dg_map().at(0).virtual_drives_map_size(), 0);
  EXPECT_TRUE(units().empty());
  EXPECT_FALSE(vd_disk_prep_flags().layout_delete[0][0] || vd_disk_prep_flags().write_cache[0][0]);
  EXPECT_EQ(events(30002), 0);

  machine->faults().remove(rule);
  VirtualDriveCreateReply again;
  ASSERT_TRUE(create_vd(0, 4096, false, &again, false).ok());
  EXPECT_EQ(again.vd_id(), 0);
  EXPECT_EQ(units().size(), 1u);
  EXPECT_FALSE(vd_disk_prep_flags().layout_delete[0][0] || vd_disk_prep_flags().write_cache[0][0]);
  const auto journal = machine->devtree().journal();
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "delete layout dg0vd0"), 2);
}

// A drive the miniport refuses to stop keeps its blocks, its stored entry and its place.
TEST_F(GroupRpcTest, VirtualDriveDeleteReportsTheMiniportsRefusal) {
  ASSERT_TRUE(create_dg(DGM_RAID0, {0, 1}).ok());
  ASSERT_TRUE(create_vd(0, 8192).ok());
  ASSERT_TRUE(create_vd(0, 8192).ok());
  auto g = svc->dg_map.at(0);
  const uint64_t free_before = g->free_block_num;

  uint64_t rule = fault("ioctl=IOCTL_VD_DESTROY error=31");
  auto rep = delete_vds(0, {1});
  ASSERT_EQ(rep.failed_vds_size(), 1);
  EXPECT_EQ(rep.failed_vds(0).code(), 9u);
  EXPECT_EQ(rep.failed_vds(0).error_message(), "VD1 could not be stopped in kernel module");
  EXPECT_TRUE(g->find_vd(1));
  EXPECT_EQ(g->free_block_num, free_before);
  EXPECT_EQ(config->proto().dg_map().at(0).virtual_drives_map_size(), 2);
  EXPECT_EQ(units().size(), 2u);
  EXPECT_EQ(events(30003), 0);
  machine->faults().remove(rule);

  // A cache drive is kept even when forced; a missing group fails the whole call.
  auto cache = g->find_vd(1);
  auto user = g->find_vd(0);
  svc->cache_users[vd_key(0, 1)] = user;
  cache->cached_vd = user.get();
  grpc::ClientContext ctx;
  VirtualDriveDeleteRequest req;
  req.set_dg_id(0);
  req.add_vd_ids(1);
  req.set_force(true);
  VirtualDriveDeleteReply forced;
  ASSERT_TRUE(stub->VirtualDriveDelete(&ctx, req, &forced).ok());
  ASSERT_EQ(forced.failed_vds_size(), 1);
  EXPECT_EQ(forced.failed_vds(0).error_message(), "DG0/VD1 is a cache VD for DG0/VD0");
  svc->cache_users.clear();
  cache->cached_vd = nullptr;

  grpc::Status st;
  auto none = delete_vds(5, {0}, &st);
  expect_status(st, StatusCode::NOT_FOUND, "DG5 not found");
  EXPECT_EQ(none.failed_vds_size(), 0);
  EXPECT_EQ(delete_vds(0, {1, 0}).failed_vds_size(), 0);
  EXPECT_TRUE(g->vds.empty());
}

// A served drive's stripe-cache pairing is put back whole when the miniport keeps the drive, and ended
// in every place when the drive goes.
TEST_F(GroupRpcTest, VirtualDriveDeleteEndsOrKeepsTheCachePairing) {
  ASSERT_TRUE(create_dg(DGM_RAID0, {0, 1}).ok());
  ASSERT_TRUE(create_vd(0, 8192).ok());
  ASSERT_TRUE(create_vd(0, 8192).ok());
  auto g = svc->dg_map.at(0);
  auto cache = g->find_vd(0);
  auto served = g->find_vd(1);
  link_stripe_cache(*svc, served, cache);
  auto stored_pairing = [&] { return config->proto().dg_map().at(0).virtual_drives_map().at(1).cache_dg_vd_id(); };
  ASSERT_EQ(stored_pairing(), 0);  // DG0/VD0

  uint64_t rule = fault("ioctl=IOCTL_VD_DESTROY error=31");
  auto refused = delete_vds(0, {1});
  machine->faults().remove(rule);
  ASSERT_EQ(refused.failed_vds_size(), 1);
  EXPECT_EQ(refused.failed_vds(0).error_message(), "VD1 could not be stopped in kernel module");
  EXPECT_EQ(served->cache_vd, cache.get());
  EXPECT_EQ(cache->cached_vd, served.get());
  EXPECT_EQ(svc->vd_caches.at(vd_key(0, 1)), cache);
  EXPECT_EQ(svc->cache_users.at(vd_key(0, 0)), served);
  EXPECT_EQ(stored_pairing(), 0);

  EXPECT_EQ(delete_vds(0, {1}).failed_vds_size(), 0);
  EXPECT_FALSE(g->find_vd(1));
  EXPECT_EQ(cache->cached_vd, nullptr);
  EXPECT_TRUE(svc->vd_caches.empty());
  EXPECT_TRUE(svc->cache_users.empty());
}

TEST_F(GroupRpcTest, DriveGroupEditAttributes) {
  ASSERT_TRUE(create_dg(DGM_RAID1, {0, 1}).ok());
  auto g = svc->dg_map.at(0);
  g->rebuild_speed = RBS_LOW;
  struct Case {
    std::string attr, val;
    bool failed_group;
    StatusCode code;
    std::string message;
  };
  const Case cases[] = {
      {"rebuild_speed", "HIGH", false, StatusCode::OK, ""},
      {"rebuild_speed", "high", false, StatusCode::FAILED_PRECONDITION, "DriveGroupEdit: rebuild_speed is already high"},
      {"rebuild_speed", "Fast", false, StatusCode::INVALID_ARGUMENT, "DriveGroupEdit: invalid speed value: fast"},
      {"Rebuild_speed", "low", false, StatusCode::INVALID_ARGUMENT, "Unknown attribute: Rebuild_speed"},
      {"locating", "Start", false, StatusCode::INVALID_ARGUMENT, "Unknown value: Start"},
      {"rescue_mode", "ON", false, StatusCode::INVALID_ARGUMENT, "Invalid value: ON"},
      {"rescue_mode", "on", false, StatusCode::FAILED_PRECONDITION, "DG0 is not in failed state"},
      {"rescue_mode", "on", true, StatusCode::OK, ""},
      {"rescue_mode", "on", true, StatusCode::FAILED_PRECONDITION, "DG0 is already in rescue mode"},
      {"marker", "anything", false, StatusCode::INVALID_ARGUMENT, "Invalid marker: anything (accepted: forced_online)"},
      {"marker", "Forced_online", true, StatusCode::INVALID_ARGUMENT, "Invalid marker: Forced_online (accepted: forced_online)"},
      {"marker", "forced_online", false, StatusCode::FAILED_PRECONDITION, "DG0 is not in failed state"},
      {"marker", "forced_online", true, StatusCode::OK, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attr + " " + c.val);
    if (c.failed_group)
      g->flags |= DGF_INCONSISTENT;
    else
      g->flags &= ~static_cast<uint32_t>(DGF_INCONSISTENT);
    grpc::Status s = edit_dg(0, c.attr, c.val);
    expect_status(s, c.code, c.message);
  }
  EXPECT_EQ(g->rebuild_speed, RBS_HIGH);
  EXPECT_EQ(config->proto().dg_map().at(0).rebuild_speed(), RBS_HIGH);
  // Forced online on the rescued group, every member online: rescue mode ends with the failed mark.
  EXPECT_FALSE(g->flags & DGF_RESCUE);
  EXPECT_FALSE(config->proto().dg_map().at(0).flags() & (DGF_INCONSISTENT | DGF_RESCUE));
  expect_status(edit_dg(6, "marker", "x"), StatusCode::NOT_FOUND, "DG6 not found");

  // A rescued group with a member that still needs a rebuild stays rescued; a member whose whole content
  // is current (given up as the group stopped) is taken back online.
  g->flags |= DGF_INCONSISTENT | DGF_RESCUE;
  drives[0]->flags |= PDF_DEGRADED;
  drives[0]->rebuild_pos = 0;
  (void)drives[0]->update_state(VorlaPhysicalDrive::kRecompute);
  ASSERT_EQ(drives[0]->state, PDS_REBUILD);
  expect_status(edit_dg(0, "marker", "forced_online"), StatusCode::FAILED_PRECONDITION,
                "DG0 has members that are not online");
  EXPECT_TRUE(g->flags & DGF_RESCUE);
  drives[0]->rebuild_pos = kRebuildDone;
  expect_status(edit_dg(0, "marker", "forced_online"), StatusCode::OK, "");
  EXPECT_EQ(drives[0]->state, PDS_ONLINE);
  EXPECT_FALSE(g->flags & (DGF_INCONSISTENT | DGF_RESCUE));

  ASSERT_TRUE(edit_dg(0, "locating", "start").ok());
  EXPECT_TRUE(drives[0]->flags & PDF_LOCATING);
  EXPECT_TRUE(config->proto().pd_map_v3().at(1).flags() & PDF_LOCATING);
  ASSERT_TRUE(edit_dg(0, "locating", "stop").ok());
  EXPECT_FALSE(drives[1]->flags & PDF_LOCATING);
}

// Members lost together: the group cannot tell which of them holds its data. Its own forced marker is
// refused (it would stay failed) and names the member's forced marker, which takes the named member as
// current and, once the members counted so let the group serve, takes the group back. Refusals change
// nothing, in memory or stored.
TEST_F(GroupRpcTest, ForcedWayBackWhereTheGroupCannotChoose) {
  auto edit_pd = [&](int32_t pd, const std::string& val) {
    grpc::ClientContext ctx;
    PhysicalDriveEditRequest req;
    req.set_pd_id(pd);
    req.set_attr("marker");
    req.set_val(val);
    PhysicalDriveEditReply rep;
    return stub->PhysicalDriveEdit(&ctx, req, &rep);
  };
  auto stale = [&](int i, bool back) {
    drives[i]->flags |= PDF_DEGRADED;
    drives[i]->rebuild_pos = 0;
    (void)drives[i]->update_state(back ? VorlaPhysicalDrive::kRestart : VorlaPhysicalDrive::kForceMissing);
  };
  auto stored_flags = [&] { return config->proto().dg_map().at(0).flags(); };
  const std::string way = " back with \"vorlactl edit pd <PD_ID> marker forced_online\"";
  ASSERT_TRUE(create_dg(DGM_RAID5, {0, 1, 2}).ok());
  auto g = svc->dg_map.at(0);
  g->flags |= DGF_INCONSISTENT;
  stale(0, true);
  stale(1, true);
  ASSERT_EQ(drives[1]->state, PDS_REBUILD);
  {
    LogCapture logs;
    expect_status(edit_dg(0, "marker", "forced_online"), StatusCode::FAILED_PRECONDITION,
                  "DG0 stays failed: which of PD0 and PD1 hold its data cannot be told; take the one to trust" + way);
    EXPECT_TRUE(logs.contains("warning: DriveGroupEdit: DG0 stays failed: which of PD0 and PD1"));
  }
  EXPECT_TRUE(g->flags & DGF_INCONSISTENT);
  EXPECT_EQ(drives[0]->rebuild_pos, 0u);
  expect_status(edit_pd(2, "forced_online"), StatusCode::FAILED_PRECONDITION, "PD2 not in valid state: online");
  expect_status(edit_pd(5, "forced_online"), StatusCode::FAILED_PRECONDITION,
                "PD5 not in valid state: unconfigured good");
  // The member named is taken as it stands; the other is rebuilt from it.
  ASSERT_TRUE(edit_pd(1, "Forced_Online").ok());
  EXPECT_EQ(drives[1]->state, PDS_ONLINE);
  EXPECT_EQ(drives[0]->state, PDS_REBUILD);
  EXPECT_EQ(drives[0]->rebuild_pos, 0u);
  EXPECT_FALSE(g->flags & DGF_INCONSISTENT);
  EXPECT_FALSE(stored_flags() & DGF_INCONSISTENT);
  EXPECT_FALSE(config->proto().pd_map_v3().at(1).flags() & PDF_DEGRADED);
  expect_status(edit_pd(1, "forced_online"), StatusCode::FAILED_PRECONDITION, "PD1: DG0 is not in failed state");
  // A member the group itself counts as current (the one whose loss stopped it) may be named too.
  g->flags |= DGF_INCONSISTENT;
  stale(0, true);
  stale(1, true);
  drives[0]->rebuild_pos = kRebuildDone;
  ASSERT_TRUE(edit_pd(0, "forced_online").ok());
  EXPECT_EQ(drives[0]->state, PDS_ONLINE);
  EXPECT_EQ(drives[1]->state, PDS_REBUILD);
  EXPECT_FALSE(g->flags & DGF_INCONSISTENT);

  // Every member lost together: two must be named. The first keeps its mark and the group stays failed
  // (the log says what is missing); naming it again changes nothing; the second takes the group back.
  g->flags |= DGF_INCONSISTENT;
  for (int i : {0, 1, 2}) stale(i, true);
  {
    LogCapture logs;
    ASSERT_TRUE(edit_pd(0, "forced_online").ok());
    EXPECT_TRUE(logs.contains("DG0/PD0: taken as holding the group's data by the administrator"));
    EXPECT_TRUE(logs.contains("warning: PhysicalDriveEdit: DG0 stays failed: which of PD1 and PD2"));
  }
  EXPECT_EQ(drives[0]->state, PDS_REBUILD);
  EXPECT_EQ(drives[0]->rebuild_pos, kRebuildDone);
  EXPECT_EQ(config->proto().pd_map_v3().at(0).rebuild_pos(), kRebuildDone);
  EXPECT_TRUE(g->flags & DGF_INCONSISTENT);
  const std::string two = "DG0 stays failed: which of PD1 and PD2 hold its data cannot be told; take the one to trust" + way;
  expect_status(edit_dg(0, "marker", "forced_online"), StatusCode::FAILED_PRECONDITION, two);
  expect_status(edit_pd(0, "forced_online"), StatusCode::FAILED_PRECONDITION, two);
  ASSERT_TRUE(edit_pd(2, "forced_online").ok());
  EXPECT_EQ(drives[0]->state, PDS_ONLINE);
  EXPECT_EQ(drives[2]->state, PDS_ONLINE);
  EXPECT_EQ(drives[1]->state, PDS_REBUILD);
  EXPECT_FALSE(g->flags & DGF_INCONSISTENT);

  // A stale member that is not back: named as such, whatever is chosen among the others.
  g->flags |= DGF_INCONSISTENT;
  stale(0, false);
  stale(1, false);
  expect_status(edit_dg(0, "marker", "forced_online"), StatusCode::FAILED_PRECONDITION,
                "DG0 stays failed: PD0 is missing, PD1 is missing; bring them back first");
  stale(1, true);
  expect_status(edit_dg(0, "marker", "forced_online"), StatusCode::FAILED_PRECONDITION,
                "DG0 stays failed: whether PD1 holds its data cannot be told; take it" + way);
  EXPECT_TRUE(g->flags & DGF_INCONSISTENT);

  // In rescue mode the member named is read as it stands; the group's marker then ends rescue mode.
  g->flags |= DGF_RESCUE;
  ASSERT_TRUE(edit_pd(1, "forced_online").ok());
  EXPECT_EQ(drives[1]->rebuild_pos, kRebuildDone);
  EXPECT_TRUE(g->flags & DGF_RESCUE);
  expect_status(edit_pd(1, "forced_online"), StatusCode::FAILED_PRECONDITION, "PD1 already counts as current");
}

TEST_F(GroupRpcTest, QueryRefusalsAndSelections) {
  ASSERT_TRUE(create_dg(DGM_RAID0, {0}).ok());
  ASSERT_TRUE(create_dg(DGM_RAID0, {1}).ok());
  ASSERT_TRUE(create_vd(1, 4096).ok());

  auto list_dgs = [&](std::vector<int32_t> ids, DriveGroupListReply* rep) {
    grpc::ClientContext ctx;
    DriveGroupListRequest req;
    for (int32_t id : ids) req.add_dg_ids(id);
    return stub->DriveGroupList(&ctx, req, rep);
  };
  DriveGroupListReply dgs;
  ASSERT_TRUE(list_dgs({1, 0, 1}, &dgs).ok());
  ASSERT_EQ(dgs.drive_groups_size(), 2);
  EXPECT_EQ(dgs.drive_groups(0).dg_id(), 0);
  LogCapture logs;
  DriveGroupListReply none;
  expect_status(list_dgs({1, 9}, &none), StatusCode::NOT_FOUND, "DG9 not found");
  EXPECT_TRUE(logs.contains("warning: ListDG: DG9 not found"));

  auto describe_vd = [&](int32_t dg, int32_t vd) {
    grpc::ClientContext ctx;
    VirtualDriveDescribeRequest req;
    req.set_dg_id(dg);
    req.set_vd_id(vd);
    VirtualDriveDescribeReply rep;
    return stub->VirtualDriveDescribe(&ctx, req, &rep);
  };
  expect_status(describe_vd(3, 0), StatusCode::NOT_FOUND, "DG3 not found");
  expect_status(describe_vd(1, 3), StatusCode::NOT_FOUND, "DG1/VD3 not found");

  grpc::ClientContext c1;
  VirtualDriveListRequest vreq;
  vreq.add_vd_ids(5);
  VirtualDriveListReply vrep;
  ASSERT_TRUE(stub->VirtualDriveList(&c1, vreq, &vrep).ok());
  EXPECT_EQ(vrep.virtual_drives_size(), 0);
  grpc::ClientContext c2;
  VirtualDriveListIDRequest ireq;
  ireq.set_dg_id(3);
  VirtualDriveListIDReply irep;
  ASSERT_TRUE(stub->VirtualDriveListID(&c2, ireq, &irep).ok());
  EXPECT_EQ(irep.vd_ids_size(), 0);
  grpc::ClientContext c3;
  DriveGroupListIDReply idrep;
  ASSERT_TRUE(stub->DriveGroupListID(&c3, DriveGroupListIDRequest(), &idrep).ok());
  EXPECT_EQ(idrep.dg_ids_size(), 2);

  svc->activated = false;
  expect_status(list_dgs({}, &none), StatusCode::UNAVAILABLE, "Service not activated");
}

}  // namespace
}  // namespace vorla
