// ShutdownCleaner and the process cleaner.
#include "vorlaserver/core/cleaner.h"

namespace vorla {

ShutdownCleaner* process_cleaner = nullptr;
std::recursive_mutex* singleton_lock = nullptr;

ShutdownCleaner::~ShutdownCleaner() noexcept { run_all(); }

void ShutdownCleaner::push(Action action) {
  platform::MutexLock lock(mu_);
  actions_.push_front(std::move(action));
}

void ShutdownCleaner::run_all() {
  platform::MutexLock lock(mu_);
  while (!actions_.empty()) {
    // An action is removed before it runs, so one that was run is never run again.
    Action action = std::move(actions_.front());
    actions_.pop_front();
    action();
  }
}

void ShutdownCleaner::clear() {
  platform::MutexLock lock(mu_);
  actions_.clear();
}

size_t ShutdownCleaner::size() {
  platform::MutexLock lock(mu_);
  return actions_.size();
}

std::recursive_mutex& singleton_mutex() {
  static std::recursive_mutex fallback;
  return singleton_lock != nullptr ? *singleton_lock : fallback;
}

bool push_process_release(ShutdownCleaner::Action release) {
  if (process_cleaner == nullptr) return false;
  process_cleaner->push(std::move(release));
  return true;
}

}  // namespace vorla
