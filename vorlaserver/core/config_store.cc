// Edits of the process-wide configuration: drives, groups, virtual drives, spare lists, LED configuration and
// the SED keys, which are kept at rest encrypted (AES-256-GCM) under a machine key file that only root can
// read, so neither conf/vorla.conf nor the on-drive copies carry a key in clear.
#include "vorlaserver/core/config_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "vorlaapi.pb.h"
#include "vorlaserver/common/build_version.h"
#include "vorlaserver/common/log.h"
#include "vorlaserver/core/ids.h"
#include "vorlaserver/os/inventory.h"
#include "vorlaserver/os/os_utils.h"
#include "wire/raid_level.h"

namespace vorla {

namespace {

// ---- Default identifier and version services ----

ConfigServices default_services() {
  // Each service is a replaceable std::function, so the edits below never call the id or version
  // functions directly.
  ConfigServices s;
  s.unique_id = [](int kind) { return make_unique_id(uint32_t(kind)); };
  s.random_uuid = random_config_uuid;
  s.running_version = running_version;
  s.version_string = version_string;
  s.build_version_text = [] { return std::string(build_version()); };
  // Tries the lookup with both values of its flag and counts one success as present; the path
  // found is dropped, since just the result code matters here.
  s.controller_present = [](const std::string& nqn) {
    std::string path;
    return get_devpath_by_nqn(nqn, path, true) == 0 || get_devpath_by_nqn(nqn, path, false) == 0;
  };
  return s;
}

// ---- SED key protection ----

constexpr char kProtectedMark[] = "$vdp1$";
// These lengths fix the stored layout of nonce, ciphertext, tag. GCM ciphertext is as long as its
// input, so a 32-byte key gives 12 + 32 + 16 = 60 bytes, 80 base64 characters, and 86 with the
// six-character mark.
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;
constexpr size_t kKeyLen = 32;

// The key file lies beside the configuration file: "conf/vorla.conf" gives "conf/machine.key", and
// a bare file name gives "./machine.key".
std::string machine_key_path() {
  std::string p = get_config_file_path();
  auto pos = p.find_last_of("/\\");
  return (pos == std::string::npos ? std::string(".") : p.substr(0, pos)) + "/machine.key";
}

// The machine key (32 bytes), created root-only on first use. 0 or a negative errno.
[[nodiscard]] int machine_key(std::string& key) {
  // Held over the whole lookup, so threads of this process neither race on the cache nor create
  // the file twice.
  static std::mutex mu;
  static std::map<std::string, std::string> cache;  // by path: tests move the product folder
  std::lock_guard<std::mutex> lock(mu);
  const std::string path = machine_key_path();
  if (auto it = cache.find(path); it != cache.end()) {
    key = it->second;
    return 0;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Only a missing file leads to creation. An existing key that cannot be opened must not be
  // replaced, because the values encrypted under it could then no longer be decrypted.
  if (fd < 0 && errno == ENOENT) {
    unsigned char fresh[kKeyLen];
    if (RAND_bytes(fresh, sizeof fresh) != 1) return -EIO;
    // O_EXCL lets one creator win. If another process was faster, the call fails with EEXIST, the
    // fresh bytes are dropped and the other process's key is read below.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // Synced before first use, since values encrypted under a key that never reached the disk
      // would be lost. After a short write or failed sync the file is removed, or the next call
      // would find it and report it as damaged.
      bool ok = ::write(fd, fresh, sizeof fresh) == ssize_t(sizeof fresh) && ::fsync(fd) == 0;
      ::close(fd);
      if (!ok) {
        ::unlink(path.c_str());
        logger()->error("Failed to create machine key {}", path);
        return -EIO;
      }
    } else if (errno != EEXIST) {
      // Saved first because logging may change errno.
      int e = errno;
      logger()->error("Failed to create machine key {}: {}", path, std::strerror(e));
      return -e;
    }
    // The creator reads its own file back too, so both paths go through the same length check.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (fd < 0) {
    int e = errno;
    logger()->error("Failed to open machine key {}: {}", path, std::strerror(e));
    return -e;
  }
  // The spare byte exposes a file that is too long: it makes read return 33 instead of 32, which
  // the check below rejects.
  char buf[kKeyLen + 1];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n != ssize_t(kKeyLen)) {
    logger()->error("Machine key {} is damaged", path);
    return -EIO;
  }
  key.assign(buf, kKeyLen);
  // Reached only with a complete key, so after a failure the next call tries the file again.
  cache[path] = key;
  return 0;
}

std::string base64_encode(const std::string& in) {
  // Four characters for every started group of three bytes. EVP_EncodeBlock also writes a
  // terminating NUL, which lands on the string's own terminator.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), int(in.size()));
  out.resize(n < 0 ? 0 : size_t(n));
  return out;
}

bool base64_decode(const std::string& in, std::string& out) {
  if (in.size() % 4 != 0) return false;
  out.assign(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), int(in.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off here. A 28-byte blob
  // is 40 characters ending in "==": 30 bytes are decoded and 2 removed.
  size_t pad = 0;
  if (!in.empty() && in.back() == '=') pad++;
  if (in.size() > 1 && in[in.size() - 2] == '=') pad++;
  out.resize(size_t(n) - pad);
  return true;
}

// The key is bound to its drive and range, so a stored value cannot be moved to another drive.
std::string key_aad(const std::string& guid, uint32_t range) { return guid + "#" + std::to_string(range); }

// Encrypts one key into the marked text form that unprotect_key reverses. `stored` is assigned
// only on success, so callers can keep their old value after an error.
[[nodiscard]] int protect_key(const std::string& guid, uint32_t range, const std::string& clear, std::string& stored) {
  std::string mk;
  if (int rc = machine_key(mk); rc < 0) return rc;
  unsigned char nonce[kNonceLen];
  // GCM must not see the same nonce twice under one key, so each call draws a new one. Protecting
  // the same SED key twice therefore gives different texts.
  if (RAND_bytes(nonce, sizeof nonce) != 1) return -EIO;
  std::string ct(clear.size(), '\0');
  unsigned char tag[kTagLen];
  std::string aad = key_aad(guid, range);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return -ENOMEM;
  int len = 0;
  // The order matters: the cipher comes first, then the nonce length, then key and nonce. The
  // update with a null output feeds the associated data, which has to precede the plaintext, and
  // the tag exists only after the final step. The first failure stops the chain.
  bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(mk.data()),
                               nonce) == 1 &&
            EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                              int(aad.size())) == 1 &&
            EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(ct.data()), &len,
                              reinterpret_cast<const unsigned char*>(clear.data()), int(clear.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(ct.data()) + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagLen, tag) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return -EIO;
  std::string blob(reinterpret_cast<char*>(nonce), kNonceLen);
  blob += ct;
  blob.append(reinterpret_cast<char*>(tag), kTagLen);
  stored = kProtectedMark + base64_encode(blob);
  return 0;
}

