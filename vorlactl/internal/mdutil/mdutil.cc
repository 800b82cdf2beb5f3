// md configuration and array state.
#include "vorlactl/internal/mdutil/mdutil.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "platform/file_write.h"
#include "vorlactl/pkg/common/exec.h"

namespace vorla::ctl::mdutil {

namespace fs = std::filesystem;

namespace {

// Reads the state of Linux md arrays from mdadm and sysfs, and keeps a protobuf configuration of
// the drive groups built on them. Group state is derived from drive states: each drive's NQN is
// resolved to a block device, which is then looked up in the member states of the group's arrays.
// Nothing is cached, so each query reads the system again. Functions returning Error give an empty
// one on success, so a true value in a condition means failure. Deleting a group loads, edits and
// saves the configuration under one file lock.
const char* kConfFile = "/etc/vorla/vorla_md.conf";
const char* kLockFile = "/var/lock/vorla_md.lock";

// Blank input gives an empty string; the npos check must come first because substr would throw on
// that position.
std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Whole file, surrounding white space trimmed; false when unreadable.
bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::stringstream ss;
  // An empty file still counts as read: the result is true with empty text.
  ss << f.rdbuf();
  *out = Trim(ss.str());
  return true;
}

// Gives the link's target as stored, not resolved. On failure, including a path that is no link,
// target is left untouched.
bool ReadLink(const std::string& path, std::string* target) {
  std::error_code ec;
  const fs::path t = fs::read_symlink(path, ec);
  if (ec) return false;
  *target = t.string();
  return true;
}

std::string BaseName(const std::string& p) { return fs::path(p).filename().string(); }

// "/dev/nvme0n1p2" -> "/dev/nvme0n1"; other names stay whole.
std::string TrimPartitionSuffix(const std::string& path) {
  const bool abs = !path.empty() && path[0] == '/';
  std::string name = abs ? BaseName(path) : path;
  // Without a 'p' find returns npos and substr keeps the whole name, so a whole-drive member such
  // as nvme0n1 passes unchanged.
  if (name.rfind("nvme", 0) == 0) name = name.substr(0, name.find('p'));
  if (!abs) return name;
  return fs::path(path).parent_path().string() + "/" + name;
}

}  // namespace

// Puts the VORLACTL_HOST_ROOT directory in front of an absolute path; unset or empty leaves the
// path as it is. Only file access goes through here: device names handed to mdadm or returned to
// callers stay unprefixed.
std::string HostPath(const std::string& path) {
  const char* root = std::getenv("VORLACTL_HOST_ROOT");
  if (root == nullptr || *root == '\0') return path;
  return std::string(root) + path;
}

