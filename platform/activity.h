// The machine's activity count: the stand-ins of polled hardware (the emulated NVMe controllers, the GPU
// stand-in's warp threads, the outside driver's notification thread) wait on it when they find nothing to
// do, instead of spinning or sleeping in short steps, so an idle machine costs (almost) nothing. Only a
// poller busy a moment ago watches the count briefly before it sleeps (ActivityBound).
//
// Anything that makes work visible to a poller (a doorbell, a completion entry, a notification bit) calls
// activity_signal() afterwards, naming the kind of poller the work is for. The count is one word shared by
// every process of the machine (beside the physical-memory file), so a doorbell rung in one process wakes
// the pollers of the other. A waiter always returns within the bound it gives, so a producer that does not
// signal costs latency, never correctness.
//
//   ActivityWord* a = activity_word();                  // once, when the poller starts
//   ActivityBound bound(20ms, 500ms);
//   ...
//   ActivityWait w(a, kActivityDevice);                 // registers the waiter and takes the count
//   if (poll_once() == 0) bound.wait(w); else bound.reset();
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

// Who a signal is for. A waiter names the kinds of work it waits for and a signal wakes the sleeping
// waiters of its kinds only, so a doorbell does not wake the warps nor a completion the controllers. The
// count moves with every signal of any kind: a waiter registered before a signal never sleeps through it.
enum ActivityKind : uint32_t {
  kActivityGpu = 1u,     // the GPU stand-in's warps: group submissions, member completions, host writes
  kActivityDevice = 2u,  // emulated controllers and the doorbell forwarder: doorbells and registers
  kActivityDriver = 4u,  // the outside driver's notification thread: completion notify bits
  kActivityPort = 8u,    // the Storport stand-in's timer thread: requests started, timers set
  // Narrower kinds of GPU work, for the warps of a kernel that names them (GpuKernel::wake_kinds); a
  // kActivityGpu signal still wakes every warp.
  kActivityGpuDrives = 16u,  // completions posted on the drives' queues
  kActivityGpuQueues = 32u,  // commands on the drive groups' submission queues
  kActivityGpuAny = kActivityGpu | kActivityGpuDrives | kActivityGpuQueues,
  // The thread that holds a claim (activity_claim): it gets the signals of the kinds it claimed.
  kActivityTaker = 64u,
  kActivityAll = 0xFFFFFFFFu,
};

// Device channels. A device with a register page of its own (an emulated controller's doorbell page) waits
// for kActivityDevice | activity_device_channel(n) and marks the page with activity_mark_page(); a write to
// a marked page then signals that channel alone (activity_page_kinds), so a doorbell wakes its own device
// rather than every device of the machine. Unmarked pages (a page the outside driver forwards) keep the
// signal for all devices. Channels may be shared: a shared one costs a needless wake, never a lost one.
constexpr uint32_t kActivityDeviceChannels = 0xFFFFFF00u;
inline uint32_t activity_device_channel(uint64_t n) { return 1u << (8 + n % 24); }
// Writes the mark into the last 8 bytes of the 4 KiB page at page (which nothing else may use).
void activity_mark_page(void* page, uint32_t kinds);
// The kinds a write to the register at reg is for: the mark of its page, else kActivityDevice.
uint32_t activity_page_kinds(const void* reg);

// The count now (it moves with every signal).
uint32_t activity_count(const ActivityWord* w);

// Moves the count and wakes the waiters of w that wait for any of kinds (a system call only when one of
// them went to sleep since the last wake of its kinds).
void activity_signal(ActivityWord* w, uint32_t kinds = kActivityAll);

// A thread that waits for an answer a poller would hand it (a completion the driver's notification thread
// would take) may claim that poller's kinds and take the work itself, one hand-off fewer: while the claim
// holds, a signal of a claimed kind wakes the waiters of kActivityTaker instead of the poller. One claim at a
// time per word: false when another thread holds one. After activity_release() the releaser looks for work
// once more: a signal that went to it just before the release is not seen by the poller.
bool activity_claim(ActivityWord* w, uint32_t kinds);
void activity_release(ActivityWord* w);

// One wait for activity. Construct it before the last look for work: a signal that comes after the
// construction ends the wait at once, whatever its kinds; a signal during the sleep ends it when it is for
// one of the waiter's kinds.
class ActivityWait {
 public:
  explicit ActivityWait(ActivityWord* w, uint32_t kinds = kActivityAll);
  ~ActivityWait();
  ActivityWait(const ActivityWait&) = delete;
  ActivityWait& operator=(const ActivityWait&) = delete;
  // Returns when the count moved since construction, or after at most max; true when it moved. For the
  // first `watch` of it the thread watches the count instead of sleeping, and then also ends the wait for
  // a signal of any kind.
  bool wait(std::chrono::microseconds max, std::chrono::microseconds watch = std::chrono::microseconds(0));

 private:
  ActivityWord* word_;
  uint32_t kinds_;
  uint32_t seen_;
};

// The bound of a poller's waits. Right after activity the poller waits briefly (a producer that does not
// signal costs at most `first`); every wait that ends with the machine still quiet doubles the bound, up to
// `longest`, so a machine left alone wakes its pollers only now and then. Activity resets it. A poller
// whose answer is due (expect(): a doorbell it, or its process, just rang) watches the count until then
// before it sleeps, when the process may run on four processors or more: a wake-up costs more than the
// watching. Others sleep at once: work that comes when a request does, not in answer to anything the
// poller did, is as likely to come long after.
//
//   ActivityBound bound(std::chrono::milliseconds(20), std::chrono::milliseconds(500));
//   ...
//   if (rang_a_doorbell) bound.expect(std::chrono::steady_clock::now() + answer_time);
//   if (found_work) bound.reset(); else bound.wait(w);
class ActivityBound {
 public:
  ActivityBound(std::chrono::microseconds first, std::chrono::microseconds longest)
      : first_(first), longest_(longest < first ? first : longest), now_(first) {}
  // The bound the next wait takes.
  std::chrono::microseconds current() const { return now_; }
  // Takes the outcome of a wait: true (activity) resets the bound, false doubles it up to `longest`.
  void after(bool moved) { now_ = moved ? first_ : (now_ * 2 > longest_ ? longest_ : now_ * 2); }
  // Takes work found: the bound starts over.
  void reset() { now_ = first_; }
  // An answer is due by `until`: waits before then watch for it.
  void expect(std::chrono::steady_clock::time_point until) {
    if (until > due_) due_ = until;
  }
  // Waits with the current bound and takes the outcome; true when the count moved.
  bool wait(ActivityWait& w) {
    const bool moved = w.wait(now_, watch());
    after(moved);
    return moved;
  }

 private:
  // How long the next wait watches the count before it sleeps.
  std::chrono::microseconds watch() const;

  std::chrono::microseconds first_;
  std::chrono::microseconds longest_;
  std::chrono::microseconds now_;
  std::chrono::steady_clock::time_point due_{};
};

}  // namespace vorla::platform