// 0 and the key in clear, or a negative error (wrong machine, damaged value).
[[nodiscard]] int unprotect_key(const std::string& guid, uint32_t range, const std::string& stored,
                                std::string& clear) {
  std::string blob;
  // The caller must have checked the mark with sed_is_protected; sizeof counts the terminating
  // NUL, hence the - 1. A blob of exactly 28 bytes passes and stands for an empty key.
  if (!base64_decode(stored.substr(sizeof kProtectedMark - 1), blob) || blob.size() < kNonceLen + kTagLen)
    return -EINVAL;
  std::string mk;
  if (int rc = machine_key(mk); rc < 0) return rc;
  const auto* p = reinterpret_cast<const unsigned char*>(blob.data());
  // What remains between nonce and tag: a 60-byte blob leaves 60 - 12 - 16 = 32 bytes.
  size_t ct_len = blob.size() - kNonceLen - kTagLen;
  std::string out(ct_len, '\0');
  unsigned char tag[kTagLen];
  std::memcpy(tag, p + kNonceLen + ct_len, kTagLen);
  std::string aad = key_aad(guid, range);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return -ENOMEM;
  int len = 0;
  // Mirrors the chain in protect_key, except that the tag is set before the final step, which is
  // where it is verified. Until that succeeds the bytes in `out` are unauthenticated.
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(mk.data()),
                               p) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                              int(aad.size())) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, p + kNonceLen,
                              int(ct_len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagLen, tag) == 1 &&
            EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  // Another machine key, guid or range and an altered value all end here; GCM does not tell them
  // apart.
  if (!ok) return -EACCES;
  clear = std::move(out);
  return 0;
}

}  // namespace

