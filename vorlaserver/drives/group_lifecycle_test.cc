// A drive group and its virtual drives through their life in the miniport: the simulated machine runs
// in-process with blockport loaded by the Storport stand-in, so every service request the group sends is
// answered by the miniport itself (and the machine's fault table can make it refuse one).
#include <gtest/gtest.h>

#include <cstring>

#include "blockport/blockport.h"
#include "platform/gpu_sim.h"
#include "platform/nvml.h"
#include "sim/common/fault_table.h"
#include "sim/machine/machine.h"
#include "sim/storport/storport_sim.h"
#include "sim/storport/virtual_disks.h"
#include "testing/drives/drives_test_support.h"
#include "testing/sim/small_machine.h"
#include "vorlaapi.pb.h"
#include "testing/log_capture.h"
#include "vorlaserver/common/queue_pair_desc.h"
#include "vorlaserver/core/config_store.h"
#include "vorlaserver/core/service/service_drives.h"
#include "vorlaserver/core/service/vorla_service.h"
#include "vorlaserver/drives/drive_group.h"
#include "vorlaserver/drives/miniport_payloads.h"
#include "vorlaserver/drives/virtual_drive.h"
#include "vorlaserver/gpu/dma_space.h"
#include "vorlaserver/gpu/gpu_resources.h"
#include "vorlaserver/os/vorla_handle.h"

namespace vorla {
namespace {

using namespace vlapi;
using drivetest::ScriptedDrive;

class GroupLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    machine = sim::Machine::create(dir.str(), sim::small_machine_config(), err);
    ASSERT_TRUE(machine) << err;
    machine->set_miniport(blockport::DriverEntry);
    machine->install_in_process();  // loads blockport behind the Storport stand-in
    ASSERT_TRUE(machine->virtual_disks());
    port = &machine->virtual_disks()->port();
    handle = open_kernel_interface();
    ASSERT_TRUE(handle);
    std::memset(&page, 0, sizeof page);
  }
  void TearDown() override {
    handle.reset();
    if (machine) machine->stop();
  }

  std::shared_ptr<VorlaDriveGroup> make_group(int dg_id, int mode, int n, uint64_t blocks) {
    DgCreateArgs a;
    a.dg_id = dg_id;
    a.mode = mode;
    a.block_num = blocks;
    a.ipc_page = &page;
    a.handle = handle;
    a.rebuild_speed = RBS_NORMAL;
    for (int i = 0; i < n; ++i) {
      auto d = ScriptedDrive::make(dg_id * 8 + i, "g" + std::to_string(dg_id) + "m" + std::to_string(i),
                                   PDT_GENERIC_BLK, &page);
      d->join_dg(dg_id, false);
      a.members.push_back(d);
    }
    return VorlaDriveGroup::create(std::move(a));
  }

  VirtualDriveConfig vd_config(int dg_id, int vd_id, uint64_t offset, uint64_t blocks) {
    VirtualDriveConfig c;
    c.set_dg_id(dg_id);
    c.set_vd_id(vd_id);
    c.set_block_offset(offset);
    c.set_block_num(blocks);
    c.set_nqn("nqn.2026-01.com.ostrana:dg" + std::to_string(dg_id) + "vd" + std::to_string(vd_id));
    c.set_model("Vorla Virtual Drive");
    c.set_serial("00112233AABBCCDD");
    c.set_fw_rev("1.0");
    return c;
  }

  // The miniport's logical units as (target, lun, blocks).
  std::vector<std::tuple<int, int, uint64_t>> units() {
    port->wait_for_enumeration();
    std::vector<std::tuple<int, int, uint64_t>> out;
    for (const auto& u : port->units()) out.emplace_back(u.target, u.lun, u.blocks);
    return out;
  }

  int service_requests(const std::string& name, bool failed) {
    int n = 0;
    for (const auto& e : machine->journal().entries())
      n += e.kind == "service" && e.name == name && (e.error != 0) == failed;
    return n;
  }

  uint64_t fault(const std::string& text) {
    sim::FaultRule rule;
    std::string err;
    EXPECT_TRUE(sim::parse_fault_rule(text, rule, err)) << err;
    return machine->faults().add(rule);
  }

