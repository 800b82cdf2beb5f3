// restore config: the server's configuration file rebuilt from the copies on the disks.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "vorlactl/internal/vloutput/error.h"
#include "vorlactl/internal/vlutils/command.h"
#include "vorlaapi.pb.h"

namespace vorla::ctl::restore {

// One valid copy found on a disk.
struct VorlaConfigInfo {
  std::string Devpath;
  int64_t Timestamp = 0;
  std::string Uuid;
  vlapi::VorlaConfig Config;
};

// Byte offset of the metadata header on a disk of `blocks` blocks of `block_len` bytes (a power of two up to
// 4096): the length rounded down to 4096, less 64 MiB. The caller makes sure the disk is large enough.
uint64_t CalculateMetaHeaderOffset(uint64_t blocks, uint32_t block_len);

// Where a drive used with a restricted size (in 512-byte sectors) keeps its header: at the end of that
// size (multiple of 8 sectors), or before the disk's end when the disk is smaller.
uint64_t RestrictedMetaHeaderOffset(uint64_t blocks, uint32_t block_len, uint64_t restricted_sectors);

// Reads every disk's copy, where the server writes it: 64 MiB before the disk's end, or, on a disk with no
// copy there, at the end of each restricted size named by the copies found and by `restricted`. Each
// unusable disk gets one "Skip <disk>: <reason>" line on `skip`, in disk order. A copy whose recorded
// size exceeds the 2 MiB configuration region is refused unread; a copy the server would refuse to start
// from (LoaderRefusal) is no candidate either.
std::vector<VorlaConfigInfo> ScanDisks(const std::vector<std::string>& disks, std::ostream& info, std::ostream& skip,
                                       const std::set<uint64_t>& restricted = {});

// Why the server's loader would refuse a file of `size` bytes holding `conf` (empty, a newer layout, or a
// configuration that breaks a rule of api/config_rules.h), or empty when it would load it.
std::string LoaderRefusal(const vlapi::VorlaConfig& conf, size_t size);

// The choice of --auto, or why there is none (ok false).
struct AutoChoice {
  bool ok = false;
  size_t index = 0;
  std::string why;
};

// Chooses among the candidates by configuration identity and epoch, never by time alone. The identity is
// that of `current` (the present file, null when missing or unreadable) when it has one, else the one held
// by the most candidates (a tie between any of the most common chooses nothing). Among that identity's
// copies the highest epoch wins, then the later timestamp, then the lower index. Nothing is chosen when
// no copy has the identity, when copies of the highest epoch differ, or when `current` is of it and newer
// than every copy.
AutoChoice AutoSelect(const std::vector<VorlaConfigInfo>& candidates, const vlapi::VorlaConfig* current);

// An answer as a signed ten-bit number with an optional base prefix (0x, 0o, 0b, leading 0). Not a number:
// 0 and !ok; outside -512..511: the nearer limit and !ok.
int64_t ParseSelection(const std::string& word, bool* ok);

// The wire form with map entries in key order (the same bytes the server writes for the same message).
bool Serialize(const vlapi::VorlaConfig& conf, std::string* out);

// <product>/conf/vorla.conf
std::string ConfFile();

// Replaces `path` atomically with `bytes`, readable and writable by its owner only (0600).
Error WriteConfFile(const std::string& path, const std::string& bytes);

// Where the file a restore replaces is kept: <path>.bak (one, the latest replaced).
std::string BackupFile(const std::string& path);

std::unique_ptr<Command> NewRestoreConfigCmd();

}  // namespace vorla::ctl::restore
