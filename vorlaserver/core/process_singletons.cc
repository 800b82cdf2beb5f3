// The process-wide singletons' lock and release list. Apart from the entry point, so that a singleton's
// source does not bring the whole server with it into a program that links only that source (the fuzz
// targets of the stored-input readers).
#include <mutex>

#include "vorlaserver/core/entry.h"

namespace vorla {

ShutdownCleaner* process_cleaner = nullptr;
std::recursive_mutex* singleton_lock = nullptr;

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
