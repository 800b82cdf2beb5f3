// ShutdownCleaner: a list of undo actions run newest first. Multi-step set-ups push one action per
// step that succeeded and run the list on failure (or clear it on success); process-wide singletons push
// their release onto the process cleaner (vorlaserver/core/entry.h).
#pragma once

#include <functional>
#include <list>
#include <mutex>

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
  std::mutex mu_;
  std::list<Action> actions_;  // newest first; GUARDED_BY(mu_)
};

}  // namespace vorla
