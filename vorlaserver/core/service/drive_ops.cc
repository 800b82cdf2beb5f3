// The service's physical-drive operations: the look-ups.
#include "vorlaserver/core/service/drive_ops.h"

#include "vorlaserver/core/config_store.h"
#include "vorlaserver/core/service/vorla_service.h"
#include "vorlaserver/drives/physical_drive.h"

namespace vorla {

std::shared_ptr<VorlaPhysicalDrive> ServiceDrives::find(int64_t pd_id) {
  std::string guid;
  if (pd_id < INT32_MIN || pd_id > INT32_MAX || svc_.config->get_pd_guid(static_cast<int32_t>(pd_id), guid) != 0)
    return nullptr;
  return find_identity(guid);
}

std::shared_ptr<VorlaPhysicalDrive> ServiceDrives::find_identity(const std::string& guid) {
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
