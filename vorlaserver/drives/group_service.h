// The drive-group operations the management API offers, as the service carries them out: create, delete
// and edit, the look-up of groups, the manual consistency check, and the creation, deletion and edit of a
// group's virtual drives. Each one checks its request, changes the live objects, the configuration and the
// miniport, and saves; a refusal changes nothing, and a change that cannot be stored is undone (or, where it
// cannot be taken back, reported as in effect and not stored). The answer is an OpOutcome (core/op_outcome.h):
// the API turns its result into a status through one table and passes the message on.
// Every call is made with the service's lock held and the service gate passed (the service's implementation
// states the lock to the lock analysis).
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "vorlaserver/core/op_outcome.h"

namespace vorla {

class VorlaDriveGroup;

struct GroupCreateSpec {
  int mode = 0;       // vlapi::DriveGroupMode
  int init_type = 0;  // vlapi::DriveGroupInitType
  std::vector<uint32_t> pd_ids;
};

struct GroupCreated {
  int32_t dg_id = -1;
  uint64_t uuid = 0;
};

// A new virtual drive: `size` bytes (rounded up to whole stripes), or the group's whole free space.
struct VdCreateSpec {
  int64_t dg_id = 0;
  uint64_t size = 0;
  bool all_size = false;
  bool force_clean = false;  // the layout the blocks hold stays (no deletion before the create answers)
};

struct VdCreated {
  int32_t vd_id = -1;
  uint64_t uuid = 0;
};

class GroupService {
 public:
  virtual ~GroupService() = default;

  // Wipes the members' partition areas, adds the group to the configuration, builds and starts it in the
  // miniport, stores it and has the kernels take it up; anything that fails on the way is taken back.
  virtual OpOutcome create(const GroupCreateSpec& spec, GroupCreated& created) = 0;
  // Deletes the groups that hold no virtual drive (each id once); the others are listed in `refused`. The
  // deletion cannot be taken back: a failed save reports it as in effect.
  virtual OpOutcome remove(const std::vector<uint32_t>& dg_ids, std::vector<OpRefusal>& refused) = 0;
  // Changes one attribute of a group: "rebuild_speed" (low, normal, high), "locating" (start, stop),
  // "rescue_mode" (on), "marker" (forced_online).
  virtual OpOutcome edit(int64_t dg_id, const std::string& attr, const std::string& val) = 0;

  // The group of an id (null when there is none), and every group in id order.
  virtual std::shared_ptr<VorlaDriveGroup> find(int64_t dg_id) = 0;
  virtual std::vector<std::shared_ptr<VorlaDriveGroup>> all() = 0;

  // Starts a manual consistency check of the groups `dg_ids` with `policy` (vlapi::CCPolicy; CCP_NONE: the
  // configured one). 0; -EBUSY while a check runs; -ENOENT when none of them can be checked.
  virtual int start_check(const std::set<uint32_t>& dg_ids, int policy) = 0;

  // Adds a virtual drive at the end of the group's used range: adds it to the configuration, starts it in
  // the miniport, prepares its disk (appearance and layout deletion within 15 s) before it answers, stores
  // it and announces it. Anything that fails on the way is taken back.
  virtual OpOutcome create_vd(const VdCreateSpec& spec, VdCreated& created) = 0;
  // Changes one attribute of a virtual drive: "stripecache", the disk path of another virtual drive that
  // serves it as its stripe cache, or "none" to end the pairing (after the cache is written back, or at
  // once with `force`).
  virtual OpOutcome edit_vd(int32_t dg_id, int32_t vd_id, const std::string& attr, const std::string& value,
                            bool force) = 0;
  // Deletes virtual drives of a group, in the order given: each must be the group's last, serve no other
  // drive as its stripe cache, and be idle unless `force`; the others are listed in `refused`. A deletion
  // cannot be taken back: a failed save reports it as in effect and ends the call.
  virtual OpOutcome remove_vds(int64_t dg_id, const std::vector<uint32_t>& vd_ids, bool force,
                               std::vector<OpRefusal>& refused) = 0;
};

// The answer for an id that names no group: "DG<id> not found".
inline std::string dg_not_found(int64_t id) { return "DG" + std::to_string(id) + " not found"; }

}  // namespace vorla