  drivetest::ProductFolder folder;
  sim::TempDir dir{"dglife"};
  std::shared_ptr<sim::Machine> machine;
  sim::StorportSim* port = nullptr;  // the machine's
  std::shared_ptr<VorlaHandle> handle;
  IPCPage page;
};

TEST_F(GroupLifecycleTest, GroupAndVirtualDrivesLiveInTheMiniport) {
  auto g = make_group(1, DGM_RAID5, 4, 3000);
  ASSERT_EQ(g->state, DGS_OPTIMAL);
  LogCapture logs;
  ASSERT_EQ(g->start(), 0);
  EXPECT_TRUE(logs.contains("info: DG1: Start DG1 end (mode RAID5 size 12288000 bytes)"));
  EXPECT_EQ(service_requests("IOCTL_DG_CREATE", false), 1);
  EXPECT_EQ(g->reset(), 0);

  auto v0 = g->create_vd(vd_config(1, 0, 0, 300));
  auto v1 = g->create_vd(vd_config(1, 1, 300, 600));
  ASSERT_TRUE(v0 && v1);
  ASSERT_EQ(v0->start(), 0);
  ASSERT_EQ(v1->start(), 0);
  EXPECT_TRUE(v0->started && v1->started);
  EXPECT_TRUE(logs.contains("info: DG1: Start VD1 end, NQN nqn.2026-01.com.ostrana:dg1vd1"));
  EXPECT_EQ(units(), (std::vector<std::tuple<int, int, uint64_t>>{{1, 0, 300}, {1, 1, 600}}));
  EXPECT_EQ(v0->start(), 0);  // already started: nothing sent
  EXPECT_EQ(service_requests("IOCTL_VD_CREATE", false), 2);
  EXPECT_EQ(v0->resume(), 0);
  EXPECT_EQ(service_requests("IOCTL_VD_RESUME", false), 1);

  // Deleted from the top: stop in the miniport, then give the blocks back.
  EXPECT_EQ(g->check_vd(1), 0);
  EXPECT_EQ(g->stop_vd(1), 0);
  EXPECT_FALSE(v1->started);
  EXPECT_EQ(g->delete_vd(1), 0);
  EXPECT_EQ(units(), (std::vector<std::tuple<int, int, uint64_t>>{{1, 0, 300}}));

  // The miniport keeps a group with a virtual drive; the group is destroyed once the drive is stopped.
  EXPECT_NE(g->stop(), 0);
  EXPECT_TRUE(logs.contains("error: DG1: Can not destroy DG in kernel module"));
  EXPECT_EQ(g->stop_vd(0), 0);
  EXPECT_EQ(g->delete_vd(0), 0);
  EXPECT_EQ(g->stop(), 0);
  EXPECT_TRUE(units().empty());
  EXPECT_EQ(g->free_block_num, 3000u);
}

TEST_F(GroupLifecycleTest, RefusedVirtualDriveDeleteIsAFailure) {
  auto g = make_group(0, DGM_RAID1, 2, 1000);
  ASSERT_EQ(g->start(), 0);
  auto v = g->create_vd(vd_config(0, 0, 0, 400));
  ASSERT_TRUE(v);
  ASSERT_EQ(v->start(), 0);

  uint64_t rule = fault("ioctl=IOCTL_VD_DESTROY error=31");
  LogCapture logs;
  EXPECT_EQ(g->stop_vd(0), -5);
  EXPECT_TRUE(logs.contains("error: DG0: Can not stop VD0: -5"));
  EXPECT_TRUE(v->started);
  // The drive is still presented: its blocks are not given back.
  EXPECT_EQ(g->delete_vd(0), -16);
  EXPECT_EQ(g->find_vd(0), v);
  EXPECT_EQ(g->free_block_num, 600u);
  v->warn_if_running();
  EXPECT_TRUE(logs.contains("error: DG0: Destroying running VD0!!!!!!!!!!!!!!!!"));
  EXPECT_EQ(units(), (std::vector<std::tuple<int, int, uint64_t>>{{0, 0, 400}}));

  machine->faults().remove(rule);
  EXPECT_EQ(g->stop_vd(0), 0);
  EXPECT_EQ(g->delete_vd(0), 0);
  EXPECT_TRUE(units().empty());
}

