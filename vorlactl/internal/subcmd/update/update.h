// update mount_dependency: every file system mounted from one of the system's virtual drives gets a systemd
// drop-in binding its mount unit to the server's service; stale drop-ins of ours are removed. Every fixed
// path is taken below the host root (mdutil::HostPath).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vorlactl/internal/vloutput/output.h"
#include "vorlactl/internal/vlutils/command.h"
#include "vorlactl/internal/vlutils/shell.h"

namespace vorla::ctl::update {

// The drop-in text, exactly 49 bytes.
inline constexpr const char* kDropIn = "[Unit]\nBindsTo=vorla.service\nAfter=vorla.service\n";

struct FstabEntry {
  std::string device, mount_point, type, options;
};

// Parses fstab text: blank and "#" lines skipped; at least four fields; a fifth and sixth field must be
// decimal. Plain errors "Syntax error at line %d: <why>".
Error ParseFstab(const std::string& text, std::vector<FstabEntry>* out);

// The block device name of an fstab device field ("UUID=<id>" is looked up under /dev/disk/by-uuid/): the
// base name of the path after following every link; empty when the path does not exist.
std::string GetFSTABDevName(const std::string& device);

// The device under a stripe-cache device-mapper target ("dm-3" -> "vvd0"), or `name` unchanged.
std::string GetStripecacheBackendDev(const ProgramRunner& run, const std::string& name);

// systemd's path escaping of a mount point into a unit name (without ".mount"): "/mnt/a" -> "mnt-a",
// "/srv/a-b" -> "srv-a\x2db", "/" -> "-"; and back.
std::string EscapeMountPath(const std::string& mount_point);
std::string UnescapeMountUnit(const std::string& unit);

struct UpdateMountDependencyResult {
  std::vector<std::string> DependedMountPoints;
  std::vector<std::string> RemovedDependencies;
};
void to_json(Json& j, const UpdateMountDependencyResult& r);

std::unique_ptr<Command> NewUpdateMountDependencyCmd();

}  // namespace vorla::ctl::update
