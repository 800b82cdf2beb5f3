// The service's physical-drive operations (drives/drive_service.h) over its drive map, its configuration
// and the miniport.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vorlaserver/drives/drive_service.h"

namespace vorla {

class VorlaService;

class ServiceDrives final : public DriveService {
 public:
  explicit ServiceDrives(VorlaService& svc) : svc_(svc) {}

  OpOutcome create(const DriveCreateSpec& spec, std::vector<DriveCreated>& created) override;
  OpOutcome remove(const std::vector<uint32_t>& pd_ids, std::vector<OpRefusal>& refused) override;
  OpOutcome replace(int32_t old_pd_id, const std::string& new_dev) override;
  OpOutcome edit(int64_t pd_id, const std::string& attr, const std::string& val) override;
  std::shared_ptr<VorlaPhysicalDrive> find(int64_t pd_id) override;
  std::shared_ptr<VorlaPhysicalDrive> find_identity(const std::string& guid) override;
  std::vector<std::shared_ptr<VorlaPhysicalDrive>> all() override;

 private:
  VorlaService& svc_;
};

}  // namespace vorla
