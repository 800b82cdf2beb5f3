// Device and power notifications, and their registrations in both modes.
#include "vorlaserver/core/host/device_events.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "vorlaserver/common/log.h"
#include "vorlaserver/core/service/service_drives.h"
#include "vorlaserver/core/host/service_host.h"
#include "vorlaserver/core/service/vorla_service.h"
#include "vorlaserver/drives/hotplug.h"
#include "vorlaserver/os/inventory.h"
#include "platform/mutex.h"

namespace vorla {

namespace {

platform::Mutex g_reg_mu;
// In both registration values 0 means that nothing is registered.
uint64_t g_service_registration GUARDED_BY(g_reg_mu) = 0;
uint64_t g_notice_subscription GUARDED_BY(g_reg_mu) = 0;

bool same_guid(const std::string& a, const char* b) { return ::strcasecmp(a.c_str(), b) == 0; }

// The hand-back at start: the NQNs whose "removed" events have been handled while it is tracked.
platform::Mutex g_handback_mu;
std::condition_variable g_handback_cv;
bool g_handback_tracking GUARDED_BY(g_handback_mu) = false;
// Holds names without trailing spaces, and the wait looks them up exactly, so the caller must pass
// names without trailing spaces too.
std::set<std::string> g_handback_handled GUARDED_BY(g_handback_mu);

// The driver's name may be padded, so "nqn.a  " is recorded as "nqn.a".
void handback_event_handled(const std::string& nqn) {
  std::string key = nqn;
  while (!key.empty() && key.back() == ' ') key.pop_back();
  platform::MutexLock lock(g_handback_mu);
  // Outside the tracking period removals are not recorded, so the set cannot grow while nobody
  // waits for it.
  if (!g_handback_tracking) return;
  g_handback_handled.insert(key);
  g_handback_cv.notify_all();
}

}  // namespace

bool parse_driver_event(const std::vector<uint8_t>& data, uint32_t& code, std::string& nqn) {
  if (data.size() < sizeof(uint32_t)) return false;
  // Copied rather than read through a cast pointer, as the bytes need not be aligned for a
  // uint32_t. The code is taken in the machine's own byte order.
  std::memcpy(&code, data.data(), sizeof code);
  const auto* text = reinterpret_cast<const char*>(data.data() + sizeof code);
  const size_t room = data.size() - sizeof code;
  // strnlen stops at the end of the data when there is no zero byte. With exactly four bytes of
  // data room is 0 and the name is empty.
  nqn.assign(text, strnlen(text, room));
  return true;
}

std::string narrow_device_path(const std::u16string& name) {
  std::string path;
  path.reserve(name.size());
  // U+0141 becomes 0x41, "A": characters above 0xFF lose their upper bits, so different names can
  // give the same path.
  for (char16_t c : name) path.push_back(static_cast<char>(c & 0xFF));
  return path;
}

void handle_device_event(uint32_t event_type, const platform::DeviceNotification* n) {
  if (n == nullptr) return;
  auto log = logger();
  // The shared pointer keeps the service alive until the handlers called below return, even if it
  // is being stopped meanwhile.
  std::shared_ptr<VorlaService> svc = running_service();
  if (n->device_type == platform::kDbtDevtypHandle) {
    uint32_t code = 0;
    std::string nqn;
    // Parsed before the event is known to be the driver's, so that the debug line can show the
    // name for events that are then dropped.
    const bool complete = parse_driver_event(n->custom_data, code, nqn);
    log->debug("HandleDeviceEvent: evType {} nqn {}", event_type, nqn);
    if (event_type != platform::kDbtCustomEvent || !same_guid(n->event_guid, platform::kDriverEventGuid)) return;
    if (!complete) {
      log->warn("HandleDeviceEvent: driver event of {} bytes ignored", n->custom_data.size());
      return;
    }
    log->info("VORLA event {} nqn {}", code, nqn);
    if (svc) detail::hotplug_pd_event(*svc, code, nqn);
    // Recorded only after the handler has returned, since wait_handback_events() promises that the
    // events were handled, not just received. It is recorded without a service too; otherwise the
    // waiter would sit out its whole limit.
    if (code == kPdEventRemoved) handback_event_handled(nqn);
    return;
  }
  if (n->device_type != platform::kDbtDevtypDeviceInterface) return;
  // The registration is for the disk interface class only.
  if (!same_guid(n->class_guid, platform::kDiskInterfaceClass)) return;
  const std::string path = narrow_device_path(n->name);
  log->debug("HandleDeviceEvent: evType {} devpath {}", event_type, path);
  if (event_type == platform::kDbtDeviceRemoveComplete) {
    if (svc) detail::hotplug_disk_removed(*svc, path);
  } else if (event_type == platform::kDbtDeviceArrival) {
    std::string id;
    int32_t type = 0;
    // The subsystem is announced before the disk, and only when the disk's details could be read.
    // The disk itself is announced either way.
    if (os_get_disk_info(path, id, type) >= 0 && svc) detail::hotplug_nvme_subsys_added(*svc, id);
    if (svc) detail::hotplug_disk_added(*svc, path);
  }
}

// Applies the same filters as handle_device_event, which still handles the notification fully in
// its turn. The flag tells the two kinds of name apart: false for an NQN, true for a device path.
void notice_device_removal(const platform::DeviceNotification& n) {
  if (n.power) return;
  std::shared_ptr<VorlaService> svc = running_service();
  if (!svc) return;
  if (n.device_type == platform::kDbtDevtypHandle) {
    uint32_t code = 0;
    std::string nqn;
    // The order of the conditions matters: code has a value to compare only once
    // parse_driver_event has succeeded.
    if (n.event_type == platform::kDbtCustomEvent && same_guid(n.event_guid, platform::kDriverEventGuid) &&
        parse_driver_event(n.custom_data, code, nqn) && code == kPdEventRemoved) {
      svc->notice_removal(nqn, false);
    }
  } else if (n.device_type == platform::kDbtDevtypDeviceInterface && n.event_type == platform::kDbtDeviceRemoveComplete &&
             same_guid(n.class_guid, platform::kDiskInterfaceClass)) {
    svc->notice_removal(narrow_device_path(n.name), true);
  }
}

void handle_power_event(uint32_t event_type) {
  if (event_type == platform::kPbtApmSuspend) {
    logger()->debug("HandlePowerEvent PBT_APMSUSPEND");
  } else if (event_type == platform::kPbtApmResumeSuspend) {
    logger()->debug("HandlePowerEvent PBT_APMRESUMESUSPEND");
  }
}

void begin_handback_tracking() {
  // Has to run before the first controller is handed back, because a removal handled earlier is
  // not recorded.
  platform::MutexLock lock(g_handback_mu);
  g_handback_tracking = true;
  g_handback_handled.clear();
}

bool wait_handback_events(const std::set<std::string>& nqns, std::chrono::milliseconds limit) {
  platform::MutexLock lock(g_handback_mu);
  // The condition is tested before any waiting, so an empty set, or events that have all been
  // handled already, return true at once.
  const bool all = g_handback_cv.wait_for(lock.native(), limit, [&] {
    return std::all_of(nqns.begin(), nqns.end(), [](const std::string& n) {
      // The predicate runs with the mutex held; this states it for the lock analysis, which does
      // not follow the lock into a lambda.
      g_handback_mu.assert_held();
      return g_handback_handled.count(n) != 0;
    });
  });
  // Tracking ends on a timeout as well, so removals that come later are no longer recorded.
  g_handback_tracking = false;
  g_handback_handled.clear();
  return all;
}

bool register_device_notifications(platform::ServiceStatusHandle status_handle) {
  uint64_t reg = platform::register_service_device_notifications(status_handle);
  if (reg == 0) {
    logger()->error("Failed register disk device interface notify");
    return false;
  }
  // The service's controls are handled one after another; removals are noticed as they arrive.
  const uint64_t notices = platform::subscribe_notifications(notice_device_removal);
  // Taken only after both platform calls, so the mutex is not held while they run.
  platform::MutexLock lock(g_reg_mu);
  g_service_registration = reg;
  g_notice_subscription = notices;
  return true;
}

void unregister_device_notifications() {
  uint64_t reg = 0, notices = 0;
  {
    platform::MutexLock lock(g_reg_mu);
    // Swapping in 0 under the lock lets just one caller get each value; a second call finds 0 and
    // does nothing. The platform calls then run without the lock.
    std::swap(reg, g_service_registration);
    std::swap(notices, g_notice_subscription);
  }
  if (reg != 0) platform::unregister_service_device_notifications(reg);
  if (notices != 0) platform::unsubscribe_notifications(notices);
}

void ConsoleEventThread::start() {
  {
    platform::MutexLock lock(mu_);
    // Cleared before the thread exists, so an object that was quit can be started again. The
    // earlier thread must have been joined by then: assigning over a joinable std::thread
    // terminates the process.
    quit_ = false;
  }
  thread_ = std::thread([this] { run(); });
}

void ConsoleEventThread::quit() {
  {
    platform::MutexLock lock(mu_);
    quit_ = true;
    cv_.notify_all();
  }
  // Waits for a handler in progress to finish. The check makes a second call harmless, such as the
  // destructor's after an explicit quit(). It must not be called from the thread itself, which
  // would then wait for its own end.
  if (thread_.joinable()) thread_.join();
}

void ConsoleEventThread::post(const platform::DeviceNotification& n) {
  notice_device_removal(n);  // before it waits its turn behind the notifications being handled
  platform::MutexLock lock(mu_);
  queue_.push_back(n);
  cv_.notify_all();
}

void ConsoleEventThread::run() {
  const uint64_t sub = platform::subscribe_notifications([this](const platform::DeviceNotification& n) { post(n); });
  // Only logged: the thread goes on and waits for quit(), so start() and quit() behave the same
  // either way.
  if (sub == 0) logger()->error("Failed register disk device interface notify");
  platform::MutexLock lock(mu_);
  for (;;) {
    cv_.wait(lock.native(), [this] {
      mu_.assert_held();
      return quit_ || !queue_.empty();
    });
    // Quitting goes before the queue: notifications still waiting are dropped, not handled.
    if (quit_) break;
    platform::DeviceNotification n = std::move(queue_.front());
    queue_.pop_front();
    // Handlers can take long, so they run unlocked; otherwise post() would block whoever delivers
    // the next notification.
    lock.unlock();
    if (n.power) {
      handle_power_event(n.event_type);
    } else {
      handle_device_event(n.event_type, &n);
    }
    lock.lock();
  }
  queue_.clear();
  // post() needs this mutex, so it is released before unsubscribing; a delivery still in progress
  // can then finish.
  lock.unlock();
  if (sub != 0) platform::unsubscribe_notifications(sub);
}

}  // namespace vorla
