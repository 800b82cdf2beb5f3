// The service's virtual-drive operations: create (with the new disk's preparation), delete, and the
// stripe-cache pairing of an edit. A group's virtual drives sit one after another from the start of the
// group, so a new drive takes space at the end of the used range and only the last drive can be deleted.
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "platform/clock.h"
#include "platform/win32_error.h"
#include "vorlaapi.pb.h"
#include "vorlaserver/common/log.h"
#include "vorlaserver/core/config_store.h"
#include "vorlaserver/core/enum_text.h"
#include "vorlaserver/core/str_util.h"
#include "vorlaserver/core/service/cache_pairing.h"
#include "vorlaserver/core/service/config_change.h"
#include "vorlaserver/core/service/group_ops.h"
#include "vorlaserver/core/service/vorla_service.h"
#include "vorlaserver/drives/drive_group.h"
#include "vorlaserver/drives/hotplug.h"
#include "vorlaserver/drives/physical_drive.h"
#include "vorlaserver/drives/stripe_cache.h"
#include "vorlaserver/drives/virtual_drive.h"
#include "vorlaserver/os/disk_volume.h"
#include "vorlaserver/os/os_utils.h"

namespace vorla {

namespace {

using R = OpResult;
using VdPtr = std::shared_ptr<VorlaVirtualDrive>;

constexpr size_t kMaxVdsPerGroup = 8;
// How long a new drive's disk may take to appear and answer its preparation before the creation fails.
constexpr std::chrono::seconds kVdDiskPrepLimit{15};
constexpr uint64_t kEventVdCreated = 30002;        // ox.raid.vd.created
constexpr uint64_t kEventVdDeleted = 30003;        // ox.raid.vd.deleted
constexpr uint64_t kEventVdDataDiscarded = 30008;  // ox.raid.vd.unwritten_data_discarded
constexpr uint64_t kMinCacheBytes = 1ull << 30;
constexpr const char* kCreatePrefix = "CreateVD: ";
constexpr const char* kDeletePrefix = "DeleteVD: ";
constexpr const char* kEditPrefix = "EditVD: ";
constexpr const char* kAltEditPrefix = "Edit VD: ";

// An edit's refusal: logged at error level unless `warn`, answered with the message alone.
OpOutcome edit_refused(R result, const std::string& message, const char* prefix = kEditPrefix, bool warn = false) {
  return fail_op(result, message, prefix, warn ? OpLog::kWarn : OpLog::kError);
}

std::string vd_name(int32_t dg_id, int32_t vd_id) { return fmt::format("DG{}/VD{}", dg_id, vd_id); }

std::string state_text(int state) { return dg_state_name(static_cast<vlapi::DriveGroupState>(state)); }
bool state_active(int state) { return dg_state_is_active(static_cast<vlapi::DriveGroupState>(state)); }

// The first virtual drive, groups and drives in id order, whose disk path is `path`. A drive whose disk
// has not arrived ("N/A") or cannot be listed (empty) matches nothing.
VdPtr find_vd_by_disk(VorlaService& s, const std::string& path) REQUIRES(s.service_mutex) {
  if (!disk_path_known(path)) return nullptr;
  for (const auto& [dg_id, g] : s.dg_map)
    for (const auto& [vd_id, vd] : g->vds)
      if (vd->dev_path() == path) return vd;
  return nullptr;
}

bool group_has_hdd(const VorlaVirtualDrive& vd) {
  if (!vd.dg) return false;
  for (const auto& pd : vd.dg->members)
    if (pd && pd->is_rotational()) return true;
  return false;
}

OpOutcome remove_cache(VorlaService& s, const VdPtr& served, bool force) REQUIRES(s.service_mutex) {
  VorlaVirtualDrive& vd = *served;
  if (!vd.cache_vd) return edit_refused(R::kNotFound, "No stripe cache configured");
  float progress = 0;
  int r = 0;
  if (force) {
    r = vd.remove_stripe_cache(false);
  } else {
    // Every call starts the write-back again and reads the progress anew; the pairing ends only on a
    // call made after the write-back completed.
    r = vd.start_cache_flush();
    if (r >= 0) r = vd.remove_stripe_cache(true, &progress);
  }
  if (r == -EAGAIN)
    return edit_refused(R::kFailed, fmt::format("Cached data have not been completely flushed: {:g}%", progress * 100));
  if (r < 0) return edit_refused(R::kFailed, "Failed to remove stripe cache");
  ConfigChange change(s, "EditVD");
  if (auto it = s.vd_caches.find(vd_key(vd.dg_id, vd.vd_id)); it != s.vd_caches.end()) {
    // A pairing whose end cannot be stored is made again, with the cache drive's contents kept.
    change.on_undo([&s, served, cache = it->second] {
      s.service_mutex.assert_held();  // the commit runs the undo steps
      link_stripe_cache(s, served, cache);
      if (served->add_stripe_cache(false) < 0)
        logger()->error("{}{}: stripe cache could not be added again after the failed save", kEditPrefix,
                        vd_name(served->dg_id, served->vd_id));
    });
  }
  unlink_stripe_cache(s, vd);
  return saved_op(change);
}

OpOutcome add_cache(VorlaService& s, const VdPtr& vd, const std::string& value) REQUIRES(s.service_mutex) {
  const std::string shown = quote_input(value);  // the caller's text as messages quote it
  constexpr auto kRefused = R::kRefused;
  const std::string name = vd_name(vd->dg_id, vd->vd_id);
  if (int st = vd->state(); !state_active(st))
    return edit_refused(kRefused, name + " not in active state: " + state_text(st));
  if (vd->cache_vd) return edit_refused(kRefused, name + " has configured stripe-cache already");
  if (vd->exported)
    return edit_refused(kRefused, name + " can not configure stripe-cache that is already exported.");

  VdPtr cache = find_vd_by_disk(s, value);
  if (cache && cache->exported)
    return edit_refused(kRefused, shown + " can not configure stripe-cache that is already exported.", kEditPrefix,
                        true);
  if (cache == vd) return edit_refused(kRefused, "Cannot add self as the stripe cache", kAltEditPrefix);
  if (!cache) return edit_refused(kRefused, "Failed to find the corresponding VD of " + shown, kAltEditPrefix);
  if (const VorlaVirtualDrive* user = cache->cached_vd)
    return edit_refused(kRefused, shown + " has already been set as the strip-cache for DG" +
                                      std::to_string(user->dg_id) + "/VD" + std::to_string(user->vd_id));
  // A drive that (through its own cache drives) already caches this one would make the links a loop.
  if (vd->cache_link_would_cycle(*cache))
    return edit_refused(kRefused, shown + " would form a stripe-cache cycle with " + name);
  if (int st = cache->state(); !state_active(st))
    return edit_refused(kRefused,
                        vd_name(cache->dg_id, cache->vd_id) + " is not in active state: " + state_text(st),
                        kAltEditPrefix);

  uint64_t size = 0;
  if (int r = os_get_disk_size(value, size); r < 0)
    return edit_refused(kRefused, "Failed to open " + shown + ": " + std::strerror(-r));
  if (size < kMinCacheBytes) return edit_refused(kRefused, "sripe cache cannot be smaller than 1 GiB");
  if (group_has_hdd(*cache)) return edit_refused(kRefused, "sripe cache DG cannot have HDD");
  if (value.size() < 8 || value.find("/dev/vvd") == std::string::npos)
    return edit_refused(kRefused, shown + " is not a VORLA virtual drive");

  ConfigChange change(s, "EditVD");
  vd->cache_vd = cache.get();
  if (vd->add_stripe_cache(true) < 0) {
    vd->cache_vd = nullptr;
    return edit_refused(R::kFailed, "Failed to add stripe cache");
  }
  // A pairing that cannot be stored is taken apart again.
  change.on_undo([&s, vd] {
    s.service_mutex.assert_held();  // the commit runs the undo steps
    if (vd->remove_stripe_cache(false) < 0) {
      logger()->error("{}{}: stripe cache could not be removed after the failed save; it ends with the next start",
                      kEditPrefix, vd_name(vd->dg_id, vd->vd_id));
      return;
    }
    unlink_stripe_cache(s, *vd);
  });
  link_stripe_cache(s, vd, cache);
  return saved_op(change);
}

// Takes a served drive's stripe-cache pairing apart before the drive goes: the cache drive is stopped
// when its group is not active, the target removed, the links ended. Answers the cache drive (empty when
// the drive had none) so the pairing can be linked again when the drive stays.
VdPtr unpair_cache(VorlaService& svc, VorlaVirtualDrive& vd) REQUIRES(svc.service_mutex) {
  VorlaVirtualDrive* cache = vd.cache_vd;
  if (!cache) return nullptr;
  VdPtr kept;
  if (auto it = svc.vd_caches.find(vd_key(vd.dg_id, vd.vd_id)); it != svc.vd_caches.end()) kept = it->second;
  if (!dg_state_is_active(static_cast<vlapi::DriveGroupState>(cache->state()))) (void)cache->stop();
  if (vd.stripe_cache_active &&
      dm_stripe_cache_remove(static_cast<uint32_t>(vd.dg_id), static_cast<uint32_t>(vd.vd_id)) == 0)
    vd.stripe_cache_active = false;
  unlink_stripe_cache(svc, vd);
  return kept;
}

// Deletes drive h of g, which passed every check. Empty on success; otherwise the refusal's message, with
// everything as it was (the miniport refused to stop the drive, so its blocks stay taken).
std::string delete_one(VorlaService& svc, VorlaDriveGroup& g, const VdPtr& vd) REQUIRES(svc.service_mutex) {
  const int32_t dg_id = g.dg_id, h = vd->vd_id;
  vlapi::VirtualDriveConfig stored;
  bool had_entry = false;
  if (auto dg = svc.config->proto().dg_map().find(dg_id); dg != svc.config->proto().dg_map().end()) {
    if (auto it = dg->second.virtual_drives_map().find(h); it != dg->second.virtual_drives_map().end()) {
      stored = it->second;
      had_entry = true;
    }
  }
  const VdPtr cache = unpair_cache(svc, *vd);
  svc.config->remove_vd(dg_id, h);
  const std::string path = vd->dev_path();
  (void)os_disk_set_offline(path, true);
  (void)g.stop_vd(h);
  if (g.delete_vd(h) == 0) {
    // Data the host was told is written, kept by the miniport while the group could not take it, goes
    // with the drive: the administrator's deletion is the one way it is given up.
    if (vd->discard_unwritten_data())
      post_event(svc, kEventVdDataDiscarded, {{"dg_id", std::to_string(dg_id)}, {"vd_id", std::to_string(h)}});
    return {};
  }
  // Still presented by the miniport: keep the drive whole rather than hand its blocks to the next one.
  (void)os_disk_set_offline(path, false);
  if (had_entry) (*(*svc.config->proto().mutable_dg_map())[dg_id].mutable_virtual_drives_map())[h] = stored;
  if (cache) link_stripe_cache(svc, vd, cache);
  return "VD" + std::to_string(h) + " could not be stopped in kernel module";
}

// A creation's refusal: logged at error level, answered with the message alone.
OpOutcome create_refused(R result, const std::string& message) {
  return fail_op(result, message, kCreatePrefix, OpLog::kError);
}

void set_prep_flag(bool (&table)[kVdPrepGroups][kVdPrepDrives], int32_t dg, int32_t vd, bool on) {
  if (dg >= 0 && dg < kVdPrepGroups && vd >= 0 && vd < kVdPrepDrives) table[dg][vd] = on;
}

// The blocks a new drive of g takes for the request, into `blocks`: more than 0 and at most the group's
// free space; or the refusal.
OpOutcome new_vd_blocks(const VorlaDriveGroup& g, const VdCreateSpec& spec, uint64_t& blocks) {
  const std::string dg = "DG" + std::to_string(spec.dg_id);
  const std::string no_space = dg + ": No enough size, free = 0";
  if (spec.all_size) {
    blocks = g.free_block_num;
    return blocks == 0 ? create_refused(R::kExhausted, no_space) : OpOutcome{};
  }
  if (spec.size == 0) return create_refused(R::kExhausted, no_space);
  blocks = g.align_vd_size(spec.size);
  // A size whose rounding to whole stripes does not fit in 64 bits would wrap to a small drive.
  if (blocks == 0) return create_refused(R::kInvalid, dg + ": Invalid VD size " + std::to_string(spec.size));
  if (blocks > g.free_block_num)
    return create_refused(R::kExhausted, dg + ": No enough size, free = " + std::to_string(g.free_block_num * 4096) +
                                             ", need = " + std::to_string(spec.size));
  return {};
}

// Waits for the disk of started drive vd to appear and prepares it, both within the limit. Empty when it
// is ready; otherwise why it is not, as the creation's refusal ends "DG<g>/VD<v>".
std::string prepare_disk(VorlaDriveGroup& g, VorlaVirtualDrive& vd) {
  // The disk appears once the miniport presents the drive; the wait needs nothing of the event thread.
  // A disk that does not appear, or does not answer its preparation, within the limit fails the call.
  auto& clock = platform::clock();
  const auto deadline = clock.now() + kVdDiskPrepLimit;
  std::string disk = vd.dev_path();
  while (!disk_path_known(disk) && clock.now() < deadline) {
    os_msleep(100);
    disk = vd.dev_path();
  }
  const std::string limit = " within " + std::to_string(kVdDiskPrepLimit.count()) + " s";
  if (!disk_path_known(disk)) return ": disk did not appear" + limit;
  const int32_t vd_id = vd.vd_id;
  const int r = prepare_new_vd_disk(disk, vd.dg_id, vd_id, deadline, [&g, vd_id] { (void)g.stop_vd(vd_id); });
  if (r == -static_cast<int>(platform::win32::kTimeout)) return ": disk did not answer its preparation" + limit;
  if (r < 0) return ": disk could not be prepared (" + std::to_string(r) + ")";
  return {};
}

}  // namespace

OpOutcome ServiceGroups::create_vd(const VdCreateSpec& spec, VdCreated& created) {
  VorlaService& svc = svc_;
  svc.service_mutex.assert_held();  // svc_'s, which the call requires
  const std::string dg = "DG" + std::to_string(spec.dg_id);
  auto g = find(spec.dg_id);
  if (!g) return create_refused(R::kNotFound, dg + " not found");
  if (g->vds.size() >= kMaxVdsPerGroup)
    return create_refused(R::kExhausted, dg + ": Exceed max VD number " + std::to_string(kMaxVdsPerGroup));
  uint64_t blocks = 0;
  if (OpOutcome refusal = new_vd_blocks(*g, spec, blocks); !refusal.ok()) return refusal;

  ConfigChange change(svc, "CreateVD");
  const vlapi::VirtualDriveConfig vdc = *svc.config->add_vd(
      g->dg_id, g->used_block_num, blocks, [&g](int32_t v, uint64_t b) { return g->make_vd_serial(v, b); });
  VdPtr vd = g->create_vd(vdc);
  if (!vd) {
    svc.config->remove_vd(g->dg_id, vdc.vd_id());
    return {R::kFailed, ""};
  }
  VdDiskPrepFlags& prep = vd_disk_prep_flags();
  set_prep_flag(prep.write_cache, vd->dg_id, vd->vd_id, true);
  // The partition tables a deleted drive left on these blocks go before the call answers, while nobody
  // knows the disk yet; once it answers the host may write the disk, and a later deletion would wipe that.
  set_prep_flag(prep.layout_delete, vd->dg_id, vd->vd_id, !spec.force_clean);
  const int32_t vd_id = vd->vd_id;
  // Takes back a drive that failed before anything was saved, and answers the failure.
  auto fail = [&](const std::string& why) {
    set_prep_flag(prep.write_cache, vd->dg_id, vd_id, false);
    set_prep_flag(prep.layout_delete, vd->dg_id, vd_id, false);
    if (vd->started) (void)g->stop_vd(vd_id);
    (void)g->delete_vd(vd_id);
    svc.config->remove_vd(g->dg_id, vd_id);
    return create_refused(R::kUnavailable, dg + "/VD" + std::to_string(vd_id) + why);
  };
  // The miniport refusing the drive is a failure of the call: nothing would ever present it.
  if (int r = vd->start(); r < 0) return fail(" could not be started in kernel module (" + std::to_string(r) + ")");
  if (vd->started) {
    if (std::string why = prepare_disk(*g, *vd); !why.empty()) return fail(why);
  } else {
    // A drive whose group serves no I/O yet (or zero-initialises) is presented by a later kick, when the
    // host may write it at once: its layout is left as the group's blocks hold it (a zero-initialised
    // group's blocks read zeros by then).
    set_prep_flag(prep.layout_delete, vd->dg_id, vd_id, false);
  }
  // A drive that cannot be stored leaves the miniport again; nothing has used it yet.
  change.on_undo([g, vd, &prep] {
    set_prep_flag(prep.write_cache, vd->dg_id, vd->vd_id, false);
    set_prep_flag(prep.layout_delete, vd->dg_id, vd->vd_id, false);
    (void)g->stop_vd(vd->vd_id);
    if (g->delete_vd(vd->vd_id) != 0)
      logger()->error("{}DG{}/VD{} could not be removed from the kernel module after the failed save",
                      kCreatePrefix, g->dg_id, vd->vd_id);
  });
  if (OpOutcome saved = saved_op(change); !saved.ok()) return saved;
  created.vd_id = vd->vd_id;
  created.uuid = vdc.uuid();
  post_event(svc, kEventVdCreated, {{"dg_id", std::to_string(vd->dg_id)}, {"vd_id", std::to_string(vd->vd_id)}});
  return {};
}

OpOutcome ServiceGroups::edit_vd(int32_t dg_id, int32_t vd_id, const std::string& attr, const std::string& value,
                                 bool force) {
  auto g = find(dg_id);
  if (!g) return edit_refused(R::kNotFound, fmt::format("DG{} not found", dg_id), kEditPrefix, true);
  VdPtr vd = g->find_vd(vd_id);
  if (!vd) return edit_refused(R::kNotFound, vd_name(dg_id, vd_id) + " not found", kEditPrefix, true);
  if (attr != "stripecache")
    return edit_refused(R::kInvalid, "Unknown VD attribute " + quote_input(attr), kAltEditPrefix);
  if (value == "none") return remove_cache(svc_, vd, force);
  return add_cache(svc_, vd, value);
}

OpOutcome ServiceGroups::remove_vds(int64_t dg_id, const std::vector<uint32_t>& vd_ids, bool force,
                                    std::vector<OpRefusal>& refused) {
  VorlaService& svc = svc_;
  svc.service_mutex.assert_held();  // svc_'s, which the call requires
  const std::string dg = "DG" + std::to_string(dg_id);
  auto g = find(dg_id);
  if (!g) return fail_op(R::kNotFound, dg + " not found", kDeletePrefix, OpLog::kWarn);
  for (uint32_t h : vd_ids) {
    const std::string name = "VD" + std::to_string(h);
    VdPtr vd = h <= INT32_MAX ? g->find_vd(static_cast<int32_t>(h)) : nullptr;
    OpRefusal refusal{h, R::kRefused, {}};
    if (!vd) {
      refusal.message = name + " not found in " + dg;
      refusal.result = R::kNotFound;
    } else if (auto user = svc.cache_users.find(vd_key(g->dg_id, vd->vd_id)); user != svc.cache_users.end()) {
      refusal.message = dg + "/" + name + " is a cache VD for DG" + std::to_string(user->second->dg_id) + "/VD" +
                        std::to_string(user->second->vd_id);
    } else if (vd->vd_id != g->last_vd_id) {
      refusal.message = "Need to delete from last VD" + std::to_string(g->last_vd_id);
    } else if (!force && g->check_vd(vd->vd_id) < 0) {
      refusal.message = name + " is busy";
    } else {
      // The miniport's drive goes at once and cannot be brought back: a failed save keeps the deletion in
      // memory, says so and ends the call; the next save stores it.
      ConfigChange change(svc, "DeleteVD");
      refusal.message = delete_one(svc, *g, vd);
      if (refusal.message.empty()) {
        change.irreversible(dg + "/" + name + " was deleted");
        OpOutcome saved = saved_op(change, true);
        post_event(svc, kEventVdDeleted, {{"dg_id", std::to_string(g->dg_id)}, {"vd_id", std::to_string(h)}});
        if (!saved.ok()) return saved;
        continue;
      }
    }
    logger()->warn("{}{}", kDeletePrefix, refusal.message);
    refused.push_back(std::move(refusal));
  }
  return {};
}

}  // namespace vorla
