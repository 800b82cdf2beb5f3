// The machine's activity count: the stand-ins of polled hardware (the emulated NVMe controllers, the GPU
// stand-in's warp threads, the outside driver's notification thread) wait on it when they find nothing to
// do, instead of spinning or sleeping in short steps, so an idle machine costs (almost) nothing.
//
// Anything that makes work visible to a poller (a doorbell, a completion entry, a notification bit) calls
// activity_signal() afterwards. The count is one word shared by every process of the machine (beside the
// physical-memory file), so a doorbell rung in one process wakes the pollers of the other. A waiter always
// returns within the bound it gives, so a producer that does not signal costs latency, never correctness.
//
//   ActivityWord* a = activity_word();   // once, when the poller starts
//   ...
//   ActivityWait w(a);                   // registers the waiter and takes the count
//   if (poll_once() == 0) w.wait(std::chrono::milliseconds(20));
#pragma once

#include <chrono>
#include <cstdint>

namespace vorla::platform {

struct ActivityWord;

class PhysMem;

// The word of the machine whose physical memory is pm (a word of this process's own when pm is null).
// Never null; valid for the life of the process. Pollers take it once.
ActivityWord* activity_word(const PhysMem* pm);
// The word of the process-wide physical memory (phys_mem()).
ActivityWord* activity_word();

// The count now (it moves with every signal).
uint32_t activity_count(const ActivityWord* w);

// Wakes every waiter of w (a system call only when somebody waits).
void activity_signal(ActivityWord* w);

// One wait for activity. Construct it before the last look for work: a signal that comes after the
// construction ends the wait at once.
class ActivityWait {
 public:
  explicit ActivityWait(ActivityWord* w);
  ~ActivityWait();
  ActivityWait(const ActivityWait&) = delete;
  ActivityWait& operator=(const ActivityWait&) = delete;
  // Returns when the count moved since construction, or after at most max.
  void wait(std::chrono::microseconds max);

 private:
  ActivityWord* word_;
  uint32_t seen_;
};

}  // namespace vorla::platform
