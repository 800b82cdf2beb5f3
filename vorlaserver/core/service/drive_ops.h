// The service's physical-drive operations (drives/drive_service.h) over its drive map and its
// configuration.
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

  std::shared_ptr<VorlaPhysicalDrive> find(int64_t pd_id) override;
  std::shared_ptr<VorlaPhysicalDrive> find_identity(const std::string& guid) override;
  std::vector<std::shared_ptr<VorlaPhysicalDrive>> all() override;

 private:
  VorlaService& svc_;
};

}  // namespace vorla
