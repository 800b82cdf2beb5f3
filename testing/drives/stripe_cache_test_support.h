// Test support of the stripe-cache tests: a stand-in "dmsetup" first on PATH, and a bench of drive groups
// whose virtual drives have disks on an in-process simulated machine, either with this platform's disk
// paths ("\\.\PHYSICALDRIVE<n>") or with "/dev/vvd..." paths.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/storage.h"
#include "platform/win32_error.h"
#include "testing/drives/drives_test_support.h"
#include "testing/sim/scoped_device_machine.h"
#include "vorlaapi.pb.h"
#include "vorlaserver/common/ipc_page.h"
#include "vorlaserver/drives/drive_group.h"
#include "vorlaserver/drives/virtual_drive.h"

namespace vorla::drivetest {

// A stand-in "dmsetup" first on PATH: records each argument vector (one argument per line, a blank line
// after each call) and answers with the text of $DIR/reply and the exit code of $DIR/exit.
class FakeDmsetup {
 public:
  FakeDmsetup() {
    char tmpl[] = "/tmp/vorla_dm_XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::ofstream s(dir_ + "/dmsetup");
    s << "#!/bin/sh\nd=" << dir_ << "\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> $d/calls; done\n"
      << "echo >> $d/calls\n[ -f $d/reply ] && cat $d/reply\nexit $(cat $d/exit 2>/dev/null || echo 0)\n";
    s.close();
    chmod((dir_ + "/dmsetup").c_str(), 0755);
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
  }
  ~FakeDmsetup() {
    setenv("PATH", old_path_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  void reply(const std::string& text, int exit_code = 0) {
    std::ofstream(dir_ + "/reply") << text;
    std::ofstream(dir_ + "/exit") << exit_code;
  }
  // The argument vectors of every call so far.
  std::vector<std::vector<std::string>> calls() {
    std::vector<std::vector<std::string>> out(1);
    std::ifstream f(dir_ + "/calls");
    for (std::string line; std::getline(f, line);) {
      if (line.empty())
        out.emplace_back();
      else
        out.back().push_back(line);
    }
    out.pop_back();
    return out;
  }

 private:
  std::string dir_, old_path_;
};

// The simulated machine's storage stack, except that disks whose path starts with "/dev/" have no
// device number: a virtual drive's disk path is then that path itself, as on a platform that names
// virtual-drive disks "/dev/vvd...".
class UnnumberedDevStorage : public platform::Storage {
 public:
  explicit UnnumberedDevStorage(std::shared_ptr<platform::Storage> inner) : inner_(std::move(inner)) {}
  uint32_t open(const std::string& path, uint32_t access, uint32_t flags, platform::StorageHandle* out) override {
    uint32_t err = inner_->open(path, access, flags, out);
    std::lock_guard<std::mutex> lock(mu_);
    if (err == 0 && path.rfind("/dev/", 0) == 0) unnumbered_[*out] = true;
    return err;
  }
  void close(platform::StorageHandle h) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      unnumbered_.erase(h);
    }
    inner_->close(h);
  }
  uint32_t ioctl(platform::StorageHandle h, uint32_t code, const void* in, uint32_t in_len, void* out,
                 uint32_t out_len, uint32_t* returned) override {
    if (code == platform::kIoctlStorageGetDeviceNumber) {
      std::lock_guard<std::mutex> lock(mu_);
      if (unnumbered_.count(h)) return platform::win32::kInvalidFunction;
    }
    return inner_->ioctl(h, code, in, in_len, out, out_len, returned);
  }
  uint32_t read(platform::StorageHandle h, uint64_t o, void* b, uint32_t l, uint32_t* d) override {
    return inner_->read(h, o, b, l, d);
  }
  uint32_t write(platform::StorageHandle h, uint64_t o, const void* b, uint32_t l, uint32_t* d) override {
    return inner_->write(h, o, b, l, d);
  }
  uint32_t numa_node(platform::StorageHandle h, uint16_t* node) override { return inner_->numa_node(h, node); }
  uint32_t volumes(std::vector<std::string>* out) override { return inner_->volumes(out); }
  uint32_t windows_directory(std::string* out) override { return inner_->windows_directory(out); }
  uint32_t volume_path_name(const std::string& p, std::string* out) override {
    return inner_->volume_path_name(p, out);
  }
  uint32_t volume_name_for_mount_point(const std::string& m, std::string* out) override {
    return inner_->volume_name_for_mount_point(m, out);
  }
  uint32_t logical_drives() override { return inner_->logical_drives(); }

