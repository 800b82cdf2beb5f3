// Imported Linux md drive groups: the md configuration "/etc/vorla/vorla_md.conf" (a serialized MDConfig)
// and the live state of its arrays from mdadm and sysfs. Every fixed path is taken below the host root,
// the environment variable VORLACTL_HOST_ROOT when set (tests), else "/".
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "vorlactl/internal/vloutput/error.h"
#include "vorlaapi.pb.h"

namespace vorla::ctl::mdutil {

// The live description of one md array.
struct MD {
  std::string Name, Metadata, UUID, Level, State;
  int NrDevices = 0;
  std::map<int, std::string> Devices;              // member slot -> device path
  std::map<std::string, std::string> DeviceState;  // whole-disk device path -> member state text
  uint64_t Capacity = 0;                           // bytes
  double SyncStatus = 0;                           // percent
  uint64_t SyncPos = 0;
};

// `path` below the host root.
std::string HostPath(const std::string& path);

// Plain errors: "failed to get MD info", "failed to get MD size", "failed to get MD id".
Error GetMDInfo(const std::string& md_dev, MD* out);
Error GetMDInfoByUUID(const std::string& uuid, MD* out);
// "/dev/<nvmeXnY>" of the namespace whose subsystem NQN is `nqn`; "subnqn %s not found" otherwise.
Error GetNvmeDevicePath(const std::string& nqn, std::string* out);
// "/dev/" + the md device the by-id link of `uuid` points to; empty when the link cannot be read.
std::string MdDevPathByUUID(const std::string& uuid);

// Never fail: MISSING, OFFLINE, HOTSPARE, FAILED, ONLINE, REBUILD or UNKNOWN.
std::string GetPDState(const vlapi::MDDriveGroup& dg, const std::string& nqn);
// REBUILD, OPTIMAL, DEGRADED or OFFLINE.
std::string GetDGState(const vlapi::MDDriveGroup& dg);

// A missing file gives an empty configuration; other read or decode failures are plain errors.
Error LoadMDConfig(vlapi::MDConfig* out);
// Replaces the file atomically (temporary file, fsync, rename) with bits 0644.
Error SaveMDConfig(const vlapi::MDConfig& cfg);
// Under the exclusive md lock: code 9 "Failed to load MD config", code 5 "DG%d not found", or the save
// error; removes the group and its drives.
Error DeleteDG(uint32_t dg_id);

}  // namespace vorla::ctl::mdutil
