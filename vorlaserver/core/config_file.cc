// Loading, upgrading and saving conf/vorla.conf: one VorlaConfig in protocol-buffer wire format, nothing
// else. A file that is empty, damaged or breaks a rule of a stored configuration is refused and left as it
// is; the load itself writes nothing. The save replaces the file atomically (temporary file in the same
// folder, fsync, rename, fsync of the folder), so a crash at any moment leaves the old or the new file,
// never a truncated one.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "vorlaapi.pb.h"
#include "platform/clock.h"
#include "platform/file_write.h"
#include "platform/win32_error.h"
#include "vorlaserver/common/log.h"
#include "vorlaserver/core/config_check.h"
#include "vorlaserver/core/cleaner.h"
#include "vorlaserver/core/config_store.h"
#include "vorlaserver/core/meta_copy.h"
#include "vorlaserver/core/str_util.h"
#include "vorlaserver/os/os_utils.h"
#include "wire/raid_level.h"

namespace vorla {

namespace {

std::mutex g_load_mutex;
std::shared_ptr<VorlaConfig> g_config;  // guarded by g_load_mutex
std::function<int()> g_before_rename_hook;

// Text of the Windows errors a file read or write reports.
std::string win32_error_text(int err) {
  switch (err < 0 ? -err : err) {
    case 2: return "The system cannot find the file specified.";
    case 3: return "The system cannot find the path specified.";
    case 5: return "Access is denied.";
    case 19: return "The media is write protected.";
    case 29: return "The system cannot write to the specified device.";
    case 30: return "The system cannot read from the specified device.";
    case 32: return "The process cannot access the file because it is being used by another process.";
    case 112: return "There is not enough space on the disk.";
    default: return "Windows error " + std::to_string(err < 0 ? -err : err);
  }
}

// The negated Windows error for an errno of a file write.
int win32_from_errno(int e) { return -int(platform::win32_error_from_errno(e)); }

std::string parent_dir(const std::string& path) {
  auto pos = path.find_last_of("/\\");
  return pos == std::string::npos ? std::string(".") : path.substr(0, pos);
}

// Replaces `path` with `data` atomically (platform/file_write.h). The folder is created when missing. 0 or
// the negated Windows error; a refusal of the before-rename hook as the hook gave it.
[[nodiscard]] int replace_file_atomically(const std::string& path, const std::string& data) {
  const std::string dir = parent_dir(path);
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return win32_from_errno(errno);
  int hook_rc = 0;
  platform::AtomicWriteOptions options;
  if (g_before_rename_hook) options.before_rename = [&] { return hook_rc = g_before_rename_hook(); };
  const int rc = platform::write_file_atomically(path, data, options);
  if (rc == 0 || hook_rc != 0) return rc;
  return win32_from_errno(-rc);
}

uint64_t unix_seconds() {
  return uint64_t(std::chrono::duration_cast<std::chrono::seconds>(
                      platform::clock().wall_now().time_since_epoch())
                      .count());
}

}  // namespace

namespace detail {
void set_config_before_rename_hook(std::function<int()> hook) { g_before_rename_hook = std::move(hook); }
}  // namespace detail

void release_config() {
  std::lock_guard<std::mutex> lock(g_load_mutex);
  g_config.reset();
}

namespace {
// The file form of a configuration: sed_key of every drive empty, deterministic encoding.
bool serialize_for_file(const vlapi::VorlaConfig& c, std::string& out) {
  vlapi::VorlaConfig copy = c;
  for (auto& [id, pd] : *copy.mutable_pd_map_v3()) pd.clear_sed_key();
  for (auto& [guid, pd] : *copy.mutable_pd_map()) pd.clear_sed_key();
  out.clear();
  {
    google::protobuf::io::StringOutputStream sos(&out);
    google::protobuf::io::CodedOutputStream cos(&sos);
    // Map order is otherwise undefined; a deterministic encoding keeps equal configurations byte-equal.
    cos.SetSerializationDeterministic(true);
    if (!copy.SerializeToCodedStream(&cos)) return false;
  }
  return true;
}
}  // namespace

bool VorlaConfig::serialize(std::string& out) const { return serialize_for_file(*conf_, out); }

uint64_t VorlaConfig::file_epoch() const { return file_read_ ? file_epoch_ : conf_->config_epoch(); }

VorlaConfig::CopyStanding VorlaConfig::compare_with_file(const vlapi::VorlaConfig& copy) const {
  const uint64_t mine = file_epoch();
  if (copy.config_epoch() < mine) return CopyStanding::kOlder;
  if (copy.config_epoch() > mine) return CopyStanding::kNewer;
  if (!file_read_) return CopyStanding::kSame;
  // Compared in one encoding: a copy written by another program (a restore) may order its bytes otherwise.
  std::string bytes;
  if (!serialize_for_file(copy, bytes)) return CopyStanding::kDiffers;
  return bytes == file_canonical_ ? CopyStanding::kSame : CopyStanding::kDiffers;
}

int VorlaConfig::save(const MetaCopyTargets* drives) {
  save_pending_ = false;
  conf_->set_config_epoch(conf_->config_epoch() + 1);
  std::string bytes;
  if (!serialize(bytes)) {
    logger()->error("Failed to serialize config");
    return -EIO;
  }
  const std::string path = get_config_file_path();
  // What the drives cannot hold is not saved anywhere: the file and every drive keep the previous
  // configuration, and the caller learns that this one was refused.
  if (bytes.size() > kMetaConfigRegionSize) {
    logger()->error("Config of {} bytes exceeds the {} bytes the drives can hold; not saved", bytes.size(),
                    kMetaConfigRegionSize);
    return -EFBIG;
  }
  if (int rc = replace_file_atomically(path, bytes); rc != 0) {
    logger()->error("Failed to write config to file {}", path);
    return rc;
  }
  // Copies that failed are logged there; the file holds this configuration either way.
  if (drives) (void)write_meta_copies(*drives, bytes, conf_->uuid_low(), conf_->uuid_high(), unix_seconds());
  return 0;
}

bool VorlaConfig::upgrade_config() {
  const uint32_t v = conf_->config_ver();
  auto& dgs = *conf_->mutable_dg_map();
  if (v == 0) {
    for (auto& [dg_id, dg] : dgs) {
      // Ids in ascending order; a gap in the ids adds nothing.
      std::map<int32_t, vlapi::VirtualDriveConfig*> vds;
      for (auto& [vd_id, vd] : *dg.mutable_virtual_drives_map()) vds[vd_id] = &vd;
      uint64_t offset = 0;
      for (auto& [vd_id, vd] : vds) {
        vd->set_block_offset(offset);
        offset += vd->block_num();
      }
    }
  }
  if (v < 2) {
    for (auto& [dg_id, dg] : dgs)
      for (auto& [vd_id, vd] : *dg.mutable_virtual_drives_map()) vd.set_cache_dg_vd_id(-1);
    conf_->set_uuid_low(config_services().random_uuid());
    conf_->set_uuid_high(config_services().random_uuid());
  }
  if (v < 3) {
    for (const auto& [pd_id, guid] : conf_->pd_id_map()) {
      auto it = conf_->pd_map().find(guid);
      if (it == conf_->pd_map().end()) {
        // The legacy maps stay in the file, so nothing is lost by leaving this drive out.
        logger()->warn("PD{}: no drive entry for guid {}; not upgraded", pd_id, guid);
        continue;
      }
      if (pd_id < 0 || pd_id >= kMaxPdNum) {
        logger()->warn("PD{}: drive id out of range; not upgraded", pd_id);
        continue;
      }
      vlapi::PhysicalDriveConfig pd = it->second;
      pd.set_pd_id(pd_id);
      pd.set_guid(guid);
      pd.set_flags(pd.flags() | vlapi::PDF_NO_METADATA);
      pd.set_timeout_ms(kUpgradedMemberTimeoutMs);
      pd.set_pd_type(vlapi::PDT_NVME_PCI);
      (*conf_->mutable_pd_map_v3())[pd_id] = pd;
    }
    for (auto& [dg_id, dg] : dgs) {
      bool background = (dg.flags() & vlapi::DGF_INIT) && dg.sync_pos() != 0;
      dg.set_init_type(background ? vlapi::DGIT_BACKGROUND : vlapi::DGIT_DEFAULT);
    }
  }
  if (v < 4) {
    for (auto& [pd_id, pd] : *conf_->mutable_pd_map_v3()) pd.set_uuid(config_services().unique_id(0));
    for (auto& [dg_id, dg] : dgs) dg.set_uuid(config_services().unique_id(1));
    for (auto& [dg_id, dg] : dgs)
      for (auto& [vd_id, vd] : *dg.mutable_virtual_drives_map()) vd.set_uuid(config_services().unique_id(2));
  }
  return true;
}

bool VorlaConfig::upgrade_running_version() {
  if (conf_->vorla_ver() > kLastVersionNeedingResync) return true;
  constexpr uint32_t kSkipGroup = vlapi::DGF_INCONSISTENT | vlapi::DGF_RESCUE | vlapi::DGF_ZERO_INIT;
  constexpr uint32_t kBadMember = vlapi::PDF_ERROR | vlapi::PDF_DISABLED | vlapi::PDF_DEGRADED;
  for (auto& [dg_id, dg] : *conf_->mutable_dg_map()) {
    if (!raid_level(dg.mode()).redundant() || (dg.flags() & kSkipGroup)) continue;
    if (dg.flags() & (vlapi::DGF_INIT | vlapi::DGF_RESYNC)) {
      dg.set_sync_pos(0);
      continue;
    }
    std::map<int32_t, std::string> members(dg.physical_drives_map().begin(), dg.physical_drives_map().end());
    bool all_passed = true;
    for (const auto& [pos, guid] : members) {
      uint32_t flags = 0;
      if (auto it = conf_->pd_map().find(guid); it != conf_->pd_map().end()) {
        flags = it->second.flags();
      } else {
        for (const auto& [id, pd] : conf_->pd_map_v3())
          if (pd.guid() == guid) flags = pd.flags();
      }
      if (flags & kBadMember) {
        all_passed = false;
        break;
      }
      if (!config_services().controller_present(guid)) {
        logger()->warn("Not found guid: {}", guid);
        all_passed = false;
        break;
      }
    }
    if (all_passed) dg.set_flags(dg.flags() | vlapi::DGF_DIRTY);
  }
  return true;
}

int VorlaConfig::save_pending() {
  if (!save_pending_) return 0;
  return save();
}

std::shared_ptr<VorlaConfig> VorlaConfig::load() {
  std::lock_guard<std::mutex> lock(g_load_mutex);
  if (g_config) return g_config;
  const int64_t running = config_services().running_version();
  if (running == -1) return nullptr;
  const std::string path = get_config_file_path();
  std::string content;
  int rc = os_read_file(path, content, false);
  if (rc != 0 && rc != -ENOENT) {
    logger()->error("Failed to open config file {}: {}", path, win32_error_text(rc));
    return nullptr;
  }
  if (rc == 0 && content.empty()) {
    // A file that exists but holds nothing was lost, not never written: starting empty would give the
    // system new identifiers and overwrite the file and, at the first save, every drive's copy.
    logger()->error("Invalid Vorla config file: {} is empty; restore it from the drives' copies with "
                    "'vorlactl restore config' (server stopped), or delete it to start with no configuration",
                    path);
    return nullptr;
  }
  if (rc == -ENOENT) content.clear();
  // Nothing is written here: what the load changes (a new configuration, an upgrade) is saved by
  // save_pending() once the start has checked it against the drives, so a start that is refused leaves
  // the file as it found it.
  auto cfg = std::make_shared<VorlaConfig>();
  auto& c = *cfg->conf_;
  if (content.empty()) {
    c.set_config_ver(kConfigLayout);
    c.set_vorla_ver(uint64_t(running));
    c.set_config_epoch(0);
    c.set_uuid_low(config_services().random_uuid());
    c.set_uuid_high(config_services().random_uuid());
    cfg->created_ = true;
    cfg->save_pending_ = true;
    // The folder is there for what the start opens beside the file (the event database).
    (void)::mkdir(parent_dir(path).c_str(), 0755);
  } else {
    // Parse the whole content as one message; a truncated or foreign file is refused, never rewritten.
    if (!c.ParseFromString(content)) {
      logger()->error("Invalid Vorla config file: {}", path);
      return nullptr;
    }
    if (std::string reason; c.config_ver() <= kConfigLayout && config_contradicts_itself(c, reason)) {
      logger()->error("Invalid Vorla config file: {}: {}", path, reason);
      return nullptr;
    }
    // The file as read, for the activation's comparison with the drives' copies.
    cfg->file_read_ = true;
    cfg->file_epoch_ = c.config_epoch();
    (void)serialize_for_file(c, cfg->file_canonical_);
    if (c.config_ver() < kConfigLayout) {
      // Files of older layouts, written by older servers, are upgraded as they always were.
      logger()->info("Detected config of previous version; upgrade config...");
      const uint32_t stored = c.config_ver();
      if (!cfg->upgrade_config()) {
        logger()->error("Failed to upgrade config from version {} to {}", stored, kConfigLayout);
        return nullptr;
      }
      c.set_config_ver(kConfigLayout);
      cfg->save_pending_ = true;
      logger()->info("VORLA config upgrade done");
    } else if (c.config_ver() > kConfigLayout) {
      logger()->error("Detected config of newer version; abort...");
      return nullptr;
    } else if (std::string reason; validate_config(c, reason) != 0) {
      // What the activation would rebuild differently from what is stored (and then write to every drive)
      // is refused.
      logger()->error("Invalid Vorla config file: {}: {}; restore it from the drives' copies with "
                      "'vorlactl restore config --auto' (server stopped)",
                      path, reason);
      return nullptr;
    } else if (c.uuid_low() == 0 && c.uuid_high() == 0) {
      c.set_uuid_low(config_services().random_uuid());
      c.set_uuid_high(config_services().random_uuid());
    }
    // Keys still in the guid-scrambled form are as good as clear: protect them at the first save.
    if (cfg->protect_legacy_sed_keys() > 0) cfg->save_pending_ = true;
    if (c.vorla_ver() < uint64_t(running)) {
      const auto& vs = config_services().version_string;
      logger()->info("Detected old Vorla version {}; upgrade Vorla version to v{}...", vs(c.vorla_ver()),
                     vs(uint64_t(running)));
      if (!cfg->upgrade_running_version()) {
        logger()->error("Failed to upgrade running version from {} to {}", vs(c.vorla_ver()),
                        config_services().build_version_text());
        return nullptr;
      }
      c.set_vorla_ver(uint64_t(running));
      cfg->save_pending_ = true;
      logger()->info("VORLA running version upgrade done");
    }
  }
  g_config = cfg;
  push_process_release(release_config);
  logger()->info("Config UUID: {}", cfg->uuid_string());
  return g_config;
}

}  // namespace vorla
