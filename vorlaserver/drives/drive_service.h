// The physical-drive operations the management API offers, as the service carries them out, and the
// look-up of drives.
// REQUIRES for every call: service_mutex held (and, for the operations, the service gate passed).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vorla {

class VorlaPhysicalDrive;

class DriveService {
 public:
  virtual ~DriveService() = default;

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
