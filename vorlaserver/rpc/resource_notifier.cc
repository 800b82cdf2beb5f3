// The resource-change notifier and its process-wide instance.
#include "vorlaserver/rpc/resource_notifier.h"

#include <utility>

#include "vorlaserver/common/log.h"
#include "vorlaserver/core/cleaner.h"
#include "vorlaserver/core/service/vorla_service.h"

namespace vorla {
namespace {

// Fans change announcements out to a set of raw listener pointers on the announcing thread. One
// mutex covers adding, removing and delivering, so these never overlap. The process-wide notifier
// sits in a static slot guarded by singleton_mutex(), filled on demand and emptied on release. A
// service reaches its notifier through a hook that turns typed kinds into plain numbers.
std::shared_ptr<ResourceUpdateNotifier>& instance_slot() {
  static std::shared_ptr<ResourceUpdateNotifier> slot;
  return slot;
}

}  // namespace

ResourceUpdateNotifier::~ResourceUpdateNotifier() {
  platform::MutexLock lock(mutex_);
  active_ = false;
  // Erasing one entry at a time gives each listener still registered its own log line; the
  // listener objects themselves are not deleted.
  while (!listeners_.empty()) {
    listeners_.erase(listeners_.begin());
    logger()->debug("[ResourceUpdateNotifier] Listener removed.");
  }
}

std::shared_ptr<ResourceUpdateNotifier> ResourceUpdateNotifier::instance() {
  std::lock_guard<std::recursive_mutex> lock(singleton_mutex());
  auto& slot = instance_slot();
  if (!slot) {
    slot = std::make_shared<ResourceUpdateNotifier>();
    (void)push_process_release(&ResourceUpdateNotifier::release_instance);
  }
  return slot;
}

void ResourceUpdateNotifier::release_instance() {
  // Declared before the lock, so it is destroyed after the lock guard: if this was the last
  // reference, the notifier's destructor runs once the guard has let go.
  std::shared_ptr<ResourceUpdateNotifier> dropped;
  std::lock_guard<std::recursive_mutex> lock(singleton_mutex());
  dropped.swap(instance_slot());
}

void ResourceUpdateNotifier::add_listener(ResourceUpdateListener* listener) {
  platform::MutexLock lock(mutex_);
  if (!active_) return;
  listeners_.insert(listener);
  logger()->debug("[ResourceUpdateNotifier] Listener added.");
}

void ResourceUpdateNotifier::remove_listener(ResourceUpdateListener* listener) {
  platform::MutexLock lock(mutex_);
  if (!active_) return;
  listeners_.erase(listener);
  logger()->debug("[ResourceUpdateNotifier] Listener removed.");
}

void ResourceUpdateNotifier::notify(const std::vector<int32_t>& kinds) {
  platform::MutexLock lock(mutex_);
  if (!active_) return;
  for (ResourceUpdateListener* l : listeners_) l->OnUpdate(kinds);
}

void connect_resource_notifier(VorlaService& service) {
  std::shared_ptr<ResourceUpdateNotifier> n = service.notifier;
  if (!n) {
    service.notify_hook = nullptr;
    return;
  }
  // The captured shared_ptr keeps this notifier alive as long as the hook, even after
  // release_instance().
  service.notify_hook = [n](const std::vector<ResourceKind>& kinds) {
    std::vector<int32_t> types;
    types.reserve(kinds.size());
    for (ResourceKind k : kinds) types.push_back(static_cast<int32_t>(k));
    n->notify(types);
  };
}

}  // namespace vorla
