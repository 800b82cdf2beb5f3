// The disk and driver operations of configuration restore, answered by the simulated machine: its state
// folder is the environment variable VORLA_SIM, its disks are the NVMe controllers, SCSI disks and block
// disks of VORLA_SIM/machine.yaml (numbered in that order as "\\.\PhysicalDrive<n>"), each disk's bytes
// are its image file. While the machine runs (its control socket exists), controllers held by the outside
// driver are handed to the inbox driver through vorla_simctl.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vorla::ctl::windowslib {

// Runs a program with an argument vector; output collects standard output and error. Exit status or -1.
using Runner = std::function<int(const std::vector<std::string>& argv, std::string* output)>;

// The machine's state folder (VORLA_SIM); empty when unset.
std::string SimDir();

// Hands every controller whose driver is described by `keyword` (the outside driver, "Vorla NVMe
// Controller") to the other driver. Failures are written to `out` as text lines and otherwise ignored.
void FindAndUnbindDriver(const std::string& keyword, const Runner& run, std::ostream& out);

// Disk names in a stable order; false with `error` when the machine's disks cannot be listed.
bool EnumPhysicalDrives(std::vector<std::string>* names, std::string* error);

// An open disk for reading.
class Disk {
 public:
  Disk() = default;
  Disk(const Disk&) = delete;
  Disk& operator=(const Disk&) = delete;
  ~Disk();

  // False with `error` when the disk is unknown or its image cannot be opened.
  bool Open(const std::string& name, std::string* error);
  // Block count and block length as the disk reports them.
  bool QuerySize(uint64_t* blocks, uint32_t* block_len, std::string* error) const;
  bool Seek(uint64_t offset, std::string* error);
  // Exactly len bytes from the current position (a short read is an error).
  bool Read(void* buf, size_t len, std::string* error);

 private:
  int fd_ = -1;
  uint64_t pos_ = 0;
  uint64_t blocks_ = 0;
  uint32_t block_len_ = 0;
};

}  // namespace vorla::ctl::windowslib
