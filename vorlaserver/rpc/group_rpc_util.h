// Helpers shared by the drive-group and virtual-drive handlers: refusals with their log line, events,
// and the values the replies and the configuration store take from the live objects.
// REQUIRES for every function: service_mutex held.
#pragma once

#include <cstdint>
#include <string>

#include <grpcpp/support/status.h>

#include "vorlaserver/core/config_store.h"

namespace vorla {

class VorlaService;
class VorlaPhysicalDrive;

enum class LogLevel { kNone, kWarn, kError };

// Logs prefix + message at `level` (nothing for kNone) and answers {code, message} without the prefix.
grpc::Status refuse(grpc::StatusCode code, const std::string& message, const char* prefix, LogLevel level);

// The drive's own values as the configuration store records them (VorlaConfig::update_pd).
PdConfigValues pd_config_values(const VorlaPhysicalDrive& pd);

// The group the GPU works on (the control page's word widened; -1 without a page or when none).
int32_t group_at_work(const VorlaService& svc);

}  // namespace vorla