// Returns the one shared instance by reference, so replacing a member through it changes what
// later edits use.
ConfigServices& config_services() {
  static ConfigServices services = default_services();
  return services;
}

void reset_config_services() { config_services() = default_services(); }

namespace detail {

// XORs each byte with the guid read backwards and repeated: with guid "abc" the bytes meet 'c',
// 'b', 'a', 'c' and so on. A second application restores the input. An empty guid leaves the value
// as it is and avoids a modulo by zero.
std::string sed_scramble_legacy(const std::string& value, const std::string& guid) {
  std::string out = value;
  const size_t l = guid.size();
  if (l == 0) return out;
  for (size_t i = 0; i < out.size(); i++) out[i] = char(out[i] ^ guid[l - 1 - (i % l)]);
  return out;
}

// Searching backwards from position 0 can match only at the start, so a mark further inside the
// value does not count.
bool sed_is_protected(const std::string& stored) { return stored.rfind(kProtectedMark, 0) == 0; }

}  // namespace detail

// Constructor and destructor are defined here because conf_ points to a type the header only
// forward-declares; unique_ptr needs it complete to delete it.
VorlaConfig::VorlaConfig() : conf_(std::make_unique<vlapi::VorlaConfig>()) {}
VorlaConfig::~VorlaConfig() = default;

// `pd_id` is both input and output: -1 is replaced by the chosen id, or by -ENOSPC when ids 0 to
// 31 are all in use. Other values are used without a range check.
int VorlaConfig::add_pd(const std::string& guid, vlapi::PhysicalDriveType type, uint32_t flags,
                        int32_t& pd_id, uint32_t timeout_ms, uint64_t restricted_nr_sects,
                        uint64_t unique_id) {
  auto& pds = *conf_->mutable_pd_map_v3();
  if (pd_id == -1) {
    int32_t id = 0;
    while (id < kMaxPdNum && pds.count(id)) id++;
    if (id == kMaxPdNum) {
      pd_id = -ENOSPC;
      return -ENOSPC;
    }
    pd_id = id;
  }
  // An existing entry is reused, so fields not set below, such as the backup slot, keep their
  // earlier values.
  vlapi::PhysicalDriveConfig& pd = pds[pd_id];
  // A caller's non-zero id is kept; zero asks for a new one.
  pd.set_uuid(unique_id ? unique_id : config_services().unique_id(0));
  pd.set_pd_id(pd_id);
  pd.set_dg_id(-1);
  pd.set_guid(guid);
  pd.set_flags(flags);
  pd.set_rebuild_pos(~0ull);
  pd.set_pd_type(type);
  pd.set_timeout_ms(timeout_ms);
  pd.set_restricted_nr_sects(restricted_nr_sects);
  // The copy in the drive entry is in clear, as get_sed_key returns it; it is empty if the stored
  // key cannot be decrypted.
  if (has_sed_key(guid, 0)) pd.set_sed_key(get_sed_key(guid, 0));
  return pd_id;
}

