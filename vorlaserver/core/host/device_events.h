// Device and power notifications: disks that come and go, the outside driver's own drive events, power
// events. In service mode they arrive as controls of the service (registered to the status handle); in
// console mode a thread of its own receives them. Either way they end in handle_device_event, which calls
// the hot-plug handlers of the running service.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/control_device.h"
#include "platform/service_manager.h"
#include "platform/mutex.h"

namespace vorla {

// The custom data of an outside-driver event, bounds-checked: at least the 4-byte code; the NQN runs to the
// first zero byte or the end of the data. False (nothing set) when the data is shorter than the code.
bool parse_driver_event(const std::vector<uint8_t>& data, uint32_t& code, std::string& nqn);
// The device path of an interface notification: the low 8 bits of each character.
std::string narrow_device_path(const std::u16string& name);

// Turns one notification into calls of the running service's hot-plug handlers (none without a service).
void handle_device_event(uint32_t event_type, const platform::DeviceNotification* n);
// A drive's removal (the outside driver's removed event, a disk interface gone) told to the running service
// as soon as it arrives (VorlaService::notice_removal), ahead of its turn: the handler of an earlier
// notification may be waiting in a kick for the kernels, which wait on that drive. Never blocks.
void notice_device_removal(const platform::DeviceNotification& n);
// Power events are only logged.
void handle_power_event(uint32_t event_type);

// The server's own hand-back of controllers at start (each gives the outside driver's "removed" event):
// begin_handback_tracking() before the hand-back starts counting the handled "removed" events;
// wait_handback_events() waits until those of every given NQN have been handled, or until the limit,
// and ends the counting. The API opens only after it: a late event of the hand-back would otherwise take
// a drive created in the meantime on the same controller for removed. True when all were handled.
void begin_handback_tracking();
bool wait_handback_events(const std::set<std::string>& nqns, std::chrono::milliseconds limit);

// Service mode: registers the device notifications to the service's status handle. False after logging
// "Failed register disk device interface notify" when the machine cannot deliver them.
bool register_device_notifications(platform::ServiceStatusHandle status_handle);
// Unregisters what is registered (at most once; safe to call again).
void unregister_device_notifications();

// Console mode: the thread that receives the notifications in place of a hidden window. start() runs the
// thread, which registers the notifications itself (a failure is only logged); quit() ends it and waits.
class ConsoleEventThread {
 public:
  ConsoleEventThread() = default;
  ~ConsoleEventThread() { quit(); }
  ConsoleEventThread(const ConsoleEventThread&) = delete;
  ConsoleEventThread& operator=(const ConsoleEventThread&) = delete;

  void start();
  void quit();

 private:
  void run();
  void post(const platform::DeviceNotification& n);

  platform::Mutex mu_;
  std::condition_variable cv_;
  std::deque<platform::DeviceNotification> queue_ GUARDED_BY(mu_);
  bool quit_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace vorla
