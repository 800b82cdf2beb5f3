// restore config: with the server stopped, finds the configuration copies kept at the end of every disk,
// lists the valid ones and writes the chosen one (the newest with --auto) as the server's configuration
// file. Informational lines go to standard output, one "Skip" line per unusable disk to standard error.
#include "vorlactl/internal/subcmd/restore/restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "vorlaserver/core/meta_header.h"
#include "vorlactl/internal/subcmd/groups.h"
#include "vorlactl/internal/subcmd/restore/windowslib/windowslib.h"
#include "vorlactl/internal/vlutils/shell.h"
#include "vorlactl/pkg/common/args.h"
#include "vorlactl/pkg/common/paths.h"
#include "vorlactl/pkg/common/timetext.h"

namespace vorla::ctl {

namespace restore {

uint64_t CalculateMetaHeaderOffset(uint64_t blocks, uint32_t block_len) {
  const uint64_t b = block_len;
  const uint64_t mask = static_cast<uint64_t>(0) - (4096 / b);
  return b * ((blocks & mask) - (kMetaAreaReserve / b));
}

std::vector<VorlaConfigInfo> ScanDisks(const std::vector<std::string>& disks, std::ostream& info, std::ostream& skip) {
  std::vector<VorlaConfigInfo> found;
  for (const std::string& name : disks) {
    windowslib::Disk disk;
    std::string why;
    if (!disk.Open(name, &why)) {
      skip << fmt::format("Skip {}: CreateFile() failed: {}\n", name, why);
      continue;
    }
    uint64_t blocks = 0;
    uint32_t block_len = 0;
    if (!disk.QuerySize(&blocks, &block_len, &why)) {
      info << fmt::format("IOCTL_STORAGE_READ_CAPACITY failed. errmsg={}\n", why);
      skip << fmt::format("Skip {}: QueryDiskSizeByHandle() failed: {}\n", name, why);
      continue;
    }
    // A disk without a usable block length, or too small for a metadata area, holds no copy.
    if (block_len == 0 || block_len > 4096 || 4096 % block_len != 0) {
      skip << fmt::format("Skip {}: unsupported block length {}\n", name, block_len);
      continue;
    }
    if ((blocks & (static_cast<uint64_t>(0) - 4096 / block_len)) < kMetaAreaReserve / block_len) {
      skip << fmt::format("Skip {}: no config found\n", name);
      continue;
    }
    const uint64_t offset = CalculateMetaHeaderOffset(blocks, block_len);
    if (!disk.Seek(offset, &why)) {
      skip << fmt::format("Skip {}: SeekFile() failed: {}\n", name, why);
      continue;
    }
    VorlaMetaHeader h;
    if (!disk.Read(&h, sizeof h, &why)) {
      skip << fmt::format("Skip {}: ReadFile() failed: {}\n", name, why);
      continue;
    }
    if (!meta_magic_found(h)) {
      skip << fmt::format("Skip {}: no config found\n", name);
      continue;
    }
    const uint32_t header_crc = meta_crc32(&h, 64);
    if (header_crc != h.HeaderCrc) {
      skip << fmt::format("Skip {}: header CRC mismatch ({} != {})\n", name, header_crc, h.HeaderCrc);
      continue;
    }
    // The size comes from the disk: never read past the configuration region.
    if (h.VorlaConfSize > kMetaConfigRegionSize) {
      skip << fmt::format("Skip {}: config size {} larger than its region ({})\n", name, h.VorlaConfSize,
                          kMetaConfigRegionSize);
      continue;
    }
    const uint64_t read_len = (static_cast<uint64_t>(h.VorlaConfSize) + 4095) & ~static_cast<uint64_t>(4095);
    std::string buf(read_len, '\0');
    if (read_len > 0 && !disk.Read(buf.data(), read_len, &why)) {
      skip << fmt::format("Skip {}: ReadFile() failed: {}\n", name, why);
      continue;
    }
    const uint32_t conf_crc = meta_crc32(buf.data(), h.VorlaConfSize);
    if (conf_crc != h.VorlaConfCrc) {
      skip << fmt::format("Skip {}: config CRC mismatch ({} != {})\n", name, conf_crc, h.VorlaConfCrc);
      continue;
    }
    VorlaConfigInfo c;
    if (!c.Config.ParseFromArray(buf.data(), static_cast<int>(h.VorlaConfSize))) {
      skip << fmt::format("Skip {}: failed to decode config\n", name);
      continue;
    }
    c.Devpath = name;
    c.Timestamp = static_cast<int64_t>(h.Timestamp);
    c.Uuid = meta_uuid_text(h);
    found.push_back(std::move(c));
  }
  return found;
}

size_t AutoSelect(const std::vector<VorlaConfigInfo>& candidates) {
  size_t best = 0;
  int64_t best_time = 0;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (candidates[i].Timestamp > best_time) {
      best_time = candidates[i].Timestamp;
      best = i;
    }
  }
  return best;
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

Error WriteConfFile(const std::string& path, const std::string& bytes) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  const std::string tmp = path + ".restore.tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error::Plain(fmt::format("open {}: {}", tmp, std::strerror(errno)));
  ::fchmod(fd, 0600);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Error::Plain(fmt::format("write {}: {}", tmp, std::strerror(e)));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return Error::Plain(fmt::format("write {}: {}", tmp, std::strerror(e)));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return Error::Plain(fmt::format("rename {}: {}", path, std::strerror(e)));
  }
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

Error PreRun(Shell& sh, Command& cmd, std::vector<std::string>* disks) {
  disks->clear();
  const CommandId id = cmd.Id();
  if (auto e = common::NoArgs(cmd.args)) return PrintSyntaxError(sh.output, id, *e);
  // A server process that is starting or busy may not answer yet; its drives must not be touched either.
  const bool process = sh.api.server_process_running && sh.api.server_process_running();
  if (process || sh.api.CheckVorlaServer()) {
    return PrintGeneralError(sh.output, id,
                             "Please stop the vorla service before restoring the config, and restart the vorla "
                             "service after restored the config.");
  }
  windowslib::FindAndUnbindDriver("Vorla NVMe Controller", sh.run_program, *sh.output.out);
  std::string why;
  if (!windowslib::EnumPhysicalDrives(disks, &why)) return PrintGeneralError(sh.output, id, "Failed to enumerate devices");
  return {};
}

Error Run(Shell& sh, Command& cmd, const std::vector<std::string>& disks) {
  const CommandId id = cmd.Id();
  std::ostream& out = *sh.output.out;
  const std::vector<VorlaConfigInfo> found = ScanDisks(disks, out, *sh.output.err);
  if (found.empty()) {
    out << "No vorla.conf found\n";
    return {};
  }
  out << "Found the following configs:\n";
  for (size_t i = 0; i < found.size(); ++i) out << CandidateText(i, found[i]);
  const std::string path = ConfFile();
  size_t chosen = 0;
  std::string bytes;
  if (cmd.GetBool("auto")) {
    chosen = AutoSelect(found);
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
  auto disks = std::make_shared<std::vector<std::string>>();
  cmd->pre_run = [disks](Shell& sh, Command& c) { return PreRun(sh, c, disks.get()); };
  cmd->run = [disks](Shell& sh, Command& c) { return Run(sh, c, *disks); };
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