uint64_t dg_capacity_blocks(int mode, const std::vector<DgMemberValues>& members) {
  // The smallest member counts, converted from 512-byte sectors to whole 4 KiB blocks. Members of
  // 1007 and 2000 sectors give 1007 / 8 = 125 blocks, the last 7 sectors being dropped. An empty
  // list passes a size of 0.
  const uint64_t n = members.size();
  uint64_t min_sects = 0;
  for (size_t i = 0; i < members.size(); i++)
    min_sects = i == 0 ? members[i].nr_sects : std::min(min_sects, members[i].nr_sects);
  return raid_level(mode).capacity(static_cast<int>(n), min_sects / 8);
}

vlapi::DriveGroupConfig* VorlaConfig::add_dg(vlapi::DriveGroupMode mode, vlapi::DriveGroupInitType init_type,
                                             const std::vector<DgMemberValues>& members) {
  auto& dgs = *conf_->mutable_dg_map();
  int32_t id = 0;
  while (dgs.count(id)) id++;
  bool rotational = false;
  // One rotational member is enough to give the whole group the low rebuild speed.
  for (const auto& m : members) rotational = rotational || m.rotational;
  const uint64_t blocks = dg_capacity_blocks(mode, members);
  vlapi::DriveGroupConfig& dg = dgs[id];
  dg.set_uuid(config_services().unique_id(1));
  dg.set_dg_id(id);
  dg.set_mode(mode);
  dg.set_block_num(blocks);
  dg.set_rebuild_speed(rotational ? vlapi::RBS_LOW : vlapi::RBS_HIGH);
  dg.set_init_type(init_type);
  // A group without redundancy, or one forced clean, has nothing to synchronise: its position is
  // set to the maximum at once. Other groups get DGF_INIT and start at 0.
  if (!raid_level(mode).redundant() || init_type == vlapi::DGIT_FORCE_CLEAN) {
    dg.set_flags(vlapi::DGF_SKIP_HEAD_STRIPE);
    dg.set_sync_pos(~0ull);
  } else {
    dg.set_flags(vlapi::DGF_SKIP_HEAD_STRIPE | vlapi::DGF_INIT);
    dg.set_sync_pos(0);
  }
  // The map key is the member's position in the list, so the order of `members` becomes the stored
  // member order.
  for (size_t i = 0; i < members.size(); i++) (*dg.mutable_physical_drives_map())[int32_t(i)] = members[i].guid;
  // The new group id is not filled in here: each drive entry takes dg_id from the caller's m.pd,
  // and members without a drive entry are skipped.
  for (const auto& m : members) update_pd(m.pd);
  return &dg;
}

vlapi::VirtualDriveConfig* VorlaConfig::add_vd(
    int32_t dg_id, uint64_t block_offset, uint64_t block_num,
    const std::function<std::string(int32_t, uint64_t)>& make_vd_serial) {
  // The group should exist already, because operator[] inserts an entry for an unknown id.
  vlapi::DriveGroupConfig& dg = (*conf_->mutable_dg_map())[dg_id];
  auto& vds = *dg.mutable_virtual_drives_map();
  int32_t vd_id = 0;
  while (vds.count(vd_id)) vd_id++;
  // Built before the entry is added, as the serial rule needs the chosen id. Without a rule the
  // serial is empty.
  const std::string serial = make_vd_serial ? make_vd_serial(vd_id, block_num) : std::string();
  vlapi::VirtualDriveConfig& vd = vds[vd_id];
  vd.set_uuid(config_services().unique_id(2));
  vd.set_dg_id(dg_id);
  vd.set_vd_id(vd_id);
  vd.set_block_offset(block_offset);
  vd.set_block_num(block_num);
  // The NQN is the product prefix followed by the same model and serial strings that are stored
  // below, so the three must change together.
  vd.set_nqn(std::string(kProductNqnPrefix) + "SER0001" + serial);
  vd.set_model("SER0001");
  vd.set_serial(serial);
  vd.set_fw_rev("0.01");
  vd.set_cache_dg_vd_id(-1);
  return &vd;
}

