// The service's physical-drive operations: the look-ups here, the work in pd_create.cc, pd_delete.cc,
// pd_replace.cc and pd_edit.cc.
#include "vorlaserver/core/service/drive_ops.h"

#include "vorlaserver/core/config_store.h"
#include "vorlaserver/core/service/pd_ops.h"
#include "vorlaserver/core/service/vorla_service.h"
#include "vorlaserver/drives/physical_drive.h"

namespace vorla {

// A refused request returns before pd_create runs, so `created` is left untouched. Once the check
// passes the outcome is ok whatever pd_create puts into `created`, so callers must look there for
// the single drives.
OpOutcome ServiceDrives::create(const DriveCreateSpec& spec, std::vector<DriveCreated>& created) {
  if (OpOutcome refused = check_pd_create(svc_, spec); !refused.ok()) return refused;
  pd_create(svc_, spec, false, created);
  return {};
}

OpOutcome ServiceDrives::remove(const std::vector<uint32_t>& pd_ids, std::vector<OpRefusal>& refused) {
  return pd_delete(svc_, pd_ids, refused);
}

OpOutcome ServiceDrives::replace(int32_t old_pd_id, const std::string& new_dev) {
  return pd_replace(svc_, old_pd_id, new_dev);
}

OpOutcome ServiceDrives::edit(int64_t pd_id, const std::string& attr, const std::string& val) {
  const auto pd = find(pd_id);
  if (!pd) return {OpResult::kNotFound, pd_not_found(pd_id)};
  // The narrowing cast keeps the value, because find() has already turned away ids outside the
  // int32_t range.
  return pd_edit(svc_, static_cast<int32_t>(pd_id), pd, attr, val);
}

std::shared_ptr<VorlaPhysicalDrive> ServiceDrives::find(int64_t pd_id) {
  std::string guid;
  // The range test must come before the cast: 4294967297 would otherwise wrap to 1 and find
  // another drive. The configuration then turns the number into the GUID that keys pd_map, so null
  // means either an unknown id or a configured drive without a live object.
  if (pd_id < INT32_MIN || pd_id > INT32_MAX || svc_.config->get_pd_guid(static_cast<int32_t>(pd_id), guid) != 0)
    return nullptr;
  return find_identity(guid);
}

std::shared_ptr<VorlaPhysicalDrive> ServiceDrives::find_identity(const std::string& guid) {
  // Uses find() because operator[] would insert a null drive, which all() would then hand out.
  auto it = svc_.pd_map.find(guid);
  return it == svc_.pd_map.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<VorlaPhysicalDrive>> ServiceDrives::all() {
  std::vector<std::shared_ptr<VorlaPhysicalDrive>> drives;
  drives.reserve(svc_.pd_map.size());
  for (const auto& [guid, pd] : svc_.pd_map) drives.push_back(pd);
  return drives;
}

}  // namespace vorla
