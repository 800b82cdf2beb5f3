// VorlaService: construction, destruction, activation and deactivation.
#include "vorlaserver/core/vorla_service.h"

#include <cstdlib>

#include "vorlaserver/common/log.h"

namespace vorla {

// Takes over the arguments and makes the cleaner. No thread starts here, so a service that was
// only constructed can be destroyed at once.
VorlaService::VorlaService(std::shared_ptr<VorlaHandle> handle_in, std::shared_ptr<VorlaConfig> config_in,
                           std::shared_ptr<ResourceUpdateNotifier> notifier_in, int32_t cpu_count_in)
    : cleaner(std::make_unique<ShutdownCleaner>()),
      handle(std::move(handle_in)),
      config(std::move(config_in)),
      notifier(std::move(notifier_in)),
      cpu_count(cpu_count_in) {}

// Both threads must have been joined by now: the members are destroyed after this body, and a
// thread still running would go on using them. Ending the process is preferred to that.
VorlaService::~VorlaService() {
  if (gpu_thread_.joinable() || worker_thread_.joinable()) std::abort();
}

int VorlaService::initialize(bool) { return -22; }
bool VorlaService::prepare_shutdown() { return true; }
void VorlaService::shutdown() {}
void VorlaService::kick_gpu_thread(bool) {}
int VorlaService::save_config_and_notify() { return 0; }
int VorlaService::save_config() { return 0; }
// Without a hook the announcement is dropped.
void VorlaService::notify(ResourceKind kind) {
  if (notify_hook) notify_hook(kind);
}
// Makes four separate hook calls, one for each kind and in this order.
void VorlaService::notify_all_kinds() {
  notify(ResourceKind::kPd);
  notify(ResourceKind::kDg);
  notify(ResourceKind::kVd);
  notify(ResourceKind::kCc);
}
void VorlaService::worker_thread() {}
void VorlaService::gpu_thread() {}
bool VorlaService::check_gpu_pd_failures() { return false; }
bool VorlaService::update_progress() { return false; }
bool VorlaService::check_pd_smart() { return false; }
bool VorlaService::check_cc() { return false; }

}  // namespace vorla