int VorlaConfig::get_pd_guid(int32_t pd_id, std::string& guid) const {
  auto it = conf_->pd_map_v3().find(pd_id);
  // `guid` is left untouched when the drive is unknown.
  if (it == conf_->pd_map_v3().end()) return -ENOENT;
  guid = it->second.guid();
  return 0;
}

void VorlaConfig::remove_pd(int32_t pd_id) { conf_->mutable_pd_map_v3()->erase(pd_id); }

// The group's virtual drives are stored inside its entry and go with it; drive entries keep their
// dg_id until they are updated.
void VorlaConfig::remove_dg(int32_t dg_id) { conf_->mutable_dg_map()->erase(dg_id); }

void VorlaConfig::remove_vd(int32_t dg_id, int32_t vd_id) {
  // Uses find because operator[] would create the group just to remove a drive from it.
  auto it = conf_->mutable_dg_map()->find(dg_id);
  if (it != conf_->mutable_dg_map()->end()) it->second.mutable_virtual_drives_map()->erase(vd_id);
}

// Copies only the changing values; guid, uuid and type stay as add_pd set them. An unknown drive
// is ignored rather than added.
void VorlaConfig::update_pd(const PdConfigValues& v) {
  auto it = conf_->mutable_pd_map_v3()->find(v.pd_id);
  if (it == conf_->mutable_pd_map_v3()->end()) return;
  it->second.set_dg_id(v.dg_id);
  it->second.set_flags(v.flags);
  it->second.set_rebuild_pos(v.rebuild_pos);
  it->second.set_timeout_ms(v.timeout_ms);
}

void VorlaConfig::update_dg(const DgConfigValues& v) {
  // Unlike update_pd, this adds the group entry if it is missing.
  vlapi::DriveGroupConfig& dg = (*conf_->mutable_dg_map())[v.dg_id];
  dg.set_dg_id(v.dg_id);
  dg.set_flags(v.flags);
  dg.set_rebuild_speed(vlapi::RebuildSpeed(v.rebuild_speed));
  dg.set_sync_pos(v.sync_pos);
  for (size_t i = 0; i < v.members.size(); i++)
    (*dg.mutable_physical_drives_map())[int32_t(i)] = v.members[i].guid;
  for (const auto& m : v.members) update_pd(m.pd);
}

void VorlaConfig::update_vd_cache(const VdCacheValues& v) {
  auto dg = conf_->mutable_dg_map()->find(v.dg_id);
  if (dg == conf_->mutable_dg_map()->end()) return;
  auto vd = dg->second.mutable_virtual_drives_map()->find(v.vd_id);
  if (vd == dg->second.mutable_virtual_drives_map()->end()) return;
  const bool paired = v.cache_dg_id >= 0 && v.cache_vd_id >= 0;
  // The partner's group id goes in the upper 16 bits and its drive id in the lower 16: group 2,
  // drive 5 gives 131077. Drive ids must stay below 65536 to keep the halves apart. If either id
  // is negative, -1 is stored for no partner.
  vd->second.set_cache_dg_vd_id(paired ? int32_t(uint32_t(v.cache_dg_id) << 16 | uint32_t(v.cache_vd_id)) : -1);
  vd->second.set_exported(v.exported);
}

void VorlaConfig::set_backup_slot(int32_t pd_id, uint32_t domain, uint32_t bus, uint32_t dev, uint32_t fn) {
  auto it = conf_->mutable_pd_map_v3()->find(pd_id);
  if (it == conf_->mutable_pd_map_v3()->end()) return;
  it->second.set_backup_slot_domain(domain);
  // One byte each for device and function below the bus: bus 3, device 2, function 1 gives
  // 0x030201. The domain has its own field.
  it->second.set_backup_slot_bdf(bus << 16 | dev << 8 | fn);
}

void VorlaConfig::set_led_config(const vlapi::LedConfig& conf) { *conf_->mutable_led_conf() = conf; }

