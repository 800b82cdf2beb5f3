// The hot-plug rules on the simulated machine, against a recording service context: the driver's added,
// removed, reset and error events, disk arrival and removal, and the virtual disks' first-time preparation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "sim/devtree/device_machine.h"
#include "sim/nvme/opal_tper.h"
#include "testing/drives/drives_test_support.h"
#include "vorlaserver/core/config_store.h"
#include "vorlaserver/core/service/vorla_service.h"
#include "vorlaserver/drives/drive_group.h"
#include "vorlaserver/drives/hotplug.h"
#include "vorlaserver/os/disk_volume.h"
#include "vorlaserver/os/inventory.h"
#include "testing/log_capture.h"

namespace vorla {
namespace {

using drivetest::MachineScope;
using drivetest::pd_config;
using Calls = std::vector<std::string>;

const std::string kNqn0 = "nqn.2026-01.com.ostrana:test0";

class RecordingContext : public HotplugContext {
 public:
  bool activated() override { return active; }
  std::shared_ptr<VorlaPhysicalDrive> find_pd(const std::string& guid) override {
    auto it = pds.find(guid);
    return it == pds.end() ? nullptr : it->second;
  }
  std::shared_ptr<VorlaPhysicalDrive> find_pd_by_devpath(const std::string& path) override {
    for (auto& [g, pd] : pds)
      if (pd->devpath == path) return pd;
    return nullptr;
  }
  void record_pd(const VorlaPhysicalDrive& pd) override { calls.push_back("record PD" + std::to_string(pd.pd_id)); }
  void save_config_and_notify() override { calls.push_back("save"); }
  void queue_prep(const std::shared_ptr<VorlaPhysicalDrive>& pd) override {
    calls.push_back("prep PD" + std::to_string(pd->pd_id));
  }
  void queue_teardown(const std::shared_ptr<VorlaPhysicalDrive>& pd) override {
    calls.push_back("teardown PD" + std::to_string(pd->pd_id));
  }
  void member_returned(int32_t dg) override { calls.push_back("member DG" + std::to_string(dg)); }
  void member_left(int32_t dg) override { calls.push_back("left DG" + std::to_string(dg)); }
  std::vector<VdDiskRef> vd_disks() override { return vds; }
  void kick() override { calls.push_back("kick"); }
  Calls take() { return std::exchange(calls, {}); }

