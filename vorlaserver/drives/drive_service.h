// The physical-drive operations the management API offers, as the service carries them out: create,
// delete, replace and edit, and the look-up of drives. Each operation checks its request, changes the live
// drives, the configuration and the miniport, and saves; a refusal changes nothing, and a change that
// cannot be stored is undone (or, where it cannot be taken back, reported as in effect and not stored).
// The answers are OpOutcomes (core/op_outcome.h): the API turns their results into statuses through the one
// table and passes the messages on.
// Every call is made with the service's lock held (and, for the operations, the service gate passed); the
// service's implementation states the lock to the lock analysis.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "vorlaserver/core/op_outcome.h"

namespace vorla {

class VorlaPhysicalDrive;

// The smallest restricted size a creation may ask for (0 means no bound): the 64 MiB that a drive's
// metadata area takes at its end, plus one 4096-byte stripe row. Groups on drives bounded below it hold no
// stripe row a virtual drive could use, or no block at all, and the loader refuses a group of no block.
inline constexpr uint64_t kMinRestrictedSize = (64ull << 20) + 4096;

struct DriveCreateSpec {
  std::vector<std::string> names;  // device paths, NQNs or "uuid." identities
  std::vector<int32_t> pd_ids;     // the id of each name's drive: -1 for any free id
  bool door_bell_forward = false;
  bool no_metadata = false;
  uint64_t restricted_size = 0;    // bytes a drive offers at most; 0 for all it has
  uint64_t uuid = 0;               // the drives' uuid; 0 for a new one each
  std::set<std::string> boot_ids;  // the identities of the disk holding Windows: never made a drive
};

// The answer for one name of a creation.
struct DriveCreated {
  std::string reqname;  // the name as the answer echoes it
  std::string guid;     // the identity the name resolved to (empty when it did not)
  OpResult result = OpResult::kOk;
  std::string message;  // empty when kOk
  int32_t pd_id = -1;
  uint64_t uuid = 0;
};

class DriveService {
 public:
  virtual ~DriveService() = default;

  // Creates one drive per name; `created` gets one answer per name, in order (the names fail or succeed
  // one by one). kInvalid, with no answer and nothing changed, for ids that would overwrite or confuse
  // configuration entries (fewer ids than names, an id outside -1..31, an id named twice, an id a drive
  // already holds) or a restricted size below kMinRestrictedSize.
  virtual OpOutcome create(const DriveCreateSpec& spec, std::vector<DriveCreated>& created) = 0;
  // Deletes the drives that belong to no group; the others are listed in `refused`. Saves once, then posts
  // one deletion event per deleted id in order. The deletion cannot be taken back: a failed save reports
  // it as in effect (the next save stores it).
  virtual OpOutcome remove(const std::vector<uint32_t>& pd_ids, std::vector<OpRefusal>& refused) = 0;
  // Puts a new device into the slot of a failed, offline or missing member of an active group (old drive
  // deleted, new drive created under the old id and uuid, rebuild started by a kick). When the new drive
  // cannot be created the old one is rebuilt into its slot and the creation's answer is returned.
  virtual OpOutcome replace(int32_t old_pd_id, const std::string& new_dev) = 0;
  // Changes one attribute of a drive: "marker" (offline, online, bad, good, forced_online), "hotspare"
  // (none, global, group ids), "locating" (start, stop).
  virtual OpOutcome edit(int64_t pd_id, const std::string& attr, const std::string& val) = 0;

  // The live drive of a configured id (null when the id names no entry or its drive is not live).
  virtual std::shared_ptr<VorlaPhysicalDrive> find(int64_t pd_id) = 0;
  // The live drive of an identity (GUID, NQN or WWID), or null.
  virtual std::shared_ptr<VorlaPhysicalDrive> find_identity(const std::string& guid) = 0;
  // Every live drive, in identity order.
  virtual std::vector<std::shared_ptr<VorlaPhysicalDrive>> all() = 0;
};

// The answer for an id that names no live drive: "PD<id> not found".
inline std::string pd_not_found(int64_t id) { return "PD" + std::to_string(id) + " not found"; }

}  // namespace vorla
