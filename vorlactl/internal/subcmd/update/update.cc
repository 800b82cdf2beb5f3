// update mount_dependency.
#include "vorlactl/internal/subcmd/update/update.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "vorlactl/internal/mdutil/mdutil.h"
#include "vorlactl/internal/subcmd/groups.h"
#include "vorlactl/internal/vlutils/check.h"
#include "vorlactl/pkg/common/args.h"

namespace vorla::ctl {

namespace update {

namespace fs = std::filesystem;

namespace {

// Keeps systemd drop-ins in step with /etc/fstab. PreRun parses fstab, traces each device field
// through links and, for dm devices, through dmsetup to a block device name, and collects the
// mount points whose name begins with "vvd". Run takes that list, removes drop-ins of ours whose
// mount point is no longer in it, writes one for each mount point in it, and then has systemd
// reload. The two steps share the list through the command object, so Run depends on PreRun having
// gone first. Escaping and unescaping translate between mount points and unit directory names.
const char* kUnitDir = "/etc/systemd/system";

std::vector<std::string> Fields(const std::string& line) {
  std::istringstream ss(line);
  std::vector<std::string> out;
  for (std::string w; ss >> w;) out.push_back(w);
  return out;
}

bool Decimal(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1);
}

// The path after following every link (at most 40); link targets are taken below the host root.
// Empty when the path itself does not exist.
std::string Resolve(const std::string& path) {
  std::error_code ec;
  fs::path p = path;
  for (int hops = 0; hops < 40; ++hops) {
    const fs::file_status st = fs::symlink_status(p, ec);
    // A failed look-up gives an empty string only for the starting path. After at least one link
    // the target's path is returned even if nothing is there, since callers need just its base
    // name.
    if (ec || !fs::exists(st)) return hops == 0 ? std::string() : p.string();
    if (!fs::is_symlink(st)) return p.string();
    const fs::path t = fs::read_symlink(p, ec);
    if (ec) return {};
    // A relative target is joined to the link's own directory and shortened as text:
    // /dev/disk/by-uuid/U1 pointing to ../../vvd0 becomes /dev/vvd0. An absolute target goes
    // through HostPath again, or it would leave the host root.
    p = (t.is_absolute() ? fs::path(mdutil::HostPath(t.string())) : p.parent_path() / t).lexically_normal();
  }
  // Reached after 40 links, which is how a loop of links ends: it counts as no path.
  return {};
}

std::string ResolvedBaseName(const std::string& path) {
  const std::string r = Resolve(path);
  return r.empty() ? r : fs::path(r).filename().string();
}

Error Report(Shell& sh, Command& cmd, Error err) {
  OutputCommandResult(sh.output, cmd.Id(), err);
  return err;
}

}  // namespace

void to_json(Json& j, const UpdateMountDependencyResult& r) {
  // Both lists start as null and become arrays with the first push_back, so an empty list is
  // printed as null, not as [].
  j = Json{{"DependedMountPoints", nullptr}, {"RemovedDependencies", nullptr}};
  for (const auto& m : r.DependedMountPoints) j["DependedMountPoints"].push_back(m);
  for (const auto& m : r.RemovedDependencies) j["RemovedDependencies"].push_back(m);
}

Error ParseFstab(const std::string& text, std::vector<FstabEntry>* out) {
  std::istringstream lines(text);
  int n = 0;
  for (std::string raw; std::getline(lines, raw);) {
    // Blank and comment lines are counted too, so the number in an error message is the line's
    // place in the file.
    ++n;
    const std::string line = Trim(raw);
    if (line.empty() || line[0] == '#') continue;
    const std::vector<std::string> f = Fields(line);
    std::string why;
    if (f.size() < 4) {
      why = fmt::format("too few fields ({}), at least 4 are expected", f.size());
    } else if (f.size() > 4 && !Decimal(f[4])) {
      why = fmt::format("{} is not a number", f[4]);
    } else if (f.size() > 5 && !Decimal(f[5])) {
      why = fmt::format("{} it not a number", f[5]);
    }
    // The first bad line ends the parse. Entries from earlier lines are already in *out, so test
    // the error before using them.
    if (!why.empty()) return Error::Plain(fmt::format("Syntax error at line {}: {}", n, why));
    out->push_back({f[0], f[1], f[2], f[3]});
  }
  return {};
}

std::string GetFSTABDevName(const std::string& device) {
  std::string path = device;
  if (device.rfind("UUID=", 0) == 0) path = "/dev/disk/by-uuid/" + device.substr(5);
  // Fields that are not absolute paths, such as "tmpfs", name no block device here; the empty
  // result makes PreRun skip the entry.
  if (path.empty() || path[0] != '/') return {};
  return ResolvedBaseName(mdutil::HostPath(path));
}

std::string GetStripecacheBackendDev(const ProgramRunner& run, const std::string& name) {
  std::string out;
  run({"dmsetup", "table", "/dev/" + name}, &out);  // errors ignored: the text decides
  if (out.find("stripecache") == std::string::npos) return name;
  // In a table line such as "0 2097152 stripecache 8 252:0 4096" the fifth field, f[4], is the
  // major:minor pair of the device below. /sys/dev/block/252:0 is a link whose final target
  // carries the device's name.
  const std::vector<std::string> f = Fields(out);
  if (f.size() < 5) return name;
  std::error_code ec;
  const std::string link = mdutil::HostPath("/sys/dev/block/" + f[4]);
  if (!fs::is_symlink(fs::symlink_status(link, ec))) return name;
  const std::string base = ResolvedBaseName(link);
  return base.empty() ? name : base;
}

std::string EscapeMountPath(const std::string& mount_point) {
  // Normalised: no repeated, leading or trailing "/".
  std::vector<std::string> parts;
  std::stringstream ss(mount_point);
  for (std::string p; std::getline(ss, p, '/');) {
    if (!p.empty()) parts.push_back(p);
  }
  // "/" splits into empty parts only, so the root needs its own unit name.
  if (parts.empty()) return "-";
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '-';
    for (size_t k = 0; k < parts[i].size(); ++k) {
      const unsigned char c = static_cast<unsigned char>(parts[i][k]);
      // "-" is not plain because it stands for "/" in the unit name: /srv/a-b must give srv-a\x2db
      // to stay apart from /srv/a/b. A dot is escaped only as the very first character, so
      // /.hidden/x.y gives \x2ehidden-x.y.
      const bool plain = std::isalnum(c) || c == ':' || c == '_' || (c == '.' && !(i == 0 && k == 0));
      out += plain ? std::string(1, static_cast<char>(c)) : fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

std::string UnescapeMountUnit(const std::string& unit) {
  if (unit == "-") return "/";
  std::string out = "/";
  for (size_t i = 0; i < unit.size(); ++i) {
    if (unit[i] == '-') {
      out += '/';
    } else if (unit[i] == '\\' && i + 3 < unit.size() && unit[i + 1] == 'x' && std::isxdigit(static_cast<unsigned char>(unit[i + 2])) &&
               std::isxdigit(static_cast<unsigned char>(unit[i + 3]))) {
      // The two hex digits give one byte: in srv-a\x2db, "2d" is 45, a "-". Moving i by 3, plus
      // the loop's own step, passes the four characters of the escape. An incomplete escape is
      // copied as it stands.
      out += static_cast<char>(std::stoi(unit.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      out += unit[i];
    }
  }
  return out;
}

namespace {

Error PreRun(Shell& sh, Command& cmd, std::vector<std::string>* depended) {
  // Starting from an empty list keeps a repeated run from adding the same mount points twice.
  depended->clear();
  if (auto e = common::NoArgs(cmd.args)) return Report(sh, cmd, SyntaxError("{}", *e));
  const std::string fstab = mdutil::HostPath("/etc/fstab");
  std::ifstream f(fstab, std::ios::binary);
  if (!f) return Report(sh, cmd, Error::Plain(fmt::format("open {}: no such file or directory", fstab)));
  std::stringstream text;
  text << f.rdbuf();
  std::vector<FstabEntry> entries;
  if (Error err = ParseFstab(text.str(), &entries)) return Report(sh, cmd, err);
  for (const auto& e : entries) {
    std::string name = GetFSTABDevName(e.device);
    if (name.empty()) continue;
    // This must come before the "vvd" test: a file system on dm-3 counts only once the name has
    // been replaced by that of the drive beneath it.
    if (name.rfind("dm", 0) == 0) name = GetStripecacheBackendDev(sh.run_program, name);
    if (name.rfind("vvd", 0) == 0) depended->push_back(e.mount_point);
  }
  return {};
}

Error Run(Shell& sh, Command& cmd, const std::vector<std::string>& depended) {
  UpdateMountDependencyResult r;
  r.DependedMountPoints = depended;
  const std::string units = mdutil::HostPath(kUnitDir);
  std::error_code ec;
  std::vector<std::string> dirs;
  // Names are gathered before anything is deleted, so the directory does not change under the
  // iterator, and sorting them fixes the order of the removal messages. A units directory that
  // cannot be read yields no names.
  for (fs::directory_iterator it(units, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // ".mount.d" has 8 characters; asking for more than 8 leaves a non-empty unit name once the
    // suffix is cut off.
    if (name.size() > 8 && name.compare(name.size() - 8, 8, ".mount.d") == 0) dirs.push_back(name);
  }
  std::sort(dirs.begin(), dirs.end());
  for (const auto& d : dirs) {
    const fs::path file = fs::path(units) / d / "override.conf";
    std::ifstream in(file, std::ios::binary);
    if (!in) continue;
    std::stringstream ss;
    ss << in.rdbuf();
    // Ownership is decided by the whole text: a file that differs by a single byte is left alone.
    if (ss.str() != kDropIn) continue;  // not ours
    const std::string mount = UnescapeMountUnit(d.substr(0, d.size() - 8));
    if (std::find(depended.begin(), depended.end(), mount) != depended.end()) continue;
    r.RemovedDependencies.push_back(mount);
    fs::remove(file, ec);
    fs::remove(file.parent_path(), ec);  // stays when it holds other files
  }
  for (const auto& m : depended) {
    const fs::path dir = fs::path(units) / (EscapeMountPath(m) + ".mount.d");
    fs::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0755);
    const fs::path file = dir / "override.conf";
    // Drop-ins that already exist are rewritten with the same text, so running the command again
    // gives the same files. The chmod calls set the modes whatever the umask is.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << kDropIn;
    ::chmod(file.c_str(), 0644);
  }
  std::string out;
  // The reload comes after the removals and the writes, so systemd reads the finished set. If it
  // fails, only the reported error changes; the files stay as they are now.
  const int rc = sh.run_program({"systemctl", "daemon-reload"}, &out);
  Error err;
  if (rc < 0) {
    err = Error::Plain("exec: \"systemctl\": executable file not found in $PATH");
  } else if (rc != 0) {
    err = Error::Plain(fmt::format("exit status {}", rc));
  }
  OutputCommandResult(sh.output, cmd.Id(), err, r,
                      [](const Output& o, const CommandId& id, const UpdateMountDependencyResult& v) {
                        // "Added" covers every mount point in the list, including those whose
                        // drop-in was there before this run.
                        for (const auto& m : v.DependedMountPoints) {
                          PrintCommandResult(o, id, Error(), "Added mount point: " + m);
                        }
                        for (const auto& m : v.RemovedDependencies) {
                          PrintCommandResult(o, id, Error(), "Removed mount point: " + m);
                        }
                      });
  return err;
}

}  // namespace

std::unique_ptr<Command> NewUpdateMountDependencyCmd() {
  auto cmd = std::make_unique<Command>("mount_dependency", "Update mount dependency systemd config files",
                                       "Update mount dependency systemd config files");
  // Both lambdas outlive this function, so they share ownership of the list that pre_run fills and
  // run reads.
  auto depended = std::make_shared<std::vector<std::string>>();
  cmd->pre_run = [depended](Shell& sh, Command& c) { return PreRun(sh, c, depended.get()); };
  cmd->run = [depended](Shell& sh, Command& c) { return Run(sh, c, *depended); };
  cmd->complete = [](Shell&, Command&, const std::vector<std::string>&, const std::string&) {
    return common::Completion{{""}, common::CompDirective::kNoSpace};
  };
  return cmd;
}

}  // namespace update

std::unique_ptr<Command> NewUpdateCmd() {
  auto cmd = std::make_unique<Command>("update", "Update system config", "Update system config");
  cmd->aliases = {"u", "up"};
  cmd->example = Examples({{"Update systemd mount point dependency", "vorlactl update mount_dependency"}});
  cmd->persistent_pre_run = CommonCheck;
  cmd->Add(update::NewUpdateMountDependencyCmd());
  return cmd;
}

}  // namespace vorla::ctl
