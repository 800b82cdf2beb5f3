// restore config: with the server stopped, finds the configuration copies kept at the end of every disk,
// lists the ones the server could start from and writes the chosen one (with --auto: this system's
// configuration at its highest epoch) as the server's configuration file, keeping the replaced file beside
// it. Informational lines go to standard output, one "Skip" line per unusable disk to standard error.
#include "vorlactl/internal/subcmd/restore/restore.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "api/config_rules.h"
#include "api/stored_config.h"
#include "platform/file_write.h"
#include "platform/single_instance.h"
#include "vorlactl/internal/subcmd/groups.h"
#include "vorlactl/internal/subcmd/restore/windowslib/windowslib.h"
#include "vorlactl/internal/vlutils/shell.h"
#include "vorlactl/pkg/common/args.h"
#include "vorlactl/pkg/common/paths.h"
#include "vorlactl/pkg/common/timetext.h"
#include "wire/meta_header.h"

namespace vorla::ctl {

namespace restore {

uint64_t CalculateMetaHeaderOffset(uint64_t blocks, uint32_t block_len) {
  const uint64_t b = block_len;
  const uint64_t mask = static_cast<uint64_t>(0) - (4096 / b);
  return b * ((blocks & mask) - (kMetaAreaReserve / b));
}

namespace {

// Reads the copy whose header lies at `offset` of the disk. Empty and the candidate (its configuration,
// timestamp and identity), or the reason of the disk's "Skip" line.
std::string ReadCopy(windowslib::Disk& disk, uint64_t offset, VorlaConfigInfo* c) {
  std::string why;
  if (!disk.Seek(offset, &why)) return "SeekFile() failed: " + why;
  VorlaMetaHeader h;
  if (!disk.Read(&h, sizeof h, &why)) return "ReadFile() failed: " + why;
  if (!meta_magic_found(h)) return "no config found";
  const uint32_t header_crc = meta_crc32(&h, 64);
  if (header_crc != h.HeaderCrc) return fmt::format("header CRC mismatch ({} != {})", header_crc, h.HeaderCrc);
  // The size comes from the disk: never read past the configuration region.
  if (h.VorlaConfSize > kMetaConfigRegionSize)
    return fmt::format("config size {} larger than its region ({})", h.VorlaConfSize, kMetaConfigRegionSize);
  const uint64_t read_len = (static_cast<uint64_t>(h.VorlaConfSize) + 4095) & ~static_cast<uint64_t>(4095);
  std::string buf(read_len, '\0');
  if (read_len > 0 && !disk.Read(buf.data(), read_len, &why)) return "ReadFile() failed: " + why;
  const uint32_t conf_crc = meta_crc32(buf.data(), h.VorlaConfSize);
  if (conf_crc != h.VorlaConfCrc) return fmt::format("config CRC mismatch ({} != {})", conf_crc, h.VorlaConfCrc);
  if (!c->Config.ParseFromArray(buf.data(), static_cast<int>(h.VorlaConfSize))) return "failed to decode config";
  // A copy the server would not start from is never offered: written as vorla.conf it would only make
  // the server refuse to start and advise this restore again.
  if (std::string refused = LoaderRefusal(c->Config, h.VorlaConfSize); !refused.empty()) return refused;
  c->Timestamp = static_cast<int64_t>(h.Timestamp);
  c->Uuid = meta_uuid_text(h);
  return {};
}

// One disk of the scan: its candidate, or the reason it has none.
struct DiskScan {
  std::string name;
  std::optional<VorlaConfigInfo> copy;
  std::string skip;
  uint64_t blocks = 0;  // for a second look at the places of restricted sizes
  uint32_t block_len = 0;
};

}  // namespace

uint64_t RestrictedMetaHeaderOffset(uint64_t blocks, uint32_t block_len, uint64_t restricted_sectors) {
  const uint64_t usable = CalculateMetaHeaderOffset(blocks, block_len) / 512;
  return (std::min(usable, restricted_sectors) & ~static_cast<uint64_t>(7)) * 512;
}

std::vector<VorlaConfigInfo> ScanDisks(const std::vector<std::string>& disks, std::ostream& info, std::ostream& skip,
                                       const std::set<uint64_t>& restricted) {
  std::vector<DiskScan> scans;
  for (const std::string& name : disks) {
    DiskScan& d = scans.emplace_back();
    d.name = name;
    windowslib::Disk disk;
    std::string why;
    if (!disk.Open(name, &why)) {
      d.skip = "CreateFile() failed: " + why;
      continue;
    }
    if (!disk.QuerySize(&d.blocks, &d.block_len, &why)) {
      info << fmt::format("IOCTL_STORAGE_READ_CAPACITY failed. errmsg={}\n", why);
      d.skip = "QueryDiskSizeByHandle() failed: " + why;
      continue;
    }
    // A disk without a usable block length, or too small for a metadata area, holds no copy.
    if (d.block_len == 0 || d.block_len > 4096 || 4096 % d.block_len != 0) {
      d.skip = fmt::format("unsupported block length {}", d.block_len);
      d.block_len = 0;
      continue;
    }
    if ((d.blocks & (static_cast<uint64_t>(0) - 4096 / d.block_len)) < kMetaAreaReserve / d.block_len) {
      d.skip = "no config found";
      d.block_len = 0;
      continue;
    }
    VorlaConfigInfo c;
    d.skip = ReadCopy(disk, CalculateMetaHeaderOffset(d.blocks, d.block_len), &c);
    if (d.skip.empty()) d.copy = std::move(c);
  }
  // A drive used with a restricted size keeps its copy at the end of that size, not before the disk's end:
  // where no copy was found, look at the places of the restricted sizes that the copies found (and the
  // caller) name.
  std::set<uint64_t> sizes = restricted;
  for (const DiskScan& d : scans)
    if (d.copy)
      for (const auto& [id, pd] : d.copy->Config.pd_map_v3())
        if (pd.restricted_nr_sects() != 0) sizes.insert(pd.restricted_nr_sects());
  for (DiskScan& d : scans) {
    if (d.copy || d.skip != "no config found" || d.block_len == 0) continue;
    windowslib::Disk disk;
    std::string why;
    if (!disk.Open(d.name, &why)) continue;
    const uint64_t fixed = CalculateMetaHeaderOffset(d.blocks, d.block_len);
    std::set<uint64_t> tried{fixed};
    for (uint64_t sectors : sizes) {
      const uint64_t offset = RestrictedMetaHeaderOffset(d.blocks, d.block_len, sectors);
      if (!tried.insert(offset).second) continue;
      VorlaConfigInfo c;
      std::string reason = ReadCopy(disk, offset, &c);
      if (reason == "no config found") continue;
      d.skip = std::move(reason);
      if (d.skip.empty()) d.copy = std::move(c);
      break;
    }
  }
  std::vector<VorlaConfigInfo> found;
  for (DiskScan& d : scans) {
    if (!d.copy) {
      skip << fmt::format("Skip {}: {}\n", d.name, d.skip);
      continue;
    }
    d.copy->Devpath = d.name;
    found.push_back(std::move(*d.copy));
  }
  return found;
}

std::string LoaderRefusal(const vlapi::VorlaConfig& conf, size_t size) {
  if (size == 0) return "empty config";
  if (conf.config_ver() > kConfigLayout)
    return fmt::format("config of a newer layout ({} > {})", conf.config_ver(), kConfigLayout);
  std::string reason;
  // The loader's rules: the whole check for the current layout, the older layouts as they are upgraded.
  if (conf.config_ver() == kConfigLayout ? validate_config(conf, reason) != 0
                                         : config_contradicts_itself(conf, reason))
    return "invalid config: " + reason;
  return {};
}

namespace {

using Identity = std::pair<uint64_t, uint64_t>;

Identity IdentityOf(const vlapi::VorlaConfig& c) { return {c.uuid_low(), c.uuid_high()}; }

std::string IdentityText(const Identity& id) {
  VorlaMetaHeader h{};
  h.UuidLow = id.first;
  h.UuidHigh = id.second;
  return meta_uuid_text(h);
}

}  // namespace

AutoChoice AutoSelect(const std::vector<VorlaConfigInfo>& candidates, const vlapi::VorlaConfig* current) {
  AutoChoice out;
  const bool from_file = current && IdentityOf(*current) != Identity{0, 0};
  Identity id{0, 0};
  if (from_file) {
    id = IdentityOf(*current);
  } else {
    // No file tells this system's identity: the one most disks hold, unless two are equally common.
    std::map<Identity, size_t> count;
    for (const auto& c : candidates) ++count[IdentityOf(c.Config)];
    size_t most = 0, held_by_most = 0;
    for (const auto& [key, n] : count) {
      if (n > most) {
        most = n;
        id = key;
        held_by_most = 0;
      }
      if (n == most) ++held_by_most;
    }
    if (held_by_most > 1) {
      out.why = held_by_most == count.size()
                    ? fmt::format("The disks hold copies of {} configurations, equally many of each, and no "
                                  "readable vorla.conf tells which one this system runs; choose one without --auto",
                                  count.size())
                    : fmt::format("The disks hold copies of {} configurations, {} of them on equally many disks "
                                  "and more than the others, and no readable vorla.conf tells which one this "
                                  "system runs; choose one without --auto",
                                  count.size(), held_by_most);
      return out;
    }
  }
  std::optional<size_t> best;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const VorlaConfigInfo& c = candidates[i];
    if (IdentityOf(c.Config) != id) continue;
    if (!best) {
      best = i;
      continue;
    }
    const VorlaConfigInfo& b = candidates[*best];
    if (c.Config.config_epoch() > b.Config.config_epoch() ||
        (c.Config.config_epoch() == b.Config.config_epoch() && c.Timestamp > b.Timestamp))
      best = i;
  }
  if (!best) {
    out.why = fmt::format("No copy of this system's configuration (UUID {}) found on the disks; choose one without "
                          "--auto",
                          IdentityText(id));
    return out;
  }
  const uint64_t epoch = candidates[*best].Config.config_epoch();
  // Two copies of the newest epoch that say different things: which one is this system's is not known.
  std::string best_bytes, bytes;
  (void)Serialize(candidates[*best].Config, &best_bytes);
  for (const auto& c : candidates) {
    if (IdentityOf(c.Config) != id || c.Config.config_epoch() != epoch) continue;
    if (!Serialize(c.Config, &bytes) || bytes != best_bytes) {
      out.why = fmt::format("The disks hold different copies of this system's configuration (UUID {}) at its newest "
                            "epoch {}; choose one without --auto",
                            IdentityText(id), epoch);
      return out;
    }
  }
  if (from_file && current->config_epoch() > epoch) {
    out.why = fmt::format("vorla.conf (epoch {}) is newer than every copy on the disks (newest epoch {}); nothing "
                          "restored",
                          current->config_epoch(), epoch);
    return out;
  }
  out.ok = true;
  out.index = *best;
  return out;
}

int64_t ParseSelection(const std::string& word, bool* ok) {
  *ok = false;
  std::string s = word;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s = s.substr(1);
  }
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    const char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s = s.substr(2);
      prefixed = true;
    } else {
      base = 8;
      s = s.substr(1);
      prefixed = true;
    }
  }
  if (s.empty() && !(prefixed && base == 8)) return 0;
  uint64_t v = 0;
  bool over = false;
  bool digit_seen = prefixed && base == 8;  // "0" alone is a number
  char last = '\0';
  for (char ch : s) {
    if (ch == '_' && prefixed) {  // underscores only between digits of a prefixed number
      if (last == '_') return 0;
      last = ch;
      continue;
    }
    int d = -1;
    if (ch >= '0' && ch <= '9') d = ch - '0';
    if (ch >= 'a' && ch <= 'z') d = ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'Z') d = ch - 'A' + 10;
    if (d < 0 || d >= base) return 0;
    digit_seen = true;
    if (v > 1024) {
      over = true;
    } else {
      v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    last = ch;
  }
  if (!digit_seen || last == '_') return 0;
  // Out of the ten-bit range: the nearer limit.
  if (over || (!neg && v > 511)) {
    *ok = false;
    return neg ? -512 : 511;
  }
  if (neg && v > 512) return -512;
  *ok = true;
  return neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