TEST_F(GroupLifecycleTest, MiniportRefusalsAreReported) {
  auto g = make_group(2, DGM_RAID0, 2, 1000);
  ASSERT_EQ(g->start(), 0);
  auto twin = make_group(2, DGM_RAID0, 2, 1000);
  LogCapture logs;
  EXPECT_EQ(twin->start(), -5);  // the miniport already has group 2
  EXPECT_TRUE(logs.contains("error: DG2: Can not create DG in kernel module: -5"));

  // A drive the miniport no longer knows cannot be stopped: that is reported, never taken as done.
  auto v = g->create_vd(vd_config(2, 0, 0, 100));
  ASSERT_EQ(v->start(), 0);
  uint32_t key = make_vd_key(2, 0);
  std::vector<uint8_t> env(8 + 4 + 8, 0);
  uint32_t code = IOCTL_VD_DESTROY, len = 4;
  std::memcpy(env.data(), &code, 4);
  std::memcpy(env.data() + 4, &len, 4);
  std::memcpy(env.data() + 8, &key, 4);
  ASSERT_EQ(port->service_request(env), 0);
  EXPECT_EQ(v->stop(), -5);
  EXPECT_TRUE(v->started);

  uint64_t rule = fault("ioctl=IOCTL_VD_CREATE error=31");
  auto w = make_group(3, DGM_RAID0, 1, 100);
  ASSERT_EQ(w->start(), 0);
  auto wv = w->create_vd(vd_config(3, 0, 0, 50));
  EXPECT_EQ(wv->start(), -5);
  EXPECT_FALSE(wv->started);
  machine->faults().remove(rule);
  EXPECT_EQ(wv->start(), 0);
  EXPECT_TRUE(wv->started);
}

TEST_F(GroupLifecycleTest, RestoredGroupComesBackWithItsVirtualDrivesAndKeepsItsData) {
  std::map<std::string, std::shared_ptr<VorlaPhysicalDrive>> pds;
  std::vector<std::shared_ptr<ScriptedDrive>> members;
  DriveGroupConfig c;
  c.set_dg_id(1);
  c.set_mode(DGM_RAID5);
  c.set_block_num(3000);
  // Still initialising, at position 0, after an unclean stop: a created group would be deallocated here.
  c.set_flags(DGF_INIT | DGF_DIRTY | DGF_SKIP_HEAD_STRIPE);
  c.set_init_type(DGIT_DEFAULT);
  c.set_rebuild_speed(RBS_HIGH);
  for (int i = 0; i < 3; ++i) {
    auto d = ScriptedDrive::make(i, "m" + std::to_string(i), PDT_GENERIC_BLK, &page);
    d->join_dg(1, false);
    members.push_back(d);
    pds[d->guid] = d;
    (*c.mutable_physical_drives_map())[i] = d->guid;
  }
  (*c.mutable_virtual_drives_map())[0] = vd_config(1, 0, 2, 100);
  (*c.mutable_virtual_drives_map())[1] = vd_config(1, 1, 102, 200);

  std::shared_ptr<VorlaDriveGroup> g;
  ASSERT_EQ(restore_drive_group(c, pds, &page, handle, g), 0);
  ASSERT_TRUE(g);
  for (const auto& d : members) EXPECT_EQ(d->dealloc_calls.load(), 0);
  EXPECT_EQ(g->members[2], members[2]);
  EXPECT_TRUE(g->flags & DGF_INIT);
  EXPECT_EQ(g->sync_pos, 0u);
  EXPECT_EQ(g->rebuild_speed, RBS_HIGH);
  EXPECT_EQ(g->state, DGS_INIT);
  EXPECT_EQ(g->vds.size(), 2u);
  EXPECT_EQ(g->used_block_num, 302u);
  EXPECT_EQ(service_requests("IOCTL_DG_CREATE", false), 1);
  for (auto& [id, vd] : g->vds) EXPECT_EQ(vd->start(), 0);
  EXPECT_EQ(units(), (std::vector<std::tuple<int, int, uint64_t>>{{1, 0, 100}, {1, 1, 200}}));

  // A member that is gone fails the restore; a group the miniport refuses is not kept.
  auto c2 = c;
  c2.set_dg_id(2);
  (*c2.mutable_physical_drives_map())[1] = "gone";
  std::shared_ptr<VorlaDriveGroup> none;
  LogCapture logs;
  EXPECT_EQ(restore_drive_group(c2, pds, &page, handle, none), -5);
  EXPECT_TRUE(logs.contains("Device not found: guid = gone"));
  EXPECT_EQ(restore_drive_group(c, pds, &page, handle, none), -5);  // group 1 exists in the miniport
  EXPECT_TRUE(logs.contains("Failed to create DG1: -5"));
  EXPECT_FALSE(none);
}

