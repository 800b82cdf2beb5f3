// Test support of the drive handler tests: the handler fixture over an in-process simulated machine with
// block disks (256 MiB each, one 4 KiB shorter, one carrying a volume), a boot disk and a 16 MiB SCSI disk,
// the service wired to the machine's control device, a control page and an event database; plus short
// calls of the drive handlers.
#pragma once

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "blockport/blockport.h"
#include "platform/gpu_sim.h"
#include "sim/machine/machine.h"
#include "testing/rpc/rpc_test_support.h"
#include "testing/sim/small_machine.h"
#include "vorlaserver/common/ipc_page.h"
#include "vorlaserver/core/event_db.h"
#include "vorlaserver/drives/drive_group.h"
#include "vorlaserver/drives/hotplug.h"
#include "vorlaserver/drives/physical_drive.h"
#include "vorlaserver/os/vorla_handle.h"

namespace vorla::rpctest {

inline constexpr uint64_t kDiskBytes = 256ull << 20;
// Usable sectors of a 256 MiB disk: its length less the 64 MiB metadata area.
inline constexpr uint64_t kDiskSects = (kDiskBytes - (64ull << 20)) / 512;

class DriveHandlerTest : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    sim::MachineConfig cfg = sim::small_machine_config();
    auto add_disk = [&](const std::string& name, uint64_t bytes, bool boot = false) {
      sim::BlockDiskConfig b;
      b.name = name;
      b.serial = "S-" + name;
      b.capacity = bytes;
      b.boot = boot;
      b.image = name + ".img";
      cfg.block.push_back(b);
    };
    for (size_t i = 0; i < cfg.nvme.size(); ++i) cfg.nvme[i].pci_address = "0000:3" + std::to_string(i) + ":00.0";
    add_disk("boot0", kDiskBytes, true);
    for (int i = 0; i < 4; ++i) add_disk("blk" + std::to_string(i), kDiskBytes);
    add_disk("short", kDiskBytes - 4096);
    add_disk("busy", kDiskBytes);
    cfg.volumes.push_back({"busy", "E:\\", 0});
    std::string err;
    machine = sim::Machine::create(dir.str(), cfg, err);
    ASSERT_TRUE(machine) << err;
    machine->set_miniport(blockport::DriverEntry);
    machine->install_in_process();
    svc->handle = open_kernel_interface();
    ASSERT_TRUE(svc->handle);
    std::memset(&page, 0, sizeof page);
    page.work_dg = -1;
    svc->ipc = &page;
    svc->event_db = VorlaEventDB::instance();  // the drives post their state events there too
    ASSERT_TRUE(svc->event_db);
    wire_drive_services(*svc);
  }
  void TearDown() override {
    HandlerTest::TearDown();
    reset_drive_services();
    release_event_db();
    if (machine) machine->stop();
  }

  // "vorla.blk:" and the disk's interface path.
  std::string blk(const std::string& disk) { return "vorla.blk:" + path(disk); }
  std::string path(const std::string& disk) {
    sim::DriveInfo d;
    machine->drive(disk, &d);
    return d.disk_path;
  }

  vlapi::PhysicalDriveCreateReply create(const std::vector<std::string>& names, grpc::Status* st = nullptr,
                                         std::vector<int32_t> ids = {}) {
    vlapi::PhysicalDriveCreateRequest req;
    for (const auto& n : names) req.add_nvme_devs(n);
    if (ids.empty()) ids.assign(names.size(), -1);
    for (int32_t id : ids) req.add_pd_ids(id);
    return call_create(req, st);
  }
  vlapi::PhysicalDriveCreateReply call_create(const vlapi::PhysicalDriveCreateRequest& req, grpc::Status* st) {
    grpc::ClientContext ctx;
    vlapi::PhysicalDriveCreateReply rep;
    grpc::Status s = stub->PhysicalDriveCreate(&ctx, req, &rep);
    if (st) *st = s;
    return rep;
  }
  // Creates one drive per disk; their ids in order.
  std::vector<int32_t> make_drives(const std::vector<std::string>& disks) {
    std::vector<std::string> names;
    for (const auto& d : disks) names.push_back(blk(d));
    std::vector<int32_t> ids;
    const auto rep = create(names);
    for (const auto& r : rep.pds()) {
      EXPECT_EQ(r.code(), 0) << r.error_message();
      ids.push_back(r.pd_id());
    }
    return ids;
  }
  vlapi::PhysicalDriveDeleteReply del(const std::vector<uint32_t>& ids, grpc::Status* st = nullptr) {
    grpc::ClientContext ctx;
    vlapi::PhysicalDriveDeleteRequest req;
    for (uint32_t id : ids) req.add_pd_ids(id);
    vlapi::PhysicalDriveDeleteReply rep;
    grpc::Status s = stub->PhysicalDriveDelete(&ctx, req, &rep);
    if (st) *st = s;
    return rep;
  }
  grpc::Status edit(int32_t id, const std::string& attr, const std::string& val) {
    grpc::ClientContext ctx;
    vlapi::PhysicalDriveEditRequest req;
    req.set_pd_id(id);
    req.set_attr(attr);
    req.set_val(val);
    vlapi::PhysicalDriveEditReply rep;
    return stub->PhysicalDriveEdit(&ctx, req, &rep);
  }
  grpc::Status replace(int32_t old_pd, const std::string& dev) {
    grpc::ClientContext ctx;
    vlapi::PhysicalDriveReplaceRequest req;
    req.set_old_pd(old_pd);
    req.set_new_dev_id(dev);
    vlapi::PhysicalDriveReplaceReply rep;
    return stub->PhysicalDriveReplace(&ctx, req, &rep);
  }

  std::shared_ptr<VorlaPhysicalDrive> drive(int32_t id) {
    for (const auto& [guid, pd] : svc->pd_map)
      if (pd->pd_id == id) return pd;
    return nullptr;
  }
  // A RAID1 group of the given drives, as the group handlers leave one (recorded, in the group map).
  std::shared_ptr<VorlaDriveGroup> make_group(int32_t dg_id, const std::vector<int32_t>& ids) {
    DgCreateArgs a;
    a.dg_id = dg_id;
    a.mode = vlapi::DGM_RAID1;
    a.block_num = kDiskSects / 8;
    a.ipc_page = &page;
    a.handle = svc->handle;
    a.rebuild_speed = vlapi::RBS_NORMAL;
    for (int32_t id : ids) {
      auto pd = drive(id);
      pd->join_dg(dg_id, false);
      a.members.push_back(pd);
    }
    auto g = VorlaDriveGroup::create(std::move(a));
    svc->dg_map[dg_id] = g;
    svc->config->update_dg(dg_config_values(*g));
    return g;
  }
  std::vector<int64_t> event_codes() {
    std::vector<EventRecord> rows;
    std::vector<int64_t> out;
    if (svc->event_db->list_events(0, UINT64_MAX, 0, rows) == 0)
      for (const auto& r : rows) out.push_back(r.event_type);
    return out;
  }
  // Bytes of a disk's image file.
  std::string image_bytes(const std::string& disk, uint64_t offset, size_t len) {
    sim::DriveInfo d;
    machine->drive(disk, &d);
    std::string out(len, '\0');
    std::ifstream f(d.image, std::ios::binary);
    f.seekg(static_cast<std::streamoff>(offset));
    f.read(out.data(), static_cast<std::streamsize>(len));
    return out;
  }

  sim::TempDir dir{"pdrpc"};
  std::shared_ptr<sim::Machine> machine;
  IPCPage page;
};

}  // namespace vorla::rpctest
