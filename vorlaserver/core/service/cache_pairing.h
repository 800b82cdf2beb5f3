// Stripe-cache pairings at the service level: a served virtual drive and its cache drive are linked in
// four places that change together (the served drive's cache_vd, the cache drive's cached_vd, the
// service's vd_caches and cache_users maps) and recorded in the served drive's configuration entry
// (cache_dg_vd_id). Also the kick's and the shutdown's walk over every pairing.
#pragma once

#include <memory>

#include "vorlaserver/core/service/vorla_service.h"

namespace vorla {

class VorlaVirtualDrive;

// Links served to cache in the four places and records the pairing in the configuration (not saved).
void link_stripe_cache(VorlaService& s, const std::shared_ptr<VorlaVirtualDrive>& served,
                       const std::shared_ptr<VorlaVirtualDrive>& cache) REQUIRES(s.service_mutex);
// Ends the pairing of served in the four places and in the configuration (not saved); no-op when it has
// no cache drive. The device-mapper target is the caller's (remove_stripe_cache first).
void unlink_stripe_cache(VorlaService& s, VorlaVirtualDrive& served) REQUIRES(s.service_mutex);

// Kick (not a shutdown): for every pairing in cache-drive key order whose two drives are started, creates
// the target without clearing the cache (an active target is left as it is). Failures are logged by the
// drive and retried at the next kick.
void add_started_stripe_caches(VorlaService& s) REQUIRES(s.service_mutex);
// Shutdown: removes every served drive's target without waiting for a flush; a failure logs the warning
// "Failed to remove cache of DG{}/VD{}" and the walk goes on.
void remove_stripe_caches_at_shutdown(VorlaService& s) REQUIRES(s.service_mutex);

}  // namespace vorla