// The service's group steps over two runs: activation restores the stored group and its virtual drive, the
// kick starts the drive in the miniport, deactivation stops everything and marks the group clean; the next
// run comes back without a resync. Without the clean mark it comes back resynchronising from position 0.
TEST_F(GroupLifecycleTest, GroupSurvivesARestartWithoutResyncAfterACleanStop) {
  for (bool clean : {true, false}) {
    SCOPED_TRACE(clean ? "clean stop" : "unclean stop");
    auto config = std::make_shared<VorlaConfig>();
    std::map<std::string, std::shared_ptr<VorlaPhysicalDrive>> pds;
    std::vector<std::shared_ptr<ScriptedDrive>> members;
    std::vector<DgMemberValues> mv;
    for (int i = 0; i < 3; ++i) {
      auto d = ScriptedDrive::make(i, "s" + std::to_string(i), PDT_GENERIC_BLK, &page);
      d->dealloc_result = -129;  // no fast initialisation: the group initialises in the background
      members.push_back(d);
      pds[d->guid] = d;
      DgMemberValues m;
      m.pd.pd_id = i;
      m.guid = d->guid;
      m.nr_sects = d->nr_sects;
      mv.push_back(m);
    }
    vlapi::DriveGroupConfig* dgc = config->add_dg(DGM_RAID5, DGIT_BACKGROUND, mv);
    const int32_t id = dgc->dg_id();
    for (auto& [guid, d] : pds) d->join_dg(id, false);
    auto serial = [&](int32_t v, uint64_t b) { return vd_serial_text(DGM_RAID5, {"s0", "s1", "s2"}, v, b); };
    config->add_vd(id, 2, 1000, serial);  // after the skipped head stripe of two data drives

    auto run = [&](bool stop_cleanly) {
      VorlaService s(handle, config, nullptr, 4);
      s.ipc = &page;
      s.pd_map = pds;
      EXPECT_EQ(detail::restore_groups(s), 0);
      EXPECT_EQ(s.pending_prep_pds.size(), 3u);
      auto g = s.dg_map.at(id);
      detail::publish_groups(s);
      detail::align_virtual_drives(s);  // after the kick's acknowledgement
      EXPECT_TRUE(g->find_vd(0)->started);
      EXPECT_EQ(units(), (std::vector<std::tuple<int, int, uint64_t>>{{id, 0, 1000}}));
      auto state = g->state;
      auto sync = g->sync_pos;
      auto flags = g->flags;
      g->finish_sync();  // the GPU finished the initialisation or resync
      detail::publish_groups(s);
      EXPECT_FALSE(detail::any_vd_busy(s));
      detail::stop_groups_in_miniport(s);
      EXPECT_TRUE(units().empty());
      if (stop_cleanly) detail::mark_groups_clean(s, {});
      s.dg_map.clear();
      return std::make_tuple(state, sync, flags);
    };
    auto [state1, sync1, flags1] = run(clean);
    EXPECT_EQ(state1, DGS_INIT);
    auto [state2, sync2, flags2] = run(true);
    if (clean) {
      EXPECT_EQ(state2, DGS_OPTIMAL);
      EXPECT_EQ(sync2, ~0ull);
      EXPECT_FALSE(flags2 & DGF_RESYNC);
    } else {
      EXPECT_EQ(state2, DGS_RESYNC);
      EXPECT_EQ(sync2, 0u);
      EXPECT_TRUE(flags2 & DGF_RESYNC);
    }
    EXPECT_FALSE(config->proto().dg_map().at(id).flags() & DGF_DIRTY);  // the second run stopped cleanly
    for (const auto& d : members) EXPECT_EQ(d->dealloc_calls.load(), 0);
  }
}

