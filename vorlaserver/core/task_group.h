// TaskGroup: runs integer-returning jobs, each on a thread of its own started at once, and joins them
// all. Used for per-drive work in parallel (creation, preparation, teardown, wipes).
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <thread>

#include "platform/mutex.h"

namespace vorla {

class TaskGroup {
 public:
  using Job = std::function<int32_t()>;

  TaskGroup() = default;
  // Joins every thread still running; results not collected are dropped.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts job on a new thread. Raises std::system_error when no thread can be made (the job is then
  // not added). A job must not add to the group that waits for it.
  void add(Job job);
  // Waits for every job in the order of add and joins its thread, then empties the group. Returns the
  // last non-zero result in that order, or 0 (also for an empty group). A job that threw has its
  // exception raised again here, after every thread has been joined.
  [[nodiscard]] int32_t wait_all();

 private:
  struct AsyncTask {
    std::future<int32_t> future;
    std::thread thread;
  };

  platform::Mutex mu_;
  std::list<AsyncTask> tasks_ GUARDED_BY(mu_);  // in the order of add
};

}  // namespace vorla
