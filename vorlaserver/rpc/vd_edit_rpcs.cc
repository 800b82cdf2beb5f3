// VirtualDriveEdit: its one attribute, "stripecache", pairs a virtual drive with another virtual drive that
// serves as its stripe cache (value: the cache drive's disk path) or ends the pairing (value "none").
// The pairing is checked here, kept by cache_pairing.h and saved; the device-mapper target belongs to the
// served drive (VorlaVirtualDrive::add_stripe_cache and the others).
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "vorlaapi.pb.h"
#include "vorlaserver/common/log.h"
#include "vorlaserver/core/enum_text.h"
#include "vorlaserver/core/str_util.h"
#include "vorlaserver/core/service/vorla_service.h"
#include "vorlaserver/core/service/cache_pairing.h"
#include "vorlaserver/drives/drive_group.h"
#include "vorlaserver/drives/physical_drive.h"
#include "vorlaserver/drives/stripe_cache.h"
#include "vorlaserver/drives/virtual_drive.h"
#include "vorlaserver/os/disk_volume.h"
#include "vorlaserver/rpc/api_service.h"
#include "vorlaserver/core/service/config_change.h"
#include "vorlaserver/rpc/rpc_util.h"

namespace vorla {

namespace {

constexpr uint64_t kMinCacheBytes = 1ull << 30;
constexpr const char* kPrefix = "EditVD: ";
constexpr const char* kAltPrefix = "Edit VD: ";

// Logs the refusal (error level unless warn) and returns it with the message alone.
grpc::Status refuse(grpc::StatusCode code, const std::string& message, const char* prefix = kPrefix,
                    bool warn = false) {
  if (warn)
    logger()->warn("{}{}", prefix, message);
  else
    logger()->error("{}{}", prefix, message);
  return {code, message};
}

std::string vd_name(int32_t dg_id, int32_t vd_id) { return fmt::format("DG{}/VD{}", dg_id, vd_id); }

std::string state_text(int state) { return dg_state_name(static_cast<vlapi::DriveGroupState>(state)); }
bool state_active(int state) { return dg_state_is_active(static_cast<vlapi::DriveGroupState>(state)); }

// The first virtual drive, groups and drives in id order, whose disk path is `path`. A drive whose disk
// has not arrived ("N/A") or cannot be listed (empty) matches nothing.
std::shared_ptr<VorlaVirtualDrive> find_vd_by_disk(VorlaService& s, const std::string& path) {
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

grpc::Status remove_cache(VorlaService& s, const std::shared_ptr<VorlaVirtualDrive>& served, bool force) {
  VorlaVirtualDrive& vd = *served;
  if (!vd.cache_vd) return refuse(grpc::StatusCode::NOT_FOUND, "No stripe cache configured");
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
    return refuse(grpc::StatusCode::INTERNAL,
                  fmt::format("Cached data have not been completely flushed: {:g}%", progress * 100));
  if (r < 0) return refuse(grpc::StatusCode::INTERNAL, "Failed to remove stripe cache");
  ConfigChange change(s, "EditVD");
  if (auto it = s.vd_caches.find(vd_key(vd.dg_id, vd.vd_id)); it != s.vd_caches.end()) {
    // A pairing whose end cannot be stored is made again, with the cache drive's contents kept.
    change.on_undo([&s, served, cache = it->second] {
      link_stripe_cache(s, served, cache);
      if (served->add_stripe_cache(false) < 0)
        logger()->error("{}{}: stripe cache could not be added again after the failed save", kPrefix,
                        vd_name(served->dg_id, served->vd_id));
    });
  }
  unlink_stripe_cache(s, vd);
  return change.commit();
}

grpc::Status add_cache(VorlaService& s, const std::shared_ptr<VorlaVirtualDrive>& vd, const std::string& value) {
  const std::string shown = quote_input(value);  // the caller's text as messages quote it
  constexpr auto kRefused = grpc::StatusCode::FAILED_PRECONDITION;
  const std::string name = vd_name(vd->dg_id, vd->vd_id);
  if (int st = vd->state(); !state_active(st))
    return refuse(kRefused, name + " not in active state: " + state_text(st));
  if (vd->cache_vd) return refuse(kRefused, name + " has configured stripe-cache already");
  if (vd->exported) return refuse(kRefused, name + " can not configure stripe-cache that is already exported.");

  std::shared_ptr<VorlaVirtualDrive> cache = find_vd_by_disk(s, value);
  if (cache && cache->exported)
    return refuse(kRefused, shown + " can not configure stripe-cache that is already exported.", kPrefix, true);
  if (cache == vd) return refuse(kRefused, "Cannot add self as the stripe cache", kAltPrefix);
  if (!cache) return refuse(kRefused, "Failed to find the corresponding VD of " + shown, kAltPrefix);
  if (const VorlaVirtualDrive* user = cache->cached_vd)
    return refuse(kRefused, shown + " has already been set as the strip-cache for DG" + std::to_string(user->dg_id) +
                                "/VD" + std::to_string(user->vd_id));
  // A drive that (through its own cache drives) already caches this one would make the links a loop.
  if (vd->cache_link_would_cycle(*cache))
    return refuse(kRefused, shown + " would form a stripe-cache cycle with " + name);
  if (int st = cache->state(); !state_active(st))
    return refuse(kRefused, vd_name(cache->dg_id, cache->vd_id) + " is not in active state: " + state_text(st),
                  kAltPrefix);

  uint64_t size = 0;
  if (int r = os_get_disk_size(value, size); r < 0)
    return refuse(kRefused, "Failed to open " + shown + ": " + std::strerror(-r));
  if (size < kMinCacheBytes) return refuse(kRefused, "sripe cache cannot be smaller than 1 GiB");
  if (group_has_hdd(*cache)) return refuse(kRefused, "sripe cache DG cannot have HDD");
  if (value.size() < 8 || value.find("/dev/vvd") == std::string::npos)
    return refuse(kRefused, shown + " is not a VORLA virtual drive");

  ConfigChange change(s, "EditVD");
  vd->cache_vd = cache.get();
  if (vd->add_stripe_cache(true) < 0) {
    vd->cache_vd = nullptr;
    return refuse(grpc::StatusCode::INTERNAL, "Failed to add stripe cache");
  }
  // A pairing that cannot be stored is taken apart again.
  change.on_undo([&s, vd] {
    if (vd->remove_stripe_cache(false) < 0) {
      logger()->error("{}{}: stripe cache could not be removed after the failed save; it ends with the next start",
                      kPrefix, vd_name(vd->dg_id, vd->vd_id));
      return;
    }
    unlink_stripe_cache(s, *vd);
  });
  link_stripe_cache(s, vd, cache);
  return change.commit();
}

}  // namespace

grpc::Status VorlaApiService::VirtualDriveEdit(grpc::ServerContext*, const vlapi::VirtualDriveEditRequest* req,
                                               vlapi::VirtualDriveEditReply*) {
  std::lock_guard<std::mutex> lock(svc_->service_mutex);
  if (grpc::Status gate = service_gate(*svc_); !gate.ok()) return gate;
  if (grpc::Status text = refuse_control_chars(req->attr(), "Attribute", kPrefix); !text.ok()) return text;
  if (grpc::Status text = refuse_control_chars(req->value(), "Value", kPrefix); !text.ok()) return text;
  auto dg = svc_->dg_map.find(req->dg_id());
  if (dg == svc_->dg_map.end())
    return refuse(grpc::StatusCode::NOT_FOUND, fmt::format("DG{} not found", req->dg_id()), kPrefix, true);
  std::shared_ptr<VorlaVirtualDrive> vd = dg->second->find_vd(req->vd_id());
  if (!vd) return refuse(grpc::StatusCode::NOT_FOUND, vd_name(req->dg_id(), req->vd_id()) + " not found", kPrefix, true);
  if (req->attr() != "stripecache")
    return refuse(grpc::StatusCode::INVALID_ARGUMENT, "Unknown VD attribute " + quote_input(req->attr()), kAltPrefix);
  if (req->value() == "none") return remove_cache(*svc_, vd, req->force());
  return add_cache(*svc_, vd, req->value());
}

}  // namespace vorla
