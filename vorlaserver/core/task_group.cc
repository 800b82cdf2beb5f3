// TaskGroup.
#include "vorlaserver/core/task_group.h"

#include <exception>

namespace vorla {

TaskGroup::~TaskGroup() {
  platform::MutexLock lock(mu_);
  for (auto& t : tasks_) {
    if (t.thread.joinable()) t.thread.join();
  }
}

void TaskGroup::add(Job job) {
  std::packaged_task<int32_t()> task(std::move(job));
  AsyncTask at;
  // Must come before the move into the thread, which leaves task without its shared state.
  at.future = task.get_future();
  at.thread = std::thread(std::move(task));
  platform::MutexLock lock(mu_);
  tasks_.push_back(std::move(at));
}

int32_t TaskGroup::wait_all() {
  platform::MutexLock lock(mu_);
  int32_t result = 0;
  std::exception_ptr first_error;
  for (auto& t : tasks_) {
    try {
      int32_t r = t.future.get();
      if (r != 0) result = r;
    } catch (...) {
      if (!first_error) first_error = std::current_exception();
    }
    // Outside the try, so the thread of a job that threw is joined too.
    t.thread.join();
  }
  // Emptied before the rethrow, so the group can be used again after a failed job.
  tasks_.clear();
  if (first_error) std::rethrow_exception(first_error);
  return result;
}

}  // namespace vorla
