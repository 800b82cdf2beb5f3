// ShutdownCleaner: a list of undo actions run newest first. Multi-step set-ups push one action per
// step that succeeded and run the list on failure (or clear it on success); process-wide singletons push
// their release onto the process cleaner, made by the entry point (vorlaserver/core/host/entry.h).
//
// Process-wide singletons (configuration store, event database, ...) are made like this:
//
//   std::lock_guard<std::recursive_mutex> lock(singleton_mutex());
//   if (!instance) { instance = std::make_shared<...>(); push_process_release([] { instance.reset(); }); }
#pragma once

#include <functional>
#include <list>
#include <mutex>

#include "platform/mutex.h"

namespace vorla {

class ShutdownCleaner {
 public:
  using Action = std::function<void()>;

  ShutdownCleaner() = default;
  // Runs every action still held (newest first). An empty action ends the process.
  ~ShutdownCleaner() noexcept;
  ShutdownCleaner(const ShutdownCleaner&) = delete;
  ShutdownCleaner& operator=(const ShutdownCleaner&) = delete;

  // Adds an action to run before every action pushed earlier.
  void push(Action action);
  // Runs the actions newest first and removes them. The lock is held while they run, so an action
  // must not push onto the cleaner that runs it. An empty action raises std::bad_function_call; the
  // actions after it stay in the list, not run.
  void run_all();
  // Removes every action without running it (a set-up that succeeded).
  void clear();
  // Number of actions held.
  size_t size();

 private:
  platform::Mutex mu_;
  std::list<Action> actions_ GUARDED_BY(mu_);  // newest first
};

// Runs at process end, newest first: the singletons' releases, then the logging shutdown. Null before
// the entry point made it and after it was destroyed (and in unit tests).
extern ShutdownCleaner* process_cleaner;
// Held by the singletons' get-or-create functions while they make their instance. Null outside the
// entry point.
extern std::recursive_mutex* singleton_lock;

// *singleton_lock, or a process-wide fallback while there is none (unit tests).
std::recursive_mutex& singleton_mutex();
// Pushes a release onto the process cleaner; false (nothing pushed) when there is none.
bool push_process_release(ShutdownCleaner::Action release);

}  // namespace vorla
