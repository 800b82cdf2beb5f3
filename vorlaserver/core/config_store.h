// The process-wide configuration store: the one persisted `vlapi::VorlaConfig` of the server and the edits
// the rest of the server makes to it. Loading, upgrading and saving (conf/vorla.conf and the on-drive
// copies) are in config_file.cc; the edits and the SED key protection are in config_store.cc.
//
// Concurrency: the store has no lock for reads and edits. Callers serialise every edit and save through the
// service mutex; only the creation of the instance is guarded (load mutex).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "api/api_consts.h"  // kProductNqnPrefix: every virtual drive NQN starts with it
#include "api/stored_config.h"  // kConfigLayout
#include "wire/member_timeout.h"  // a drive entry's time-out

namespace vlapi {
class VorlaConfig;
class DriveGroupConfig;
class VirtualDriveConfig;
class LedConfig;
enum PhysicalDriveType : int;
enum DriveGroupMode : int;
enum DriveGroupInitType : int;
}  // namespace vlapi

namespace vorla {

struct MetaCopyTarget;
// The service's drives by guid, as the save writes their on-drive copies (meta_copy.h).
using MetaCopyTargets = std::map<std::string, MetaCopyTarget>;

inline constexpr int kMaxPdNum = 32;
// Servers up to 1.2.2-65535 wrote configurations that need the running-version upgrade.
inline constexpr uint64_t kLastVersionNeedingResync = 1108101758975ull;

// The live values of one physical drive that the store copies into the drive's entry.
struct PdConfigValues {
  int32_t pd_id = -1;
  int32_t dg_id = -1;
  uint32_t flags = 0;
  uint64_t rebuild_pos = ~0ull;
  uint32_t timeout_ms = 0;
};

// One member of a drive group as the group edits need it.
struct DgMemberValues {
  PdConfigValues pd;
  std::string guid;
  uint64_t nr_sects = 0;    // usable size in 512-byte sectors
  bool rotational = false;  // the drive's rotational query
};

// The capacity in 4 KiB blocks of a group of `mode` on `members`: each member counts with the smallest
// member's size; 0 for an unknown mode or a member count the mode cannot use.
uint64_t dg_capacity_blocks(int mode, const std::vector<DgMemberValues>& members);

// The live values of one drive group (update_dg).
struct DgConfigValues {
  int32_t dg_id = -1;
  uint32_t flags = 0;
  int rebuild_speed = 0;  // vlapi::RebuildSpeed
  uint64_t sync_pos = 0;
  std::vector<DgMemberValues> members;  // member order
};

// Stripe-cache pairing and export flag of one virtual drive (update_vd_cache).
struct VdCacheValues {
  int32_t dg_id = -1;
  int32_t vd_id = -1;
  int32_t cache_dg_id = -1;  // partner; -1 when the drive has none
  int32_t cache_vd_id = -1;
  bool exported = false;
};

// The services the store takes new identifiers, versions and controller presence from. The defaults are
// the system's (ids.h, build_version.h, get_devpath_by_nqn of either driver); tests replace them. Not
// thread-safe: set before the first load.
struct ConfigServices {
  std::function<uint64_t(int kind)> unique_id;             // kind 0 drive, 1 group, 2 virtual drive
  std::function<uint64_t()> random_uuid;                   // [2^61, 2^62]
  std::function<int64_t()> running_version;                // packed, -1 when undeterminable
  std::function<std::string(uint64_t)> version_string;     // "3.4.7-12"
  std::function<std::string()> build_version_text;         // the build setting, e.g. "1.3.0-17"
  // Whether an NVMe controller with this NQN is present under either driver.
  std::function<bool(const std::string& nqn)> controller_present;
};
ConfigServices& config_services();
// Restores the default services.
void reset_config_services();

class VorlaConfig {
 public:
  VorlaConfig();
  ~VorlaConfig();
  VorlaConfig(const VorlaConfig&) = delete;
  VorlaConfig& operator=(const VorlaConfig&) = delete;

  // ---- Loading and saving (config_file.cc) ----

  // The process-wide configuration, loaded from conf/vorla.conf on the first call (created when the file is
  // absent, upgraded from older layouts and server versions). Empty when it cannot be loaded (the file is
  // then left as it is): unreadable, empty, not parseable, of a newer layout, or breaking a rule of a
  // stored configuration (validate_config). The next call tries again. The load writes nothing: what it
  // created or upgraded waits for save_pending().
  static std::shared_ptr<VorlaConfig> load();
  // Saves (file only) what load() created or upgraded and no save has written yet. 0 when nothing is
  // pending, else save()'s result.
  [[nodiscard]] int save_pending();
  // Whether load() found no file and made a new, empty configuration.
  bool created() const { return created_; }
  // Raises config_epoch, then replaces conf/vorla.conf atomically (a crash leaves the old or the new file)
  // and, when drives are given, writes their on-drive copies (failed copies are logged, not returned).
  // 0; -5 when the configuration cannot be serialized; -27 (logged) when it is larger than the drives'
  // configuration region (neither the file nor any drive is written then); the negated write error (the
  // drives are not written then).
  [[nodiscard]] int save(const MetaCopyTargets* drives = nullptr);
  // Upgrades a configuration of layout 0..3 to layout 4. True when it now has layout 4.
  bool upgrade_config();
  // Marks parity groups of configurations written by servers up to 1.2.2-65535 for resynchronisation.
  bool upgrade_running_version();
  // The identity as 36-character text: bytes of uuid_low then uuid_high, least significant first.
  std::string uuid_string() const;
  // The serialized file content (sed_key of every drive empty, deterministic); false on failure.
  bool serialize(std::string& out) const;