  bool active = true;
  std::map<std::string, std::shared_ptr<VorlaPhysicalDrive>> pds;
  std::vector<VdDiskRef> vds;
  Calls calls;
};

std::string scsi_wwid_and_path(std::string& path) {
  std::set<std::string> paths;
  (void)scsi_list_disks(paths);
  for (const auto& p : paths) {
    std::string wwid, model;
    uint64_t size = 0;
    bool rot = false;
    if (scsi_get_dev_info(p, wwid, model, size, rot) == 0 && wwid.rfind("naa.", 0) == 0) {
      path = p;
      return wwid;
    }
  }
  return {};
}

TEST(Hotplug, NothingHappensBeforeActivation) {
  MachineScope m;
  RecordingContext ctx;
  ctx.active = false;
  auto pd = m.create(pd_config(vlapi::PDT_NVME_PCI, kNqn0, 0, vlapi::PDF_USED, 0));
  ctx.pds[kNqn0] = pd;
  hotplug::pd_event(ctx, kPdEventRemoved, kNqn0);
  hotplug::disk_removed(ctx, pd->devpath);
  hotplug::nvme_subsys_added(ctx, kNqn0);
  EXPECT_EQ(pd->state, uint32_t(vlapi::PDS_ONLINE));
  EXPECT_TRUE(ctx.calls.empty());
}

TEST(Hotplug, DriverEventsDetachAndReattachAGroupMember) {
  MachineScope m;
  RecordingContext ctx;
  auto pd = m.create(pd_config(vlapi::PDT_NVME_PCI, kNqn0, 0, vlapi::PDF_USED, 0));
  ctx.pds[kNqn0] = pd;
  LogCapture log;

  hotplug::pd_event(ctx, kPdEventRemoved, kNqn0);
  EXPECT_EQ(pd->state, uint32_t(vlapi::PDS_MISSING));
  EXPECT_EQ(ctx.take(), (Calls{"left DG0", "record PD0", "save", "teardown PD0", "kick"}));
  hotplug::pd_event(ctx, kPdEventRemoved, kNqn0);
  EXPECT_TRUE(log.has("warning: PD0: already missing"));
  EXPECT_TRUE(ctx.take().empty());

  hotplug::pd_event(ctx, kPdEventAdded, kNqn0);
  EXPECT_EQ(pd->state, uint32_t(vlapi::PDS_ONLINE));
  EXPECT_EQ(ctx.take(), (Calls{"record PD0", "member DG0", "prep PD0", "save", "kick"}));
  hotplug::pd_event(ctx, kPdEventAdded, kNqn0);  // already there
  EXPECT_TRUE(log.has("debug: PD0: ignore hotplug event in state online"));
  EXPECT_TRUE(ctx.take().empty());

  hotplug::pd_event(ctx, kPdEventReset, kNqn0);
  hotplug::pd_event(ctx, kPdEventError, kNqn0);
  EXPECT_TRUE(log.has("debug: VorlaService::handle_pd_reset"));
  EXPECT_TRUE(log.has("debug: VorlaService::handle_pd_error"));
  EXPECT_TRUE(ctx.take().empty());
  // 10004 created online; 10003 missing and 10010 removed; 10004 online again and 10009 re-attached.
  EXPECT_EQ(m.product.event_codes(), (std::vector<int64_t>{10004, 10003, 10010, 10004, 10009}));
}

TEST(Hotplug, AddedEventOfAnUnknownControllerHandsItBack) {
  MachineScope m;
  RecordingContext ctx;
  LogCapture log;
  ASSERT_EQ(m.drive("nvme0").driver, "outside");
  EXPECT_FALSE(hotplug::pd_added(ctx, kNqn0, true));
  EXPECT_TRUE(log.has("debug: Got PD added event of unknown NVMe: " + kNqn0));
  EXPECT_EQ(m.drive("nvme0").driver, "inbox");
}

TEST(Hotplug, DiskEventsOfAScsiMember) {
  MachineScope m;
  RecordingContext ctx;
  std::string path;
  const std::string wwid = scsi_wwid_and_path(path);
  ASSERT_FALSE(wwid.empty());
  auto pd = m.create(pd_config(vlapi::PDT_SCSI, wwid, 3, vlapi::PDF_USED, 1));
  ASSERT_EQ(pd->state, uint32_t(vlapi::PDS_ONLINE));
  ctx.pds[wwid] = pd;
  LogCapture log;

  hotplug::disk_removed(ctx, path);
  EXPECT_EQ(pd->state, uint32_t(vlapi::PDS_MISSING));
  EXPECT_EQ(ctx.take(), (Calls{"left DG1", "record PD3", "save", "teardown PD3", "kick"}));
  EXPECT_TRUE(log.has("debug: event thread: guid '" + wwid + "' (" + path + ") got removed"));

  hotplug::disk_added(ctx, path);
  EXPECT_EQ(pd->state, uint32_t(vlapi::PDS_ONLINE));
  EXPECT_EQ(ctx.take(), (Calls{"record PD3", "member DG1", "prep PD3", "save", "kick"}));

  // An arrival for a drive that never left: removed first, then re-attached.
  hotplug::disk_added(ctx, path);
  EXPECT_TRUE(log.has("warning: PD3: hotplugged while not removed previously; remove it first"));
  EXPECT_EQ(ctx.take(), (Calls{"record PD3", "save", "teardown PD3", "record PD3", "member DG1", "prep PD3", "save",
                               "kick"}));
  EXPECT_EQ(pd->state, uint32_t(vlapi::PDS_ONLINE));
}

TEST(Hotplug, ArrivalsWithoutAConfiguredDrive) {
  MachineScope m;
  RecordingContext ctx;
  LogCapture log;
  hotplug::disk_added(ctx, m.drive("blk0").disk_path);
  EXPECT_TRUE(log.has("debug: VorlaService::handle_disk_added exit"));
  hotplug::disk_removed(ctx, m.drive("blk0").disk_path);
  EXPECT_TRUE(log.has("debug: VorlaService::handle_disk_removed exit"));
  log.clear();
  const std::string nvme_disk = m.drive("nvme1").disk_path;  // a local NVMe disk under the inbox driver
  ASSERT_FALSE(nvme_disk.empty());
  hotplug::disk_added(ctx, nvme_disk);
  EXPECT_TRUE(log.has("debug: ignore nvme disk"));
  EXPECT_FALSE(log.contains("handle_pd_added"));
  EXPECT_FALSE(log.contains("exit"));
  EXPECT_TRUE(ctx.calls.empty());
}

// A new virtual drive's preparation deletes the partition tables a deleted drive left on the same blocks
// (the machine serves the Windows control codes the server sends) and switches its write cache on, once;
// an action the disk refuses is logged as an error and stays pending. The disk's arrival only switches a
// pending write cache: by then the host may have written the disk, so it never deletes the layout.
TEST(Hotplug, NewVirtualDiskIsPreparedOnceAndArrivalNeverDeletesItsLayout) {
  MachineScope m;
  RecordingContext ctx;
  const std::string image =
      (std::filesystem::temp_directory_path() / ("vorla_vd0_" + std::to_string(::getpid()))).string();
  constexpr uint64_t kSize = 64ull << 20;
  {
    // An MBR (boot signature at byte 510), a GPT header at the second block and its backup in the last.
    std::vector<uint8_t> bytes(kSize, 0);
    bytes[510] = 0x55;
    bytes[511] = 0xAA;
    std::memcpy(&bytes[4096], "EFI PART", 8);
    std::memcpy(&bytes[kSize - 4096], "EFI PART", 8);
    std::memset(&bytes[1 << 20], 0x5A, 4096);  // data beyond the tables stays
    std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  sim::SimDiskSpec spec;
  spec.name = "vd0";
  spec.path = "\\\\?\\scsi#disk&ven_vorla&prod_virtual_drive#1&0&0&000000#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
  spec.instance_id = "SCSI\\DISK&VEN_VORLA&PROD_VIRTUAL_DRIVE\\1&0&0&000000";
  spec.friendly_name = "vorla Virtual Drive";
  spec.vendor = "VORLA";
  spec.product = "VIRTUAL_DRIVE";
  spec.size = kSize;
  spec.block_size = 4096;
  spec.image = image;
  m.machine->devtree().add_disk(spec);
  auto st = m.machine->devtree().disk_state("vd0");
  ASSERT_TRUE(st);
  const std::string name = "\\\\.\\PHYSICALDRIVE" + std::to_string(st->number);
  ctx.vds = {{0, 1, false, name}, {0, 2, false, "\\\\.\\PHYSICALDRIVE99"}};
  auto& flags = vd_disk_prep_flags();
  flags = VdDiskPrepFlags{};
  flags.set(0, 1);
  flags.set(0, 2);

  // A disk that answers at once: its preparation is never given up.
  const auto prepare = [&] {
    return prepare_new_vd_disk(name, 0, 1, std::chrono::steady_clock::time_point::max(),
                               [] { ADD_FAILURE() << "a disk that answered was given up"; });
  };
  auto read_image = [&] {
    std::ifstream f(image, std::ios::binary);
    std::vector<uint8_t> bytes(kSize);
    f.read(reinterpret_cast<char*>(bytes.data()), bytes.size());
    return bytes;
  };

  // A disk that refuses writes refuses the layout deletion: an error, and the actions stay pending.
  ASSERT_EQ(os_disk_set_readonly(name, true), 0);
  {
    LogCapture log;
    EXPECT_EQ(prepare(), -19);
    EXPECT_TRUE(log.has("error: Clean VD failed. LastError=19"));
  }
  EXPECT_TRUE(flags.layout_delete[0][1] && flags.write_cache[0][1]);
  ASSERT_EQ(os_disk_set_readonly(name, false), 0);

  // The disk's arrival switches its cache on but never deletes its layout: the host may have written it.
  hotplug::disk_added(ctx, spec.path);
  EXPECT_FALSE(flags.write_cache[0][1]);
  EXPECT_TRUE(flags.layout_delete[0][1]);
  EXPECT_EQ(read_image()[510], 0x55);

  EXPECT_EQ(prepare(), 0);
  EXPECT_FALSE(flags.layout_delete[0][1]);
  EXPECT_TRUE(flags.layout_delete[0][2]);  // another drive's disk
  EXPECT_TRUE(ctx.calls.empty());
  {
    const std::vector<uint8_t> bytes = read_image();
    EXPECT_EQ(bytes[510], 0);
    EXPECT_EQ(bytes[511], 0);
    EXPECT_NE(std::memcmp(&bytes[4096], "EFI PART", 8), 0);
    EXPECT_NE(std::memcmp(&bytes[kSize - 4096], "EFI PART", 8), 0);
    EXPECT_EQ(bytes[1 << 20], 0x5A);
  }
  const auto journal = m.machine->devtree().journal();
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "delete layout vd0"), 1);
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "cache vd0 read 1 write 1"), 1);

  // A read-only group's virtual disks are set read-only on every arrival.
  ctx.vds = {{1, 0, true, name}};
  hotplug::disk_added(ctx, spec.path);
  EXPECT_TRUE(m.machine->devtree().disk_state("vd0")->read_only);
  flags = VdDiskPrepFlags{};
  std::filesystem::remove(image);
}

