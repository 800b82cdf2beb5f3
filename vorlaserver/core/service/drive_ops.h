// The service's physical-drive operations (drives/drive_service.h) over its drive map, its configuration
// and the miniport.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vorlaserver/core/service/vorla_service.h"
#include "vorlaserver/drives/drive_service.h"

namespace vorla {

// Its calls require the service's lock (the interface's callers hold it; the analysis checks the bodies).
class ServiceDrives final : public DriveService {
 public:
  explicit ServiceDrives(VorlaService& svc) : svc_(svc) {}

  OpOutcome create(const DriveCreateSpec& spec, std::vector<DriveCreated>& created)
      REQUIRES(svc_.service_mutex) override;
  OpOutcome remove(const std::vector<uint32_t>& pd_ids, std::vector<OpRefusal>& refused)
      REQUIRES(svc_.service_mutex) override;
  OpOutcome replace(int32_t old_pd_id, const std::string& new_dev) REQUIRES(svc_.service_mutex) override;
  OpOutcome edit(int64_t pd_id, const std::string& attr, const std::string& val)
      REQUIRES(svc_.service_mutex) override;
  std::shared_ptr<VorlaPhysicalDrive> find(int64_t pd_id) REQUIRES(svc_.service_mutex) override;
  std::shared_ptr<VorlaPhysicalDrive> find_identity(const std::string& guid) REQUIRES(svc_.service_mutex) override;
  std::vector<std::shared_ptr<VorlaPhysicalDrive>> all() REQUIRES(svc_.service_mutex) override;

 private:
  VorlaService& svc_;
};

}  // namespace vorla
