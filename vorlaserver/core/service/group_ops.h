// The service's drive-group operations (drives/group_service.h) over its drive and group maps, its
// configuration and the miniport.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vorlaserver/drives/group_service.h"

namespace vorla {

class ConfigChange;
class VorlaService;
class VorlaDriveGroup;
class VorlaPhysicalDrive;

// Kicks the gpu thread after a stored change the GPU must see. OK; or kUnavailable "<what> is stored, but
// the GPU has not taken it up (<rc>)", logged at error level with the prefix: the change takes effect at
// the next kick that succeeds. REQUIRES: service_mutex held.
GroupOutcome kick_for_change(VorlaService& svc, const std::string& what, const char* prefix);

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
// kicked; the others are rebuilt from them. The caller has checked stays_failed. REQUIRES: service_mutex held.
GroupOutcome take_back_group(VorlaService& svc, VorlaDriveGroup& g,
                             const std::vector<std::shared_ptr<VorlaPhysicalDrive>>& current, ConfigChange& change,
                             const char* prefix);

class ServiceGroups final : public GroupService {
 public:
  explicit ServiceGroups(VorlaService& svc) : svc_(svc) {}

  GroupOutcome create(const GroupCreateSpec& spec, GroupCreated& created) override;
  GroupOutcome remove(const std::vector<uint32_t>& dg_ids, std::vector<GroupRefusal>& refused) override;
  GroupOutcome edit(int64_t dg_id, const std::string& attr, const std::string& val) override;
  std::shared_ptr<VorlaDriveGroup> find(int64_t dg_id) override;
  std::vector<std::shared_ptr<VorlaDriveGroup>> all() override;

 private:
  VorlaService& svc_;
};

}  // namespace vorla
