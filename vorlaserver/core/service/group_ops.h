// The service's drive-group operations (drives/group_service.h) over its drive and group maps, its
// configuration and the miniport.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "vorlaserver/core/service/vorla_service.h"
#include "vorlaserver/drives/group_service.h"

namespace vorla {

class ConfigChange;
class VorlaDriveGroup;
class VorlaLedManager;
class VorlaPhysicalDrive;

enum class OpLog { kNone, kWarn, kError };

// Logs prefix + message at `level` and answers {result, message} without the prefix.
OpOutcome fail_op(OpResult result, const std::string& message, const char* prefix, OpLog level);

// The change's save: OK; or, when it failed (the change undone, or in effect and not stored), the answer:
// a configuration too large for the drives is the request's fault (kInvalid), anything else kNotStored.
OpOutcome saved_op(ConfigChange& change, bool irreversible = false);

// The process-wide LED manager, which the service takes up on first use.
std::shared_ptr<VorlaLedManager> led_manager(VorlaService& svc) REQUIRES(svc.service_mutex);

// Kicks the gpu thread after a stored change the GPU must see. OK; or kUnavailable "<what> is stored, but
// the GPU has not taken it up (<rc>)", logged at error level with the prefix: the change takes effect at
// the next kick that succeeds.
OpOutcome kick_for_change(VorlaService& svc, const std::string& what, const char* prefix) REQUIRES(svc.service_mutex);

// The forced way back of a failed group (DGF_INCONSISTENT), shared by the group's marker and the member's.
// The members a failed group counts as current: back (REBUILD) with their whole content current, given up
// as the group stopped or named by the administrator.
std::vector<std::shared_ptr<VorlaPhysicalDrive>> current_members(const VorlaDriveGroup& g);
// Why the group would still be failed once taken back with `current` (VorlaDriveGroup::state_if_taken_back):
// "DG<id> stays failed: " and the members it cannot tell apart (with the member marker that chooses among
// them) or that are not back; "" when it would serve.
std::string stays_failed(const VorlaDriveGroup& g, const std::vector<std::shared_ptr<VorlaPhysicalDrive>>& current);
// Takes the failed group back within the caller's `change`: the members of `current` online as they stand,
// the failed mark and rescue mode cleared (its virtual drives writable again), saved, and the gpu thread
// kicked; the others are rebuilt from them. The caller has checked stays_failed.
OpOutcome take_back_group(VorlaService& svc, VorlaDriveGroup& g,
                          const std::vector<std::shared_ptr<VorlaPhysicalDrive>>& current, ConfigChange& change,
                          const char* prefix) REQUIRES(svc.service_mutex);

// Its calls require the service's lock (the interface's callers hold it; the analysis checks the bodies).
class ServiceGroups final : public GroupService {
 public:
  explicit ServiceGroups(VorlaService& svc) : svc_(svc) {}

  OpOutcome create(const GroupCreateSpec& spec, GroupCreated& created) REQUIRES(svc_.service_mutex) override;
  OpOutcome remove(const std::vector<uint32_t>& dg_ids, std::vector<OpRefusal>& refused)
      REQUIRES(svc_.service_mutex) override;
  OpOutcome edit(int64_t dg_id, const std::string& attr, const std::string& val)
      REQUIRES(svc_.service_mutex) override;
  std::shared_ptr<VorlaDriveGroup> find(int64_t dg_id) REQUIRES(svc_.service_mutex) override;
  std::vector<std::shared_ptr<VorlaDriveGroup>> all() REQUIRES(svc_.service_mutex) override;
  int start_check(const std::set<uint32_t>& dg_ids, int policy) REQUIRES(svc_.service_mutex) override;
  OpOutcome create_vd(const VdCreateSpec& spec, VdCreated& created) REQUIRES(svc_.service_mutex) override;
  OpOutcome edit_vd(int32_t dg_id, int32_t vd_id, const std::string& attr, const std::string& value,
                    bool force) REQUIRES(svc_.service_mutex) override;
  OpOutcome remove_vds(int64_t dg_id, const std::vector<uint32_t>& vd_ids, bool force,
                       std::vector<OpRefusal>& refused) REQUIRES(svc_.service_mutex) override;

 private:
  VorlaService& svc_;
};

}  // namespace vorla
