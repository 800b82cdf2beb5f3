// Test support of the drive code: a private product folder with the event database, configuration
// records, drives whose devices are scripted (a byte vector with scripted reset answers; a member drive
// whose every device answer is scripted), and the small simulated machine in-process.
#pragma once

#include <atomic>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blockport/blockport.h"
#include "sim/machine/machine.h"
#include "testing/core/test_support.h"
#include "testing/sim/small_machine.h"
#include "vorlaapi.pb.h"
#include "vorlaserver/core/event_db.h"
#include "vorlaserver/drives/physical_drive.h"
#include "vorlaserver/os/vorla_handle.h"

namespace vorla::drivetest {

inline vlapi::PhysicalDriveConfig pd_config(int type, const std::string& guid, int32_t pd_id = 0, uint32_t flags = 0,
                                            int32_t dg_id = -1) {
  vlapi::PhysicalDriveConfig c;
  c.set_pd_type(static_cast<vlapi::PhysicalDriveType>(type));
  c.set_guid(guid);
  c.set_pd_id(pd_id);
  c.set_dg_id(dg_id);
  c.set_flags(flags);
  c.set_rebuild_pos(~0ull);
  c.set_timeout_ms(2000);
  return c;
}

// A fresh product folder (coretest::TempProductDir) for the event database; the process-wide database is
// dropped when the folder is entered and again when it is left.
class ProductFolder {
 public:
  ProductFolder() { release_event_db(); }
  ~ProductFolder() { release_event_db(); }
  // Event codes stored so far, in order.
  std::vector<int64_t> event_codes() {
    std::vector<int64_t> out;
    auto db = VorlaEventDB::instance();
    std::vector<EventRecord> rows;
    if (db && db->list_events(0, UINT64_MAX, 0, rows) == 0)
      for (const auto& r : rows) out.push_back(r.event_type);
    return out;
  }

 private:
  coretest::TempProductDir dir_;
};

// A member drive without a device: every device operation answers as scripted.
class ScriptedDrive : public VorlaPhysicalDrive {
 public:
  static std::shared_ptr<ScriptedDrive> make(int pd_id, const std::string& guid,
                                             int pd_type = vlapi::PDT_GENERIC_BLK, IPCPage* ipc = nullptr) {
    vlapi::PhysicalDriveConfig c;
    c.set_pd_id(pd_id);
    c.set_guid(guid);
    c.set_pd_type(static_cast<vlapi::PhysicalDriveType>(pd_type));
    c.set_dg_id(-1);
    auto d = std::shared_ptr<ScriptedDrive>(new ScriptedDrive(ipc, c));
    d->kernel_id = pd_id;
    d->lba_shift = 12;
    d->qlen = 9;
    d->nr_sects = 1 << 20;
    d->update_state(kRecompute);
    return d;
  }

  DmaAddr get_doorbell_page() override { return {}; }
  uint32_t doorbell_stride() override { return 4; }
  bool is_rotational() override { return rotational; }
  int dealloc() override {
    ++dealloc_calls;
    return dealloc_result;
  }
  int reset_device() override {
    return ++reset_calls >= reset_result_from_call ? reset_result : 0;
  }
  int get_vwc(bool& enabled) override {
    enabled = vwc;
    return 0;
  }
  int set_vwc(bool) override { return 0; }
  uint32_t namespace_id() override { return nsid; }
  int internal_io(InternalIoRequest& req) override {
    if (req.op == InternalIoRequest::kFlush) ++flush_calls;
    return io_result;
  }
  int hot_plugged() override { return update_state(kRestart); }
  int hot_removed() override { return update_state(kForceMissing); }

  // Moves the drive to a state the way the system does: through its flags.
  void set_failed() {
    flags |= vlapi::PDF_ERROR;
    update_state(kRecompute);
  }
  void set_stale() { flags |= vlapi::PDF_DEGRADED; }
  void set_missing() { update_state(kForceMissing); }

  bool rotational = false;
  bool vwc = false;
  uint32_t nsid = 1;
  int dealloc_result = 0;
  int reset_result = 0;
  int reset_result_from_call = 1;  // reset_result answers this call (counted from 1) and later ones
  int io_result = 0;
  std::atomic<int> dealloc_calls{0};
  std::atomic<int> reset_calls{0};
  std::atomic<int> flush_calls{0};