bool Serialize(const vlapi::VorlaConfig& conf, std::string* out) {
  out->clear();
  google::protobuf::io::StringOutputStream raw(out);
  google::protobuf::io::CodedOutputStream coded(&raw);
  // Map entries in key order, as the server writes its file.
  coded.SetSerializationDeterministic(true);
  return conf.SerializeToCodedStream(&coded) && !coded.HadError();
}

std::string ConfFile() { return common::ProductDir() + "/conf/vorla.conf"; }

std::string BackupFile(const std::string& path) { return path + ".bak"; }

Error WriteConfFile(const std::string& path, const std::string& bytes) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  // A temporary name of its own: the server's saves use "<path>.tmp".
  platform::AtomicWriteOptions options;
  options.mode = 0600;
  options.exact_mode = true;
  options.temp_suffix = ".restore.tmp";
  platform::AtomicWriteFailure failure;
  if (int rc = platform::write_file_atomically(path, bytes, options, &failure); rc != 0)
    return Error::Plain(fmt::format("{} {}: {}", failure.step, failure.file, std::strerror(-rc)));
  return {};
}

namespace {

std::string FirstWord(const std::string& line) {
  std::istringstream ss(line);
  std::string w;
  ss >> w;
  return w;
}

std::string CandidateText(size_t i, const VorlaConfigInfo& c) {
  return fmt::format("{}: Device {}, UUID {}, Epoch {}, Time {}\n", i, c.Devpath, c.Uuid, c.Config.config_epoch(),
                     common::TimeToString(c.Timestamp));
}

// What the pre-run hands the run: the disks, and the server's lock, held until the command ends.
struct RestoreState {
  std::vector<std::string> disks;
  std::unique_ptr<platform::FileLock> server_lock;
};

Error PreRun(Shell& sh, Command& cmd, RestoreState* state) {
  state->disks.clear();
  state->server_lock.reset();
  const CommandId id = cmd.Id();
  if (auto e = common::NoArgs(cmd.args)) return PrintSyntaxError(sh.output, id, *e);
  // The server of this product folder holds its lock from before its first request to the drives until it
  // ends, however it ends (starting, busy or not answering alike); servers of other product folders do not
  // matter here. Holding the lock keeps a server from starting while the disks are read and the file is
  // written.
  const std::string lock_path = common::ServerLockFile();
  const int rc = platform::FileLock::acquire(lock_path, state->server_lock);
  if (rc == -EWOULDBLOCK) {
    return PrintGeneralError(sh.output, id,
                             "Please stop the vorla service before restoring the config, and restart the vorla "
                             "service after restored the config.");
  }
  if (rc != 0) {
    return PrintGeneralError(sh.output, id,
                             fmt::format("Cannot tell whether the vorla service runs: {}: {}", lock_path, std::strerror(-rc)));
  }
  windowslib::FindAndUnbindDriver("Vorla NVMe Controller", sh.run_program, *sh.output.out);
  std::string why;
  if (!windowslib::EnumPhysicalDrives(&state->disks, &why)) {
    return PrintGeneralError(sh.output, id, "Failed to enumerate devices");
  }
  return {};
}

// The present file's bytes; empty when it is missing or unreadable.
std::string ReadConfFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return f ? ss.str() : std::string();
}

