// Helpers shared by the drive-group and virtual-drive handlers.
#include "vorlaserver/rpc/group_rpc_util.h"

#include <atomic>

#include "vorlaserver/common/ipc_page.h"
#include "vorlaserver/common/log.h"
#include "vorlaserver/core/service/group_ops.h"
#include "vorlaserver/core/service/vorla_service.h"
#include "vorlaserver/rpc/rpc_util.h"

namespace vorla {

// kNone matches neither test and goes straight to the return. The message is passed as an
// argument, not as the format string, so braces in it are logged as they stand.
grpc::Status refuse(grpc::StatusCode code, const std::string& message, const char* prefix, LogLevel level) {
  if (level == LogLevel::kWarn) logger()->warn("{}{}", prefix, message);
  if (level == LogLevel::kError) logger()->error("{}{}", prefix, message);
  return {code, message};
}

// The text begins with `what`, so callers pass it capitalised: "Drive group" gives "Drive group
// names and descriptions are not stored; ...".
grpc::Status refuse_unstored_names(const std::string& name, const std::string& description, const char* what,
                                   const char* prefix) {
  if (name.empty() && description.empty()) return grpc::Status::OK;
  return refuse(grpc::StatusCode::INVALID_ARGUMENT,
                std::string(what) + " names and descriptions are not stored; leave name and description empty",
                prefix, LogLevel::kWarn);
}

grpc::Status kick_after_change(VorlaService& svc, const std::string& what, const char* prefix) {
  // The core operation does the kick and its logging; only its result is turned into a gRPC status
  // here, so nothing is logged twice by this layer.
  return op_status(kick_for_change(svc, what, prefix));
}

grpc::Status take_back_failed_group(VorlaService& svc, VorlaDriveGroup& g,
                                    const std::vector<std::shared_ptr<VorlaPhysicalDrive>>& current,
                                    ConfigChange& change, const char* prefix) {
  return op_status(take_back_group(svc, g, current, change, prefix));
}

int32_t group_at_work(const VorlaService& svc) {
  // Without a control page the answer is the same -1 as for an idle GPU, so callers cannot tell
  // the two apart.
  if (!svc.ipc) return -1;
  // Written by the kernels while they run: read it once, whole.
  int16_t w = std::atomic_ref<int16_t>(svc.ipc->work_dg).load(std::memory_order_relaxed);
  // The word is signed, so widening keeps -1 as -1. The relaxed load orders no other memory: the
  // value tells nothing about the rest of the page.
  return static_cast<int32_t>(w);
}

}  // namespace vorla