std::map<int32_t, std::set<std::string>> VorlaConfig::spare_lists() const {
  std::map<int32_t, std::set<std::string>> out;
  for (const auto& [dg, pds] : conf_->hotspares()) {
    // Creates the entry even for an empty list; the set sorts the guids and drops duplicates.
    auto& s = out[dg];
    s.insert(pds.pd_guids().begin(), pds.pd_guids().end());
  }
  return out;
}

void VorlaConfig::set_spare_lists(const std::map<int32_t, std::set<std::string>>& lists) {
  // Cleared first, so a group absent from `lists` loses its spares.
  conf_->mutable_hotspares()->clear();
  for (const auto& [dg, guids] : lists) {
    auto& entry = (*conf_->mutable_hotspares())[dg];
    for (const auto& g : guids) entry.add_pd_guids(g);
  }
}

bool VorlaConfig::has_sed_key(const std::string& guid, uint32_t range) const {
  auto it = conf_->sed_conf().key_map().find(guid);
  return it != conf_->sed_conf().key_map().end() && it->second.range_key().count(range) > 0;
}

// An empty result can mean no key or one that failed to decrypt; has_sed_key tells whether a value
// is stored.
std::string VorlaConfig::get_sed_key(const std::string& guid, uint32_t range) const {
  auto it = conf_->sed_conf().key_map().find(guid);
  if (it == conf_->sed_conf().key_map().end()) return {};
  auto k = it->second.range_key().find(range);
  if (k == it->second.range_key().end()) return {};
  // A value without the mark is taken as the legacy form, so old configurations stay readable
  // before protect_legacy_sed_keys has run.
  if (!detail::sed_is_protected(k->second)) return detail::sed_scramble_legacy(k->second, guid);
  std::string clear;
  if (int rc = unprotect_key(guid, range, k->second, clear); rc < 0) {
    logger()->error("Failed to unprotect SED key of {} range {}: {}", guid, range, rc);
    return {};
  }
  return clear;
}

// Encrypts before touching the configuration, so a failure leaves any earlier key in place.
int VorlaConfig::set_sed_key(const std::string& guid, uint32_t range, const std::string& key) {
  std::string stored;
  if (int rc = protect_key(guid, range, key, stored); rc < 0) {
    logger()->error("Failed to protect SED key of {} range {}: {}", guid, range, rc);
    return rc;
  }
  (*(*conf_->mutable_sed_conf()->mutable_key_map())[guid].mutable_range_key())[range] = stored;
  return 0;
}

void VorlaConfig::remove_sed_key(const std::string& guid, uint32_t range) {
  auto& keys = *conf_->mutable_sed_conf()->mutable_key_map();
  auto it = keys.find(guid);
  if (it == keys.end()) return;
  it->second.mutable_range_key()->erase(range);
  // Drops the drive's entry with its last range, so no empty key lists remain.
  if (it->second.range_key().empty()) keys.erase(it);
}

int VorlaConfig::protect_legacy_sed_keys() {
  int count = 0;
  for (auto& [guid, keys] : *conf_->mutable_sed_conf()->mutable_key_map()) {
    for (auto& [range, stored] : *keys.mutable_range_key()) {
      // Skipping protected values makes a repeated call harmless and prevents encrypting a key
      // twice.
      if (detail::sed_is_protected(stored)) continue;
      std::string protected_form;
      // The scrambling is undone first, so the protected form holds the clear key. A failure
      // affects this key alone; it stays readable through get_sed_key and a later call can try
      // again.
      if (protect_key(guid, range, detail::sed_scramble_legacy(stored, guid), protected_form) < 0) {
        logger()->warn("SED key of {} range {} stays in its legacy form", guid, range);
        continue;
      }
      // Replaces the value in place through the reference; no map entry is added or removed, so
      // the iteration stays valid.
      stored = protected_form;
      count++;
    }
  }
  return count;
}

std::string VorlaConfig::uuid_string() const {
  return config_uuid_string(conf_->uuid_low(), conf_->uuid_high());
}

}  // namespace vorla
