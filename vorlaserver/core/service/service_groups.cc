// The service's calls into the drive groups and virtual drives: restoring them at activation, publishing
// them around each kick, bringing the miniport's virtual drives in line with their groups' states, and
// taking them down at deactivation. Each REQUIRES what its calling step holds (service_mutex, or a kicker
// holding it on the gpu thread's behalf).
#include <memory>
#include <set>

#include "vorlaapi.pb.h"
#include "vorlaserver/common/log.h"
#include "vorlaserver/core/config_store.h"
#include "vorlaserver/core/enum_text.h"
#include "vorlaserver/core/service/service_drives.h"
#include "vorlaserver/core/service/vorla_service.h"
#include "vorlaserver/core/service/cache_pairing.h"
#include "vorlaserver/drives/drive_group.h"
#include "vorlaserver/drives/physical_drive.h"
#include "vorlaserver/drives/virtual_drive.h"
#include "vorlaserver/gpu/dma_space.h"
#include "vorlaserver/os/disk_volume.h"

namespace vorla::detail {

namespace {

bool group_active(const VorlaDriveGroup& g) {
  return dg_state_is_active(static_cast<vlapi::DriveGroupState>(g.state));
}

void record_group(VorlaService& s, const VorlaDriveGroup& g) {
  if (s.config) s.config->update_dg(dg_config_values(g));
}

}  // namespace

int restore_groups(VorlaService& s) {
  if (!s.config) return 0;
  for (const auto& [id, c] : s.config->proto().dg_map()) {
    std::shared_ptr<VorlaDriveGroup> g;
    int rc = restore_drive_group(c, s.pd_map, s.ipc, s.handle, g);
    if (rc != 0) return rc;
    for (const auto& pd : g->members) {
      if (pd->state == vlapi::PDS_ONLINE || pd->state == vlapi::PDS_REBUILD) s.pending_prep_pds.push_back(pd);
    }
    for (const auto& [vd_id, vd] : g->vds) {
      auto stored = c.virtual_drives_map().find(vd_id);
      if (stored != c.virtual_drives_map().end() && stored->second.cache_dg_vd_id() >= 0)
        s.cache_users[stored->second.cache_dg_vd_id()] = vd;
    }
    record_group(s, *g);
    s.dg_map[g->dg_id] = g;
  }
  return 0;
}

void restore_cache_pairs(VorlaService& s) {
  for (const auto& [cache_key, user] : s.cache_users) {
    auto dg = s.dg_map.find(cache_key / 65536);
    std::shared_ptr<VorlaVirtualDrive> cache = dg == s.dg_map.end() ? nullptr : dg->second->find_vd(cache_key % 65536);
    if (!cache) continue;
    // A stored pairing that would loop the cache links (a drive its own cache, A and B each other's) is
    // left out rather than followed.
    if (user->cache_link_would_cycle(*cache)) {
      logger()->warn("DG{}: stripe cache of VD{} would form a cycle; pairing ignored", user->dg_id, user->vd_id);
      continue;
    }
    user->cache_vd = cache.get();
    cache->cached_vd = user.get();
    s.vd_caches[vd_key(user->dg_id, user->vd_id)] = cache;
  }
}

void publish_groups(VorlaService& s) {
  for (const auto& [id, g] : s.dg_map) {
    g->publish();
    record_group(s, *g);
  }
}

int reset_new_groups(VorlaService& s, const std::vector<int32_t>& dg_ids, std::set<int>& changed) {
  int result = 0;
  for (int32_t id : dg_ids) {
    auto it = s.dg_map.find(id);
    if (it == s.dg_map.end()) continue;
    // The miniport and the kernels start the group's rings from position 0 together, or not at all: a
    // group whose reset the miniport refused (it still serves virtual drives on those rings) keeps its
    // rings, doorbells and the kernels' queue positions as they are.
    if (int r = it->second->reset(); r < 0) {
      logger()->error("DG{}: queue pairs kept as they are: the miniport refused the reset", id);
      if (result == 0) result = r;
      continue;
    }
    if (s.dma) {
      if (int r = init_dg_queue_pairs(id, *s.dma, changed); r < 0 && result == 0) result = r;
    }
  }
  return result;
}

void flush_groups_vwc(VorlaService& s) {
  for (const auto& [id, g] : s.dg_map) (void)g->flush_vwc();
}

void align_virtual_drives(VorlaService& s) {
  for (const auto& [id, g] : s.dg_map) {
    const bool active = group_active(*g);
    for (const auto& [vd_id, vd] : g->vds) {
      if (active)
        (void)(vd->started ? vd->resume() : vd->start());
      else if (vd->started)
        (void)vd->stop();
    }
  }
  add_started_stripe_caches(s);
}

bool any_vd_busy(VorlaService& s) {
  for (const auto& [id, g] : s.dg_map) {
    for (const auto& [vd_id, vd] : g->vds) {
      if (g->check_vd(vd_id) < 0) {
        logger()->warn("DG{}/VD{} busy; Abort shutdown!", id, vd_id);
        return true;
      }
    }
  }
  return false;
}

void offline_virtual_drives(VorlaService& s) {
  for (const auto& [id, g] : s.dg_map) {
    for (const auto& [vd_id, vd] : g->vds) (void)os_disk_set_offline(vd->dev_path(), true);
  }
}

std::set<int32_t> stop_virtual_drives(VorlaService& s) {
  std::set<int32_t> unclean;
  for (const auto& [id, g] : s.dg_map) {
    for (const auto& [vd_id, vd] : g->vds) {
      if (vd->started && g->stop_vd(vd_id) != 0) unclean.insert(id);
    }
  }
  return unclean;
}

void stop_groups_in_miniport(VorlaService& s) {
  for (const auto& [id, g] : s.dg_map) {
    for (const auto& [vd_id, vd] : g->vds) {
      if (vd->started) (void)g->stop_vd(vd_id);
    }
    (void)g->stop();
  }
}

void mark_groups_clean(VorlaService& s, const std::set<int32_t>& unclean) {
  for (const auto& [id, g] : s.dg_map) {
    if (!(g->flags & vlapi::DGF_INCONSISTENT) && !unclean.count(id)) {
      g->flags &= ~static_cast<uint32_t>(vlapi::DGF_DIRTY);
    }
    record_group(s, *g);
  }
}

}  // namespace vorla::detail