// Static properties come from mdadm's key=value output, member and sync state from sysfs. The
// result is built in a local MD, so out is untouched on failure.
Error GetMDInfo(const std::string& md_dev, MD* out) {
  const std::string sys = HostPath("/sys/devices/virtual/block/" + BaseName(md_dev) + "/md/");
  std::string text;
  if (common::RunProgram({"mdadm", "--misc", "--query", "--detail", "-Y", md_dev}, &text) != 0) {
    return Error::Plain("failed to get MD info");
  }
  MD md;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    // Splits at the first '=' only, so a value may itself contain one.
    if (eq == std::string::npos) continue;
    const std::string k = line.substr(0, eq);
    const std::string v = line.substr(eq + 1);
    if (k == "MD_LEVEL") md.Level = v;
    if (k == "MD_DEVICES") md.NrDevices = std::atoi(v.c_str());
    if (k == "MD_UUID") md.UUID = v;
    if (k == "MD_NAME") md.Name = v;
    if (k == "MD_METADATA") md.Metadata = v;
  }
  // Each slot i has a link rd<i> while a member fills it. An empty slot gets an empty device name
  // and no DeviceState entry, which GetPDState reports as OFFLINE.
  for (int i = 0; i < md.NrDevices; ++i) {
    const std::string link = sys + "rd" + std::to_string(i);
    std::string target;
    if (!ReadLink(link, &target)) {
      md.Devices[i] = "";
      continue;
    }
    // A target "dev-nvme0n1p2" becomes "/dev/nvme0n1p2", and its state is stored under
    // "/dev/nvme0n1", the whole-drive form GetPDState looks up.
    const size_t dash = target.find('-');
    const std::string dev = "/dev/" + (dash == std::string::npos ? target : target.substr(dash + 1));
    md.Devices[i] = dev;
    std::string state;
    ReadFile(link + "/state", &state);
    std::string recovery;
    // recovery_start reads "none" once a member is fully recovered. Any other value, or an
    // unreadable file, replaces the state read just before.
    if (!ReadFile(link + "/recovery_start", &recovery) || recovery != "none") state = "rebuild";
    md.DeviceState[TrimPartitionSuffix(dev)] = state;
  }
  std::string array_state, degraded, sync;
  ReadFile(sys + "array_state", &array_state);
  ReadFile(sys + "degraded", &degraded);
  ReadFile(sys + "sync_completed", &sync);
  const bool many_missing = !degraded.empty() && degraded.find_first_not_of("0123456789") == std::string::npos &&
                            std::strtoul(degraded.c_str(), nullptr, 10) > 1;
  // The order matters: an inactive array is OFFLINE whatever its other files say, and the sync
  // text is consulted only when exactly one member is missing.
  if (array_state == "inactive") {
    md.State = "OFFLINE";
  } else if (many_missing) {
    // More than one member missing is never optimal.
    md.State = "DEGRADED";
  } else if (degraded != "1") {
    md.State = "OPTIMAL";
  } else if (sync == "none") {
    md.State = "DEGRADED";
  } else if (sync == "delayed") {
    md.State = "REBUILD (pending)";
  } else {
    md.State = "REBUILD";
    const size_t slash = sync.find('/');
    if (slash != std::string::npos) {
      // "500 / 2000" gives SyncPos 500 and SyncStatus 25.0.
      const uint64_t done = std::strtoull(Trim(sync.substr(0, slash)).c_str(), nullptr, 10);
      const uint64_t total = std::strtoull(Trim(sync.substr(slash + 1)).c_str(), nullptr, 10);
      md.SyncPos = done;
      md.SyncStatus = 100.0 * static_cast<double>(done) / static_cast<double>(total);
    }
  }
  std::string size;
  if (!ReadFile(HostPath("/sys/devices/virtual/block/" + BaseName(md_dev) + "/size"), &size)) {
    return Error::Plain("failed to get MD size");
  }
  // sysfs counts size in 512-byte sectors whatever the drive's block size: 2097152 becomes 1 GiB.
  md.Capacity = std::strtoull(size.c_str(), nullptr, 10) * 512;
  *out = std::move(md);
  return {};
}

Error GetMDInfoByUUID(const std::string& uuid, MD* out) {
  std::string target;
  if (!ReadLink(HostPath("/dev/disk/by-id/md-uuid-" + uuid), &target)) return Error::Plain("failed to get MD id");
  // The link's target is relative, such as "../../md127", so only its last part is kept.
  return GetMDInfo("/dev/" + BaseName(target), out);
}

std::string MdDevPathByUUID(const std::string& uuid) {
  std::string target;
  if (!ReadLink(HostPath("/dev/disk/by-id/md-uuid-" + uuid), &target)) return {};
  return "/dev/" + BaseName(target);
}

// Finds the namespace whose subsystem NQN equals nqn exactly.
Error GetNvmeDevicePath(const std::string& nqn, std::string* out) {
  static const std::regex kNs(R"(nvme\d+n\d+$)");
  std::error_code ec;
  fs::directory_iterator it(HostPath("/sys/block"), ec);
  if (ec) return Error::Plain(fmt::format("open {}: {}", HostPath("/sys/block"), ec.message()));
  std::vector<std::string> names;
  for (const auto& e : it) names.push_back(e.path().filename().string());
  // Directory order is unspecified; sorting makes the choice repeatable when several namespaces
  // share one NQN.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (!std::regex_search(name, kNs)) continue;
    std::string sub;
    if (ReadFile(HostPath("/sys/block/" + name + "/device/subsysnqn"), &sub) && sub == nqn) {
      *out = "/dev/" + name;
      return {};
    }
  }
  return Error::Plain(fmt::format("subnqn {} not found", nqn));
}