 private:
  std::shared_ptr<platform::Storage> inner_;
  std::mutex mu_;
  std::map<platform::StorageHandle, bool> unnumbered_;
};

// Drive groups of scripted members with virtual drives whose disks the simulated machine presents.
class CacheBench {
 public:
  CacheBench() { page_ = std::make_unique<IPCPage>(); }

  // Group dg_id in `mode` with `members` ONLINE members of 1<<20 sectors each; its state is computed.
  std::shared_ptr<VorlaDriveGroup> add_group(int32_t dg_id, int mode, int members) {
    DgCreateArgs a;
    a.dg_id = dg_id;
    a.mode = mode;
    a.block_num = 60000;
    a.ipc_page = page_.get();
    a.rebuild_speed = vlapi::RBS_NORMAL;
    for (int i = 0; i < members; ++i) {
      auto d = ScriptedDrive::make(dg_id * 8 + i, "g" + std::to_string(dg_id) + "-" + std::to_string(i),
                                   vlapi::PDT_GENERIC_BLK, page_.get());
      d->join_dg(dg_id, false);
      a.members.push_back(d);
    }
    auto g = VorlaDriveGroup::create(std::move(a));
    groups[dg_id] = g;
    return g;
  }

  // Drive vd_id of group g (blocks 4 KiB blocks), counted as started. With a disk_path, a disk of
  // disk_bytes appears at that interface path carrying the drive's NQN.
  std::shared_ptr<VorlaVirtualDrive> add_vd(const std::shared_ptr<VorlaDriveGroup>& g, int32_t vd_id,
                                            uint64_t blocks, const std::string& disk_path = "",
                                            uint64_t disk_bytes = 1ull << 30) {
    vlapi::VirtualDriveConfig c = vd_config(g->dg_id, vd_id, blocks);
    c.set_block_offset(g->used_block_num);
    auto vd = g->create_vd(c);
    vd->started = true;
    if (!disk_path.empty()) {
      sim::SimDiskSpec d;
      d.name = "vvd" + std::to_string(g->dg_id) + "n" + std::to_string(vd_id);
      d.path = disk_path;
      d.instance_id = "SCSI\\DISK&VEN_VORLA&PROD_VIRTUAL_DRIVE\\" + d.name;
      d.friendly_name = "VORLA Virtual Drive SCSI Disk Device";
      d.vendor = "VORLA";
      d.product = "Virtual Drive";
      std::string id = "VORLA   " + c.nqn();
      d.identifiers.push_back({2, 1, 0, std::vector<uint8_t>(id.begin(), id.end())});
      d.size = disk_bytes;
      d.image = machine.dir() + "/" + d.name + ".img";
      machine->add_disk(d);
    }
    return vd;
  }

  static vlapi::VirtualDriveConfig vd_config(int32_t dg_id, int32_t vd_id, uint64_t blocks) {
    vlapi::VirtualDriveConfig c;
    c.set_dg_id(dg_id);
    c.set_vd_id(vd_id);
    c.set_block_num(blocks);
    c.set_nqn("nqn.2026-01.com.ostrana:dg" + std::to_string(dg_id) + "vd" + std::to_string(vd_id));
    c.set_model("Vorla VD");
    c.set_serial("0123456789ABCDEF");
    c.set_fw_rev("1.0");
    c.set_cache_dg_vd_id(-1);
    return c;
  }

  // Lets disks under "/dev/" keep their own path as their disk path.
  void use_dev_paths() { platform::set_storage(std::make_shared<UnnumberedDevStorage>(machine.get())); }

  // The first bytes of a disk's image file.
  std::string image_head(const std::string& disk_name, size_t len) {
    std::string out(len, '\0');
    std::ifstream f(machine.dir() + "/" + disk_name + ".img", std::ios::binary);
    f.read(out.data(), static_cast<std::streamsize>(len));
    return out;
  }
  void fill_image(const std::string& disk_name, size_t len, char byte) {
    std::ofstream(machine.dir() + "/" + disk_name + ".img", std::ios::binary) << std::string(len, byte);
  }

  ProductFolder folder;
  sim::ScopedDeviceMachine machine{"machine: {numa_nodes: 1}\n"};
  FakeDmsetup dm;
  std::map<int32_t, std::shared_ptr<VorlaDriveGroup>> groups;

 private:
  std::unique_ptr<IPCPage> page_;
};

}  // namespace vorla::drivetest
