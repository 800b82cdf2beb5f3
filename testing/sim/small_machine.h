// A small machine for tests: two NVMe controllers (nvme0 under the outside driver, 512-byte blocks;
// nvme1 under the inbox driver, 4096-byte blocks), one SCSI disk, in a fresh temporary state folder.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "sim/machine/machine.h"

namespace vorla::sim {

inline MachineConfig small_machine_config() {
  MachineConfig cfg;
  cfg.processors = 4;
  cfg.phys_mem_size = 320ull << 20;
  cfg.driver.kern_pool_pages = 1024;
  cfg.driver.gpu_pool_pages = 256;
  for (int i = 0; i < 2; ++i) {
    NvmeControllerConfig c;
    c.name = "nvme" + std::to_string(i);
    c.nqn = "nqn.2026-01.com.ostrana:test" + std::to_string(i);
    c.serial = "TS" + std::to_string(i);
    c.capacity = 128ull << 20;
    c.block_size = i == 0 ? 512 : 4096;
    c.driver = i == 0 ? "outside" : "inbox";
    c.image = c.name + ".img";
    cfg.nvme.push_back(c);
  }
  ScsiDiskConfig s;
  s.name = "scsi0";
  s.wwid = "600a0b800000000000000000000000aa";
  s.capacity = 16ull << 20;
  s.image = "scsi0.img";
  cfg.scsi.push_back(s);
  return cfg;
}

// A temporary state folder, removed at the end of the scope.
struct TempDir {
  std::filesystem::path path;
  explicit TempDir(const std::string& tag) {
    static int n = 0;
    path = std::filesystem::temp_directory_path() /
           ("vorla_" + tag + "_" + std::to_string(::getpid()) + "_" + std::to_string(++n));
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string str() const { return path.string(); }
};

}  // namespace vorla::sim
