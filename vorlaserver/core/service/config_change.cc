// The all-or-nothing save of a handler's configuration change (config_change.h).
#include "vorlaserver/core/service/config_change.h"

#include <cerrno>

#include "vorlaapi.pb.h"
#include "vorlaserver/common/log.h"
#include "vorlaserver/core/config_store.h"
#include "vorlaserver/core/service/vorla_service.h"
#include "wire/meta_header.h"

namespace vorla {

grpc::Status config_not_saved_status(int rc) {
  if (rc == -EFBIG)
    return {grpc::StatusCode::INVALID_ARGUMENT, "The configuration would exceed the " +
                                                    std::to_string(kMetaConfigRegionSize) +
                                                    " bytes the drives can hold; nothing was changed"};
  return {grpc::StatusCode::INTERNAL, "Failed to save the configuration; nothing was changed"};
}

ConfigChange::ConfigChange(VorlaService& svc, std::string who) : svc_(svc), who_(std::move(who)) {
  if (svc_.config) before_ = std::make_unique<vlapi::VorlaConfig>(svc_.config->proto());
}

ConfigChange::~ConfigChange() = default;

void ConfigChange::on_undo(std::function<void()> step) { undo_.push_back(std::move(step)); }

void ConfigChange::irreversible(std::string what) { irreversible_ = std::move(what); }

int ConfigChange::commit_rc() {
  (void)commit();
  return rc_;
}

grpc::Status ConfigChange::commit() {
  if (committed_) return answer_;
  committed_ = true;
  answer_ = save();
  return answer_;
}

grpc::Status ConfigChange::save() {
  svc_.service_mutex.assert_held();  // held since the construction, which requires it
  rc_ = svc_.save_config();
  if (rc_ == 0) {
    svc_.notify_all_kinds();
    return grpc::Status::OK;
  }
  if (!irreversible_.empty()) {
    // What was done stays done; the configuration in memory describes it and the next save stores it.
    logger()->error("{}: the configuration was not saved ({}); {} (in effect, not yet stored)", who_, rc_,
                    irreversible_);
    svc_.notify_all_kinds();
    return {grpc::StatusCode::INTERNAL,
            "Failed to save the configuration; " + irreversible_ + " (in effect, not yet stored)"};
  }
  // The live objects first: a step may record them in the configuration, which then goes back whole.
  for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) (*it)();
  if (before_ && svc_.config) {
    const uint64_t epoch = svc_.config->proto().config_epoch();
    svc_.config->proto() = *before_;
    svc_.config->proto().set_config_epoch(epoch);  // each save's copies must carry a larger counter
  }
  logger()->error("{}: the configuration was not saved ({}); the change is undone", who_, rc_);
  svc_.notify_all_kinds();
  return config_not_saved_status(rc_);
}

}  // namespace vorla
