// Helpers shared by the drive-group and virtual-drive handlers: refusals with their log line and the
// group the GPU works on (which the drive queries show as well). The values the configuration store takes from the live objects are in
// drive_group.h (pd_config_values, dg_config_values).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/support/status.h>

#include "vorlaserver/core/service/group_ops.h"
#include "vorlaserver/core/service/vorla_service.h"

namespace vorla {

class ConfigChange;
class VorlaDriveGroup;
class VorlaPhysicalDrive;

enum class LogLevel { kNone, kWarn, kError };

// Logs prefix + message at `level` (nothing for kNone) and answers {code, message} without the prefix.
grpc::Status refuse(grpc::StatusCode code, const std::string& message, const char* prefix, LogLevel level);

// Status 3 "<what> names and descriptions are not stored; leave name and description empty" (logged at
// warning level with the prefix) when a create request carries either; OK when both are empty. Nothing
// keeps them, so a request with one is refused rather than answered as if they were kept.
grpc::Status refuse_unstored_names(const std::string& name, const std::string& description, const char* what,
                                   const char* prefix);

// Kicks the gpu thread after a stored change the GPU must see. OK; or, when the kick failed (GPU asserted,
// no answer in time), status 14 "<what> is stored, but the GPU has not taken it up (<rc>)", logged at error
// level with the prefix: the change takes effect at the next kick that succeeds.
grpc::Status kick_after_change(VorlaService& svc, const std::string& what, const char* prefix)
    REQUIRES(svc.service_mutex);

// The forced way back of a failed group, for the member's marker: take_back_group (core/service/group_ops.h,
// with current_members and stays_failed) answered as a status.
grpc::Status take_back_failed_group(VorlaService& svc, VorlaDriveGroup& g,
                                    const std::vector<std::shared_ptr<VorlaPhysicalDrive>>& current,
                                    ConfigChange& change, const char* prefix) REQUIRES(svc.service_mutex);

// The group the GPU works on (the control page's word widened; -1 without a page or when none).
int32_t group_at_work(const VorlaService& svc) REQUIRES(svc.service_mutex);

}  // namespace vorla
