// The resource-change notifier: producers (configuration saves, drive state changes, progress steps)
// announce which kinds of managed resources changed, and every registered listener hears about it. A
// notification names kinds only (vlapiv2::ResourceType numbers), never objects; listeners that want the
// details ask for a snapshot. The only listeners are the open change streams of the second API.
//
// Lock order: the notifier's mutex is taken before a listener's own lock (OnUpdate runs under it), so a
// listener unregisters while holding none of its own locks.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "platform/mutex.h"

namespace vorla {

class VorlaService;

class ResourceUpdateListener {
 public:
  // Runs on the announcing thread with the notifier's mutex held: must be short, must not block on I/O
  // and must not call back into the notifier.
  virtual void OnUpdate(const std::vector<int32_t>& kinds) = 0;

 protected:
  // Owners destroy listeners through their own type, after unregistering them.
  ~ResourceUpdateListener() = default;
};

class ResourceUpdateNotifier {
 public:
  ResourceUpdateNotifier() = default;
  // Ends the notifier: from here on every call is a silent no-op; remaining listeners are dropped.
  ~ResourceUpdateNotifier();
  ResourceUpdateNotifier(const ResourceUpdateNotifier&) = delete;
  ResourceUpdateNotifier& operator=(const ResourceUpdateNotifier&) = delete;

  // The process-wide notifier, made on the first call (its release is pushed onto the process cleaner).
  static std::shared_ptr<ResourceUpdateNotifier> instance();
  // Empties the process-wide slot; the notifier lives on while other holders keep references.
  static void release_instance();

  // Registers a listener (held once however often it is added). The notifier never owns it.
  void add_listener(ResourceUpdateListener* listener);
  // Unregisters a listener. Once this returns no OnUpdate runs on it or will start on it. The caller holds
  // none of the listener's locks.
  void remove_listener(ResourceUpdateListener* listener);
  // Hands kinds to every listener, in ascending address order, on the calling thread. Cannot fail.
  void notify(const std::vector<int32_t>& kinds);

 private:
  platform::Mutex mutex_;
  std::set<ResourceUpdateListener*> listeners_ GUARDED_BY(mutex_);
  bool active_ GUARDED_BY(mutex_) = true;
};

// Points the service's announcements (VorlaService::notify) at the service's notifier. Without a
// notifier the announcements go nowhere.
void connect_resource_notifier(VorlaService& service);

}  // namespace vorla