TEST(Hotplug, ServiceHandlersTakeTheLockAndTrimTheName) {
  MachineScope m;
  VorlaService svc(m.handle, nullptr, nullptr, 1);
  int pd_notes = 0;
  svc.notify_hook = [&](const std::vector<ResourceKind>& kinds) {
    for (ResourceKind k : kinds) pd_notes += k == ResourceKind::kPd;
  };
  wire_drive_services(svc);
  auto pd = m.create(pd_config(vlapi::PDT_NVME_PCI, kNqn0, 0, vlapi::PDF_USED, 0));
  svc.pd_map[kNqn0] = pd;
  svc.handle_pd_event(kPdEventRemoved, kNqn0 + "  ");
  EXPECT_EQ(pd->state, uint32_t(vlapi::PDS_ONLINE));  // not activated
  svc.activated = true;
  svc.handle_pd_event(kPdEventRemoved, kNqn0 + "  ");
  EXPECT_EQ(pd->state, uint32_t(vlapi::PDS_MISSING));
  ASSERT_EQ(svc.pending_teardown_pds.size(), 1u);
  EXPECT_GT(pd_notes, 0);
  svc.handle_pd_event(kPdEventAdded, kNqn0);
  EXPECT_EQ(pd->state, uint32_t(vlapi::PDS_ONLINE));
  EXPECT_EQ(svc.pending_prep_pds.size(), 1u);
  svc.pd_map.clear();
  svc.pending_prep_pds.clear();
  svc.pending_teardown_pds.clear();
  pd.reset();
  reset_drive_services();
}

