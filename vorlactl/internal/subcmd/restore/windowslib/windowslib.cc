// Disks and drivers of the simulated machine.
#include "vorlactl/internal/subcmd/restore/windowslib/windowslib.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

namespace vorla::ctl::windowslib {

namespace {

namespace fs = std::filesystem;

// Answers Windows-style disk and driver requests from the files of a simulated machine. LoadDisks
// reads machine.yaml afresh on each call, and a disk's index in its list becomes the number in its
// name, so a name from EnumPhysicalDrives finds the same disk in Disk::Open as long as the file's
// lists stay unchanged. An open Disk holds the image's descriptor and a copy of the geometry; Seek
// sets the position from which Read continues. FindAndUnbindDriver works apart from this list,
// through vorla_simctl.
struct SimDisk {
  std::string name;    // the machine's name, e.g. "nvme0"
  std::string kind;    // nvme, scsi, block
  uint64_t capacity = 0;
  uint32_t block_size = 512;
  std::string image;   // absolute path
};

// On failure `out` may already hold the disks read before the bad entry, so callers must not use
// it then.
bool LoadDisks(std::vector<SimDisk>* out, std::string* error) {
  const std::string dir = SimDir();
  if (dir.empty()) {
    *error = "VORLA_SIM is not set";
    return false;
  }
  YAML::Node root;
  try {
    root = YAML::LoadFile((fs::path(dir) / "machine.yaml").string());
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
  struct Kind {
    const char* key;
    uint64_t default_capacity;
  };
  // The order of these kinds fixes the disk numbers: with two nvme entries and one scsi entry, the
  // scsi disk is number 2.
  for (const Kind& k : {Kind{"nvme", 1ull << 30}, Kind{"scsi", 1ull << 30}, Kind{"block", 256ull << 20}}) {
    const YAML::Node list = root[k.key];
    // A kind that is absent or not a list adds no disks and is no error.
    if (!list || !list.IsSequence()) continue;
    for (const auto& n : list) {
      SimDisk d;
      d.kind = k.key;
      try {
        d.name = n["name"] ? n["name"].as<std::string>() : "";
        d.capacity = n["capacity"] ? n["capacity"].as<uint64_t>() : k.default_capacity;
        d.block_size = n["block_size"] ? n["block_size"].as<uint32_t>() : 512;
        std::string image = n["image"] ? n["image"].as<std::string>() : "";
        // Without an image key, disk "nvme0" reads "nvme0.img"; a relative path is taken from the
        // state folder, not the working directory.
        if (image.empty()) image = d.name + ".img";
        d.image = image[0] == '/' ? image : (fs::path(dir) / image).string();
      } catch (const std::exception& e) {
        *error = e.what();
        return false;
      }
      out->push_back(std::move(d));
    }
  }
  return true;
}

std::string DiskName(size_t n) { return fmt::format("\\\\.\\PhysicalDrive{}", n); }

std::string ErrnoText(int e) { return std::strerror(e); }

}  // namespace

std::string SimDir() {
  const char* d = std::getenv("VORLA_SIM");
  return d != nullptr ? d : "";
}

void FindAndUnbindDriver(const std::string& keyword, const Runner& run, std::ostream& out) {
  (void)keyword;  // the outside driver is the one that holds controllers as "outside"
  const std::string dir = SimDir();
  std::error_code ec;
  // A machine that is not running holds no controller: its images are read directly.
  if (dir.empty() || !fs::exists(fs::path(dir) / "control.sock", ec)) return;
  std::string text;
  // On failure the collected output serves as the error text.
  if (run({"vorla_simctl", "--dir", dir, "list", "--json"}, &text) != 0) {
    out << "SetupDiGetClassDevsEx() failed, err=" << text << "\n";
    return;
  }
  // With exceptions off, bad JSON yields a discarded value, which is reported below as a text
  // line.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.contains("drives")) {
    out << "SetupDiGetClassDevsEx() failed, err=unreadable device list\n";
    return;
  }
  for (const auto& d : j["drives"]) {
    if (d.value("kind", "") != "nvme" || d.value("driver", "") != "outside") continue;
    std::string msg;
    // A failed bind is logged and the loop goes on, so one controller cannot keep the others from
    // being handed over.
    if (run({"vorla_simctl", "--dir", dir, "bind", d.value("name", ""), "inbox"}, &msg) != 0) {
      out << "DiInstallDevice() failed. errmsg=" << msg << "\n";
    }
  }
}

bool EnumPhysicalDrives(std::vector<std::string>* names, std::string* error) {
  std::vector<SimDisk> disks;
  if (!LoadDisks(&disks, error)) return false;
  for (size_t i = 0; i < disks.size(); ++i) names->push_back(DiskName(i));
  return true;
}

Disk::~Disk() {
  if (fd_ >= 0) ::close(fd_);
}

bool Disk::Open(const std::string& name, std::string* error) {
  std::vector<SimDisk> disks;
  if (!LoadDisks(&disks, error)) return false;
  for (size_t i = 0; i < disks.size(); ++i) {
    if (DiskName(i) != name) continue;
    fd_ = ::open(disks[i].image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      *error = ErrnoText(errno);
      return false;
    }
    // The size comes from machine.yaml, not from the image's length: 1 GiB in blocks of 512 gives
    // 2097152. A block size of 0 gives 0 blocks instead of a division by zero.
    blocks_ = disks[i].block_size == 0 ? 0 : disks[i].capacity / disks[i].block_size;
    block_len_ = disks[i].block_size;
    return true;
  }
  *error = "The system cannot find the file specified.";
  return false;
}

bool Disk::QuerySize(uint64_t* blocks, uint32_t* block_len, std::string* error) const {
  if (fd_ < 0) {
    *error = "The handle is invalid.";
    return false;
  }
  *blocks = blocks_;
  *block_len = block_len_;
  return true;
}

bool Disk::Seek(uint64_t offset, std::string* error) {
  // pread takes a signed offset, hence the upper limit. The disk's size is not checked here;
  // reading past the image's end fails in Read.
  if (fd_ < 0 || offset > static_cast<uint64_t>(INT64_MAX)) {
    *error = "The parameter is incorrect.";
    return false;
  }
  pos_ = offset;
  return true;
}

bool Disk::Read(void* buf, size_t len, std::string* error) {
  size_t done = 0;
  while (done < len) {
    // pread may return fewer bytes than asked, so the loop continues at pos_ + done until len
    // bytes are in.
    const ssize_t n = ::pread(fd_, static_cast<char*>(buf) + done, len - done, static_cast<off_t>(pos_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = ErrnoText(errno);
      return false;
    }
    if (n == 0) {
      *error = "Reached the end of the file.";
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // The position moves after a full read only; a failed one leaves it unchanged, though part of
  // `buf` may be overwritten.
  pos_ += len;
  return true;
}

}  // namespace vorla::ctl::windowslib