Error Run(Shell& sh, Command& cmd, const std::vector<std::string>& disks) {
  const CommandId id = cmd.Id();
  std::ostream& out = *sh.output.out;
  const std::string path = ConfFile();
  const std::string replaced = ReadConfFile(path);
  vlapi::VorlaConfig current;
  const bool current_readable = !replaced.empty() && current.ParseFromString(replaced);
  // The restricted sizes the present file names tell where those drives keep their copies too.
  std::set<uint64_t> restricted;
  if (current_readable)
    for (const auto& [key, pd] : current.pd_map_v3())
      if (pd.restricted_nr_sects() != 0) restricted.insert(pd.restricted_nr_sects());
  const std::vector<VorlaConfigInfo> found = ScanDisks(disks, out, *sh.output.err, restricted);
  if (found.empty()) {
    out << "No vorla.conf found\n";
    return {};
  }
  out << "Found the following configs:\n";
  for (size_t i = 0; i < found.size(); ++i) out << CandidateText(i, found[i]);
  size_t chosen = 0;
  std::string bytes;
  if (cmd.GetBool("auto")) {
    const AutoChoice choice = AutoSelect(found, current_readable ? &current : nullptr);
    if (!choice.ok) return PrintGeneralError(sh.output, id, choice.why);
    chosen = choice.index;
    out << "Automatically selected " << CandidateText(chosen, found[chosen]);
    if (!Serialize(found[chosen].Config, &bytes)) {
      return PrintGeneralError(sh.output, id, "Failed to marshal vorla config, err = serialization failed");
    }
    out << "Restore to " << path << "\n";
  } else {
    const std::string answer =
        FirstWord(sh.prompter->ReadLine(fmt::format("Please select one config to restore (0-{}): ", found.size() - 1))
                      .value_or(""));
    bool ok = false;
    const int64_t n = ParseSelection(answer, &ok);
    // No number (an empty line, end of input, "q", ...) cancels; a number that names no copy is refused.
    if (!ok && n == 0) return PrintOperationCanceled(sh.output, id, "operation canceled");
    if (!ok || n < 0 || n >= static_cast<int64_t>(found.size())) {
      return PrintGeneralError(sh.output, id, fmt::format("Invalid selection: {}", n));
    }
    chosen = static_cast<size_t>(n);
    if (!Serialize(found[chosen].Config, &bytes)) {
      return PrintGeneralError(sh.output, id, "Failed to marshal vorla config, err = serialization failed");
    }
    const std::string yes = FirstWord(sh.prompter->ReadLine("Restore to " + path + " (y/N)?: ").value_or(""));
    if (yes.empty() || yes == "n" || yes == "N") return PrintOperationCanceled(sh.output, id, "operation canceled");
    if (yes != "y" && yes != "Y") return PrintGeneralError(sh.output, id, fmt::format("Unknown answer: {}", yes));
  }
  // The replaced file stays beside the new one, unless it held nothing or the same bytes.
  if (!replaced.empty() && replaced != bytes) {
    const std::string backup = BackupFile(path);
    if (Error err = WriteConfFile(backup, replaced)) {
      return PrintGeneralError(sh.output, id,
                               fmt::format("Failed to keep the replaced file as {}, err = {}", backup, err.message()));
    }
    out << "The replaced file is kept as " << backup << "\n";
  }
  if (Error err = WriteConfFile(path, bytes)) {
    return PrintGeneralError(sh.output, id, fmt::format("Failed to export vorla config, err = {}", err.message()));
  }
  PrintCommandResult(sh.output, id, Error(), "vorla.conf");
  return {};
}

}  // namespace

std::unique_ptr<Command> NewRestoreConfigCmd() {
  auto cmd = std::make_unique<Command>("config", "Restore config file", "Restore config file");
  cmd->aliases = {"conf"};
  cmd->example = Examples({{"Scan all NVMe and SCSI drvices and restore latest vorla config", "vorlactl restore config"}});
  cmd->AddBool("auto", "a", "Automatically selects the latest config");
  auto state = std::make_shared<RestoreState>();
  cmd->pre_run = [state](Shell& sh, Command& c) { return PreRun(sh, c, state.get()); };
  cmd->run = [state](Shell& sh, Command& c) { return Run(sh, c, state->disks); };
  return cmd;
}

}  // namespace restore

std::unique_ptr<Command> NewRestoreCmd() {
  auto cmd = std::make_unique<Command>("restore", "Restore a RAID component", "Restore a RAID component");
  cmd->aliases = {"re"};
  cmd->example = Examples({{"Scan all NVMe and SCSI drives and restore latest vorla config", "vorlactl restore config"}});
  cmd->Add(restore::NewRestoreConfigCmd());
  return cmd;
}

}  // namespace vorla::ctl