// A pulled self-encrypting member comes back locked: its arrival hands it to the outside driver, and the
// driver's added event unlocks it once the driver has given it a kernel id.
TEST(Hotplug, ALockedSelfEncryptingMemberIsBoundThenUnlocked) {
  MachineScope m;
  RecordingContext ctx;
  const std::string key = "correct horse";
  auto tper = m.machine->tper("nvme0");
  ASSERT_TRUE(tper);
  std::string err;
  ASSERT_TRUE(tper->provision(sim::sed_pin_from_password(key), err)) << err;
  ASSERT_TRUE(tper->lock(err)) << err;
  auto locked = [&] { return tper->state().read_locked || tper->state().write_locked; };
  vlapi::PhysicalDriveConfig c = pd_config(vlapi::PDT_NVME_PCI, kNqn0, 0, vlapi::PDF_USED, 0);
  c.set_sed_key(key);
  auto pd = m.create(c);
  ASSERT_EQ(pd->state, uint32_t(vlapi::PDS_ONLINE));
  ASSERT_FALSE(locked());
  ctx.pds[kNqn0] = pd;

  // Pulled, then put back: the power cycle locks it again.
  ASSERT_EQ(m.machine->unplug("nvme0", err), 0) << err;
  hotplug::pd_event(ctx, kPdEventRemoved, kNqn0);
  ASSERT_EQ(pd->state, uint32_t(vlapi::PDS_MISSING));
  ASSERT_EQ(m.machine->plug("nvme0", err), 0) << err;
  ASSERT_TRUE(locked());
  ctx.take();

  hotplug::nvme_subsys_added(ctx, kNqn0);
  EXPECT_EQ(m.drive("nvme0").driver, "outside");
  EXPECT_TRUE(locked());  // not before the driver has given it a kernel id
  hotplug::pd_event(ctx, kPdEventAdded, kNqn0);
  EXPECT_FALSE(locked());
  EXPECT_EQ(pd->state, uint32_t(vlapi::PDS_ONLINE));
  EXPECT_EQ(ctx.take(), (Calls{"record PD0", "member DG0", "prep PD0", "save", "kick"}));
}

