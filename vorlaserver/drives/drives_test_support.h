// Test support of the drive-group tests: a member drive whose device answers are scripted (rotation,
// deallocation, write cache, flush, reset), and a private product folder so the
// events the groups post land in a fresh event database.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vorlaapi.pb.h"
#include "vorlaserver/core/event_db.h"
#include "vorlaserver/drives/physical_drive.h"

namespace vorla::drivetest {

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
    ++reset_calls;
    return reset_result;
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
  int io_result = 0;
  std::atomic<int> dealloc_calls{0};
  std::atomic<int> reset_calls{0};
  std::atomic<int> flush_calls{0};

 private:
  ScriptedDrive(IPCPage* ipc, const vlapi::PhysicalDriveConfig& c)
      : VorlaPhysicalDrive(nullptr, nullptr, nullptr, nullptr, ipc, c) {}
};

// Points ProgramFiles at a fresh folder for the event database, and drops the database afterwards.
class ProductFolder {
 public:
  ProductFolder() {
    char tmpl[] = "/tmp/vorla_drives_XXXXXX";
    root_ = mkdtemp(tmpl);
    std::filesystem::create_directories(root_ + "/Ostrana/conf");
    const char* old = getenv("ProgramFiles");
    had_old_ = old != nullptr;
    if (had_old_) old_ = old;
    setenv("ProgramFiles", root_.c_str(), 1);
    release_event_db();
  }
  ~ProductFolder() {
    release_event_db();
    if (had_old_)
      setenv("ProgramFiles", old_.c_str(), 1);
    else
      unsetenv("ProgramFiles");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

 private:
  std::string root_, old_;
  bool had_old_ = false;
};

}  // namespace vorla::drivetest