// A drive is ONLINE only if it is so in each virtual drive's array; otherwise the first differing
// state is returned. A group without virtual drives reports ONLINE once the device is found.
std::string GetPDState(const vlapi::MDDriveGroup& dg, const std::string& nqn) {
  std::string dev;
  if (GetNvmeDevicePath(nqn, &dev)) return "MISSING";
  // The copy into an ordered map fixes the visiting order by id, which decides the state reported
  // when arrays disagree.
  std::map<int32_t, vlapi::MDVirtualDrive> vds(dg.vds().begin(), dg.vds().end());
  for (const auto& [_, vd] : vds) {
    MD md;
    if (GetMDInfoByUUID(vd.md_uuid(), &md)) return "MISSING";
    auto it = md.DeviceState.find(dev);
    std::string state;
    if (it == md.DeviceState.end()) {
      state = "OFFLINE";
    } else if (it->second.empty()) {
      state = "MISSING";
    } else if (it->second == "spare") {
      state = "HOTSPARE";
    } else if (it->second == "faulty" || it->second == "blocked") {
      state = "FAILED";
    } else if (it->second == "in_sync" || it->second == "writemostly") {
      state = "ONLINE";
    } else if (it->second == "rebuild") {
      state = "REBUILD";
    } else {
      state = "UNKNOWN";
    }
    if (state != "ONLINE") return state;
  }
  return "ONLINE";
}

// One rebuilding drive makes the whole group REBUILD, even if others are absent. Otherwise, of
// three drives, one absent gives DEGRADED and three give OFFLINE.
std::string GetDGState(const vlapi::MDDriveGroup& dg) {
  bool rebuild = false;
  int present = 0;
  int absent = 0;
  for (const auto& [_, nqn] : dg.pds()) {
    const std::string s = GetPDState(dg, Trim(nqn));
    if (s == "REBUILD") rebuild = true;
    if (s == "ONLINE") {
      ++present;
    } else if (s != "REBUILD") {
      ++absent;
    }
  }
  if (rebuild) return "REBUILD";
  if (absent == 0) return "OPTIMAL";
  if (absent < dg.pds_size()) return "DEGRADED";
  return "OFFLINE";
}

Error LoadMDConfig(vlapi::MDConfig* out) {
  const std::string path = HostPath(kConfFile);
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    // No file yet means an empty configuration, not an error.
    if (errno == ENOENT) {
      out->Clear();
      return {};
    }
    return Error::Plain(fmt::format("open {}: {}", path, std::strerror(errno)));
  }
  std::stringstream ss;
  ss << f.rdbuf();
  vlapi::MDConfig cfg;
  if (!cfg.ParseFromString(ss.str())) return Error::Plain("proto: cannot parse invalid wire-format data");
  *out = std::move(cfg);
  return {};
}

Error SaveMDConfig(const vlapi::MDConfig& cfg) {
  std::string bytes;
  if (!cfg.SerializeToString(&bytes)) return Error::Plain("proto: cannot serialize the md configuration");
  const std::string path = HostPath(kConfFile);
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) return Error::Plain(fmt::format("mkdir {}: {}", fs::path(path).parent_path().string(), ec.message()));
  // The result is ignored: failing to set the mode does not stop the save.
  fs::permissions(fs::path(path).parent_path(), fs::perms(0755), ec);
  // A crash never leaves a truncated file: write a temporary file, flush it, rename it over the old one.
  platform::AtomicWriteFailure failure;
  if (int rc = platform::write_file_atomically(path, bytes, {}, &failure); rc != 0)
    return Error::Plain(fmt::format("{} {}: {}", failure.step, failure.file, std::strerror(-rc)));
  return {};
}

// Removes the group and its drives from the configuration only; no array is stopped here.
Error DeleteDG(uint32_t dg_id) {
  const std::string lock_path = HostPath(kLockFile);
  std::error_code ec;
  fs::create_directories(fs::path(lock_path).parent_path(), ec);
  // O_CLOEXEC keeps an executed child from inheriting the descriptor, which would hold the lock
  // after this process closes it.
  const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
    if (lock >= 0) ::close(lock);
    return GeneralError("Failed to lock MD config");
  }
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }  // closing the descriptor releases the lock
  } unlock{lock};
  vlapi::MDConfig cfg;
  if (LoadMDConfig(&cfg)) return GeneralError("Failed to load MD config");
  auto it = cfg.dg_map().find(dg_id);
  if (it == cfg.dg_map().end()) return NonExistError("DG{} not found", dg_id);
  // Drives go first: the loop reads the group's own entry, which the next erase destroys.
  for (const auto& [pd_id, _] : it->second.pds()) cfg.mutable_pd_map()->erase(static_cast<uint32_t>(pd_id));
  cfg.mutable_dg_map()->erase(dg_id);
  // The save finishes before unlock is destroyed, so another holder of the lock never loads the
  // old configuration in between.
  return SaveMDConfig(cfg);
}

}  // namespace vorla::ctl::mdutil