TEST(Hotplug, AWrongKeyLeavesTheReturningDriveMissing) {
  MachineScope m;
  RecordingContext ctx;
  auto tper = m.machine->tper("nvme0");
  ASSERT_TRUE(tper);
  std::string err;
  ASSERT_TRUE(tper->provision(sim::sed_pin_from_password("right"), err)) << err;
  vlapi::PhysicalDriveConfig c = pd_config(vlapi::PDT_NVME_PCI, kNqn0, 0, vlapi::PDF_USED, 0);
  c.set_sed_key("right");
  auto pd = m.create(c);
  ASSERT_EQ(pd->state, uint32_t(vlapi::PDS_ONLINE));
  ctx.pds[kNqn0] = pd;
  ASSERT_EQ(m.machine->unplug("nvme0", err), 0) << err;
  hotplug::pd_event(ctx, kPdEventRemoved, kNqn0);
  pd->sed_key = "wrong";
  ASSERT_EQ(m.machine->plug("nvme0", err), 0) << err;
  ctx.take();
  hotplug::pd_event(ctx, kPdEventAdded, kNqn0);
  EXPECT_EQ(pd->state, uint32_t(vlapi::PDS_MISSING));
  EXPECT_TRUE(ctx.take().empty());  // nothing recorded, no kick
}

// A member that returns to a resyncing group restarts the resync; the service context finds the group.
TEST(Hotplug, AMemberReturningToAResyncingGroupRestartsIt) {
  MachineScope m;
  VorlaService svc(m.handle, nullptr, nullptr, 1);
  svc.activated = true;
  std::vector<std::shared_ptr<drivetest::MemDrive>> ds;
  IPCPage page{};
  DgCreateArgs a;
  a.dg_id = 2;
  a.mode = vlapi::DGM_RAID1;
  a.block_num = 100;
  a.ipc_page = &page;
  for (int i = 0; i < 2; ++i) {
    auto d = std::make_shared<drivetest::MemDrive>(pd_config(vlapi::PDT_GENERIC_BLK, "r" + std::to_string(i), i), 8192);
    d->join_dg(2, false);
    svc.pd_map[d->guid] = d;
    a.members.push_back(d);
    ds.push_back(d);
  }
  auto g = VorlaDriveGroup::create(std::move(a));
  svc.dg_map[2] = g;
  ASSERT_EQ(ds[1]->hot_removed(), 0);
  g->state = vlapi::DGS_RESYNC;
  g->sync_pos = 4096;
  EXPECT_TRUE(svc.handle_pd_added("r1", false));
  EXPECT_EQ(g->sync_pos, 0u);
  EXPECT_TRUE(g->resync_restart);
  ASSERT_EQ(svc.pending_prep_pds.size(), 1u);
  EXPECT_EQ(svc.pending_prep_pds[0], ds[1]);
  svc.activated = false;
  svc.pending_prep_pds.clear();
  svc.dg_map.clear();
  svc.pd_map.clear();
}

// Members pulled one by one take their group down as they go, before any kick recomputes it: degraded
// after the first, offline once all are gone.
TEST(Hotplug, PulledMembersChangeTheirGroupsStateAtOnce) {
  MachineScope m;
  auto config = std::make_shared<VorlaConfig>();
  VorlaService svc(m.handle, config, nullptr, 1);
  svc.activated = true;
  IPCPage page{};
  DgCreateArgs a;
  a.dg_id = 1;
  a.mode = vlapi::DGM_RAID1;
  a.block_num = 100;
  a.ipc_page = &page;
  for (int i = 0; i < 2; ++i) {
    auto d = std::make_shared<drivetest::MemDrive>(pd_config(vlapi::PDT_GENERIC_BLK, "p" + std::to_string(i), i), 8192);
    d->join_dg(1, false);
    svc.pd_map[d->guid] = d;
    a.members.push_back(d);
  }
  auto g = VorlaDriveGroup::create(std::move(a));
  svc.dg_map[1] = g;
  ASSERT_EQ(g->state, uint32_t(vlapi::DGS_OPTIMAL));

  EXPECT_TRUE(svc.handle_pd_removed("p0"));
  EXPECT_EQ(g->state, uint32_t(vlapi::DGS_DEGRADED));
  EXPECT_TRUE(svc.handle_pd_removed("p1"));
  EXPECT_EQ(g->state, uint32_t(vlapi::DGS_OFFLINE));
  svc.activated = false;
  svc.pending_teardown_pds.clear();
  svc.dg_map.clear();
  svc.pd_map.clear();
}

}  // namespace
}  // namespace vorla