  // How a drive's copy of this configuration (same identity) stands against conf/vorla.conf as load()
  // read it, before any upgrade the load saved: older or newer by config_epoch, or of the same epoch and
  // the same or other contents. Without a file read (a configuration not made by load()) the epoch is
  // compared with the one in memory and contents are not compared.
  enum class CopyStanding { kSame, kOlder, kNewer, kDiffers };
  CopyStanding compare_with_file(const vlapi::VorlaConfig& copy) const;
  // config_epoch of the file as load() read it (the one in memory without a file read).
  uint64_t file_epoch() const;

  // ---- Edits (config_store.cc) ----

  // Adds or overwrites drive `pd_id` (-1: the lowest free id, reported back). The id, or -28 when all 32
  // ids are taken (nothing added then).
  [[nodiscard]] int add_pd(const std::string& guid, vlapi::PhysicalDriveType type, uint32_t flags, int32_t& pd_id,
                           uint32_t timeout_ms, uint64_t restricted_nr_sects, uint64_t unique_id);
  // Adds a group at the lowest free id. The entry (owned by the configuration).
  vlapi::DriveGroupConfig* add_dg(vlapi::DriveGroupMode mode, vlapi::DriveGroupInitType init_type,
                                  const std::vector<DgMemberValues>& members);
  // Adds a virtual drive to group `dg_id` at its lowest free id. `make_vd_serial(vd_id, blocks)` is the
  // group's serial rule. The entry (owned by the configuration).
  vlapi::VirtualDriveConfig* add_vd(int32_t dg_id, uint64_t block_offset, uint64_t block_num,
                                    const std::function<std::string(int32_t, uint64_t)>& make_vd_serial);
  // 0 and the drive's guid, or -2 when there is no such drive.
  [[nodiscard]] int get_pd_guid(int32_t pd_id, std::string& guid) const;
  void remove_pd(int32_t pd_id);
  void remove_dg(int32_t dg_id);
  void remove_vd(int32_t dg_id, int32_t vd_id);
  void update_pd(const PdConfigValues& pd);
  void update_dg(const DgConfigValues& dg);
  void update_vd_cache(const VdCacheValues& vd);
  void set_backup_slot(int32_t pd_id, uint32_t domain, uint32_t bus, uint32_t dev, uint32_t fn);
  void set_led_config(const vlapi::LedConfig& conf);

  // Spare lists: group id (-1 global) to the spares' guids. set_ replaces all lists.
  std::map<int32_t, std::set<std::string>> spare_lists() const;
  void set_spare_lists(const std::map<int32_t, std::set<std::string>>& lists);

  // SED keys at rest are protected with the machine key; get_sed_key gives them back in clear (empty when
  // none). set_sed_key returns 0 or a negative error (key not stored then).
  bool has_sed_key(const std::string& guid, uint32_t range) const;
  std::string get_sed_key(const std::string& guid, uint32_t range) const;
  [[nodiscard]] int set_sed_key(const std::string& guid, uint32_t range, const std::string& key);
  void remove_sed_key(const std::string& guid, uint32_t range);
  // Rewrites every key still in the legacy guid-scrambled form in the protected form. The count rewritten.
  [[nodiscard]] int protect_legacy_sed_keys();

  vlapi::VorlaConfig& proto() { return *conf_; }
  const vlapi::VorlaConfig& proto() const { return *conf_; }

 private:
  std::unique_ptr<vlapi::VorlaConfig> conf_;
  // The file as load() read it: its config_epoch and its contents in serialize()'s form.
  bool file_read_ = false;
  uint64_t file_epoch_ = 0;
  std::string file_canonical_;
  bool created_ = false;       // no file was found
  bool save_pending_ = false;  // load() changed what the file holds; no save since
};

// Drops the process-wide reference (shutdown cleaner action); the instance ends with its last holder.
void release_config();

namespace detail {
// Test seam: called after the temporary file is written and synced, before it replaces conf/vorla.conf. A
// non-zero result abandons the save with that result (the old file stays).
void set_config_before_rename_hook(std::function<int()> hook);
// The legacy guid-scrambled form of a key (also its inverse).
std::string sed_scramble_legacy(const std::string& value, const std::string& guid);
// Whether a stored range key is in the protected form.
bool sed_is_protected(const std::string& stored);
}  // namespace detail

}  // namespace vorla