TEST_F(GroupLifecycleTest, GroupQueuePairsOverTheMachinesDmaMemory) {
  platform::gpu_sim_reset();
  (void)platform::nvml_init();
  auto gpu = GPUDevice::create(handle, 0);
  ASSERT_TRUE(gpu);
  std::shared_ptr<DMASpace> dma = DMASpace::create(handle, gpu);
  ASSERT_TRUE(dma);
  reset_nvme_qp_table();
  DmaAddr db = dma->dg_page(3);
  ASSERT_NE(db.uva, 0u);
  std::memset(reinterpret_cast<void*>(db.uva), 0xAB, 4096);
  std::set<int> changed;
  ASSERT_EQ(init_dg_queue_pairs(3, *dma, changed), 0);
  EXPECT_EQ(changed.size(), 128u);
  EXPECT_EQ(*changed.begin(), 2464);
  EXPECT_EQ(*changed.rbegin(), 2591);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(db.uva);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(p[i], 0) << i;
  const QueuePairDesc& q1 = nvme_qp_table()[2464];
  EXPECT_EQ(q1.valid, 1);
  EXPECT_EQ(q1.qid, 1);
  EXPECT_EQ(q1.sq_db_h, db.uva + 8);   // stride 4 x 2q
  EXPECT_EQ(q1.cq_db_h, db.uva + 12);  // stride 4 x (2q + 1)
  EXPECT_EQ(q1.sq_addr_p, dma->dg_sq_buffer(3, 1).phys);
  EXPECT_EQ(nvme_qp_table()[2463].valid, 0xFF);  // group 2's entries untouched
  dma.reset();
  gpu.reset();
  platform::gpu_sim_reset();
}


// A group turning active is reset in the miniport and gets fresh queue pairs: both sides start its rings
// at position 0. While the group still serves a virtual drive the miniport refuses the reset; its rings,
// doorbells and queue pairs then stay as they are on the server's side too, and the refusal is logged.
TEST_F(GroupLifecycleTest, RefusedGroupResetLeavesTheRingsAsTheyAre) {
  platform::gpu_sim_reset();
  (void)platform::nvml_init();
  auto gpu = GPUDevice::create(handle, 0);
  ASSERT_TRUE(gpu);
  std::shared_ptr<DMASpace> dma = DMASpace::create(handle, gpu);
  ASSERT_TRUE(dma);
  reset_nvme_qp_table();
  auto g = make_group(1, DGM_RAID0, 2, 1000);
  ASSERT_EQ(g->start(), 0);
  auto v = g->create_vd(vd_config(1, 0, 0, 100));
  ASSERT_EQ(v->start(), 0);
  {
    VorlaService s(handle, nullptr, nullptr, 4);
    s.ipc = &page;
    s.dma = dma;
    s.dg_map[1] = g;
    std::set<int> changed;
    ASSERT_EQ(init_dg_queue_pairs(1, *dma, changed), 0);
    // Ring positions in use: a submission tail in the doorbell page and an entry in the first ring.
    auto* db = reinterpret_cast<uint32_t*>(dma->dg_page(1).uva);
    db[2] = 7;
    auto* sq = reinterpret_cast<uint8_t*>(dma->dg_sq_buffer(1, 1).uva);
    std::memset(sq, 0x5C, 64);
    const QueuePairDesc before = nvme_qp_table()[2080 + 128];
    changed.clear();

    LogCapture logs;
    EXPECT_LT(detail::reset_new_groups(s, {1}, changed), 0);
    EXPECT_TRUE(logs.contains("error: DG1: queue pairs kept as they are: the miniport refused the reset"));
    EXPECT_TRUE(changed.empty());
    EXPECT_EQ(db[2], 7u);
    EXPECT_EQ(sq[63], 0x5C);
    EXPECT_EQ(std::memcmp(&nvme_qp_table()[2080 + 128], &before, sizeof before), 0);

    // Without its virtual drive the group is reset on both sides.
    ASSERT_EQ(v->stop(), 0);
    EXPECT_EQ(detail::reset_new_groups(s, {1}, changed), 0);
    EXPECT_EQ(changed.size(), 128u);
    EXPECT_EQ(db[2], 0u);
    s.dg_map.clear();
  }
  dma.reset();
  gpu.reset();
  platform::gpu_sim_reset();
}

}  // namespace
}  // namespace vorla