 private:
  ScriptedDrive(IPCPage* ipc, const vlapi::PhysicalDriveConfig& c)
      : VorlaPhysicalDrive(nullptr, nullptr, nullptr, nullptr, ipc, c) {}
};

// A drive over a byte vector: internal I/O reads and writes it, flush succeeds, reset answers from a script.
class MemDrive : public VorlaPhysicalDrive {
 public:
  MemDrive(const vlapi::PhysicalDriveConfig& c, uint64_t sects, IPCPage* ipc = nullptr)
      : VorlaPhysicalDrive(nullptr, nullptr, nullptr, nullptr, ipc, c), bytes((sects * 512) + (3ull << 20), 0) {
    nr_sects = sects;
    nrq = 4;
    update_state(kRecompute);
  }
  DmaAddr get_doorbell_page() override { return {}; }
  uint32_t doorbell_stride() override { return 4; }
  bool is_rotational() override { return false; }
  int reset_device() override {
    ++reset_calls;
    if (reset_script.empty()) return 0;
    int rc = reset_script.front();
    reset_script.pop_front();
    return rc;
  }
  int dealloc() override { return 0; }
  int get_vwc(bool& e) override {
    e = false;
    return 0;
  }
  int set_vwc(bool) override { return 0; }
  int internal_io(InternalIoRequest& r) override {
    ++io_calls;
    if (r.op == PciInternalIoRequest::kFlush) return 0;
    if (fail_io || r.offset + r.length > bytes.size()) return -5;
    auto* p = reinterpret_cast<uint8_t*>(r.buffer);
    if (r.op == PciInternalIoRequest::kRead) std::memcpy(p, bytes.data() + r.offset, r.length);
    else std::memcpy(bytes.data() + r.offset, p, r.length);
    return 0;
  }
  int hot_plugged() override {
    if (!missing()) return -103;
    update_state(kRestart);
    return 0;
  }
  int hot_removed() override {
    if (missing()) return -103;
    update_state(kForceMissing);
    kernel_id = -1;
    return 0;
  }

  std::vector<uint8_t> bytes;
  std::deque<int> reset_script;
  int reset_calls = 0;
  int io_calls = 0;
  bool fail_io = false;
};

// The small simulated machine in-process (nvme0 under the outside driver with 512-byte blocks, nvme1 under
// the inbox driver with 4096-byte blocks, both 128 MiB), plus a 256 MiB SCSI disk and a 256 MiB block disk
// "blk0", with the control device open and a product folder for events.
class MachineScope {
 public:
  explicit MachineScope(const std::function<void(sim::MachineConfig&)>& edit = {}) {
    sim::MachineConfig cfg = sim::small_machine_config();
    cfg.scsi[0].capacity = 256ull << 20;
    sim::BlockDiskConfig blk;
    blk.name = "blk0";
    blk.serial = "B0";
    blk.capacity = 256ull << 20;
    blk.image = "blk0.img";
    cfg.block.push_back(blk);
    if (edit) edit(cfg);
    std::string err;
    machine = sim::Machine::create(dir_.str(), cfg, err);
    if (!machine) throw std::runtime_error(err);
    machine->set_miniport(blockport::DriverEntry);
    machine->install_in_process();
    handle = open_kernel_interface();
  }
  ~MachineScope() {
    handle.reset();
    machine->stop();
  }
  sim::DriveInfo drive(const std::string& name) {
    sim::DriveInfo d;
    machine->drive(name, &d);
    return d;
  }
  // Bytes of a drive's image file.
  std::string image_bytes(const std::string& name, uint64_t offset, size_t len) {
    std::string out(len, '\0');
    std::ifstream f(drive(name).image, std::ios::binary);
    f.seekg(static_cast<std::streamoff>(offset));
    f.read(out.data(), static_cast<std::streamsize>(len));
    return out;
  }
  std::shared_ptr<VorlaPhysicalDrive> create(const vlapi::PhysicalDriveConfig& c) {
    return VorlaPhysicalDrive::create(handle, nullptr, nullptr, nullptr, nullptr, c);
  }

  ProductFolder product;
  sim::TempDir dir_{"drives"};
  std::shared_ptr<sim::Machine> machine;
  std::shared_ptr<VorlaHandle> handle;
};

}  // namespace vorla::drivetest
