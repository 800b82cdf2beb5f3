// Stripe-cache pairings: the links, the service's two maps, the configuration entry, and the kick's and
// shutdown's walks over them.
#include "vorlaserver/core/service/cache_pairing.h"

#include "vorlaserver/common/log.h"
#include "vorlaserver/core/config_store.h"
#include "vorlaserver/core/service/vorla_service.h"
#include "vorlaserver/drives/virtual_drive.h"

namespace vorla {

namespace {

// Reads the pairing from served.cache_vd, so callers set or clear that pointer first. With no
// cache drive, the cache ids keep the defaults of VdCacheValues, which records the pairing as
// ended.
void record_pairing(VorlaService& s, const VorlaVirtualDrive& served) {
  if (!s.config) return;
  VdCacheValues v;
  v.dg_id = served.dg_id;
  v.vd_id = served.vd_id;
  if (served.cache_vd) {
    v.cache_dg_id = served.cache_vd->dg_id;
    v.cache_vd_id = served.cache_vd->vd_id;
  }
  v.exported = served.exported;
  s.config->update_vd_cache(v);
}

}  // namespace

void link_stripe_cache(VorlaService& s, const std::shared_ptr<VorlaVirtualDrive>& served,
                       const std::shared_ptr<VorlaVirtualDrive>& cache) {
  served->cache_vd = cache.get();
  cache->cached_vd = served.get();
  // The drives point at each other with raw pointers; the maps hold the shared ownership. Their
  // keys cross: cache_users goes from the cache drive's key to the served drive, vd_caches from
  // the served drive's key to the cache.
  s.cache_users[vd_key(cache->dg_id, cache->vd_id)] = served;
  s.vd_caches[vd_key(served->dg_id, served->vd_id)] = cache;
  record_pairing(s, *served);
}

void unlink_stripe_cache(VorlaService& s, VorlaVirtualDrive& served) {
  VorlaVirtualDrive* cache = served.cache_vd;
  if (!cache) return;
  served.cache_vd = nullptr;
  s.vd_caches.erase(vd_key(served.dg_id, served.vd_id));
  cache->cached_vd = nullptr;
  s.cache_users.erase(vd_key(cache->dg_id, cache->vd_id));
  record_pairing(s, served);
}

void add_started_stripe_caches(VorlaService& s) {
  // cache_users yields only the served drive, so its cache drive is looked up in vd_caches to test
  // its started flag as well.
  for (const auto& [cache_key, served] : s.cache_users) {
    auto cache = s.vd_caches.find(vd_key(served->dg_id, served->vd_id));
    if (cache == s.vd_caches.end() || !served->started || !cache->second->started) continue;
    (void)served->add_stripe_cache(false);
  }
}

void remove_stripe_caches_at_shutdown(VorlaService& s) {
  // Only the targets are removed here. Links, maps and configuration entries are not touched by
  // this walk, so the pairings stay recorded.
  for (const auto& [cache_key, served] : s.cache_users) {
    if (served->remove_stripe_cache(false) < 0)
      logger()->warn("Failed to remove cache of DG{}/VD{}", served->dg_id, served->vd_id);
  }
}

}  // namespace vorla
