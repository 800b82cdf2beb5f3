// The activity count as a futex word in a small file beside the physical-memory file (shared by every
// process that maps that file), or a word of this process when there is no physical memory.
#include "platform/activity.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

#include "platform/phys_mem.h"

namespace vorla::platform {

struct ActivityWord {
  std::atomic<uint32_t> count;
  // Kinds of which a waiter may sleep without having been woken yet: a waiter sets its kinds right before
  // it sleeps, the signal that wakes them clears them. Signals that find their kinds clear skip the wake,
  // a system call (and an expensive one in a virtual machine) that would find nobody new to wake.
  std::atomic<uint32_t> armed;
  // The kinds a thread claimed (activity_claim), or 0: their signals are the claimant's (kActivityTaker).
  std::atomic<uint32_t> claimed;
};
static_assert(std::atomic<uint32_t>::is_always_lock_free && sizeof(ActivityWord) == 12);

namespace {

ActivityWord g_local{};

// The shared word of the physical memory at path; mapped once per path and kept (a handful per process).
ActivityWord* shared_word(const std::string& path) {
  static std::mutex mu;
  static std::map<std::string, ActivityWord*> words;
  std::lock_guard<std::mutex> lock(mu);
  auto it = words.find(path);
  if (it != words.end()) return it->second;
  ActivityWord* w = &g_local;
  int fd = ::open((path + ".wake").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    if (::ftruncate(fd, 4096) == 0) {
      void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (p != MAP_FAILED) w = static_cast<ActivityWord*>(p);
    }
    ::close(fd);
  }
  words.emplace(path, w);
  return w;
}

// Shared (not process-private) futex operations: the word may be mapped by several processes.
long futex(std::atomic<uint32_t>* addr, int op, uint32_t val, const timespec* ts, uint32_t bits) {
  return ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(addr), op, val, ts, nullptr, bits);
}

}  // namespace

ActivityWord* activity_word(const PhysMem* pm) { return pm ? shared_word(pm->path()) : &g_local; }

ActivityWord* activity_word() { return activity_word(phys_mem().get()); }

namespace {
constexpr uint64_t kPageMark = 0x4B41575600000000ull;  // the high half of a page's mark; kinds in the low half
std::atomic_ref<uint64_t> page_mark(const void* page_or_reg) {
  const uintptr_t end = (reinterpret_cast<uintptr_t>(page_or_reg) & ~uintptr_t{4095}) + 4096 - 8;
  return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(end));
}
}  // namespace

void activity_mark_page(void* page, uint32_t kinds) { page_mark(page).store(kPageMark | kinds, std::memory_order_release); }

uint32_t activity_page_kinds(const void* reg) {
  if (reg == nullptr) return kActivityDevice;
  const uint64_t m = page_mark(reg).load(std::memory_order_acquire);
  const uint32_t kinds = static_cast<uint32_t>(m);
  return (m & ~0xFFFFFFFFull) == kPageMark && kinds != 0 ? kinds : kActivityDevice;
}

uint32_t activity_count(const ActivityWord* w) { return w->count.load(std::memory_order_seq_cst); }

bool activity_claim(ActivityWord* w, uint32_t kinds) {
  uint32_t none = 0;
  return w->claimed.compare_exchange_strong(none, kinds & ~uint32_t{kActivityTaker}, std::memory_order_seq_cst);
}

void activity_release(ActivityWord* w) {
  w->claimed.store(0, std::memory_order_seq_cst);
  // The releaser's last look for work comes after this: work published before a signal that still went to
  // the claimant is visible to it.
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

void activity_signal(ActivityWord* w, uint32_t kinds) {
  w->count.fetch_add(1, std::memory_order_seq_cst);
  const uint32_t claimed = w->claimed.load(std::memory_order_seq_cst);
  if ((kinds & claimed) != 0) kinds = (kinds & ~claimed) | kActivityTaker;
  if (kinds == 0 || (w->armed.load(std::memory_order_seq_cst) & kinds) == 0) return;
  if ((w->armed.fetch_and(~kinds, std::memory_order_seq_cst) & kinds) == 0) return;
  futex(&w->count, FUTEX_WAKE_BITSET, INT_MAX, nullptr, kinds);
}

ActivityWait::ActivityWait(ActivityWord* w, uint32_t kinds) : word_(w), kinds_(kinds == 0 ? kActivityAll : kinds) {
  seen_ = word_->count.load(std::memory_order_seq_cst);
}

ActivityWait::~ActivityWait() = default;

bool ActivityWait::wait(std::chrono::microseconds max, std::chrono::microseconds watch) {
  if (word_->count.load(std::memory_order_seq_cst) != seen_) return true;
  if (watch.count() > 0) {
    // Watched in short rounds; between rounds the thread yields its processor to anything else that is
    // ready to run there, so a watcher never holds back the work it waits for.
    const auto until = std::chrono::steady_clock::now() + std::min(watch, max);
    do {
      for (int i = 0; i < 64; ++i) {
        if (word_->count.load(std::memory_order_relaxed) != seen_) return true;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      }
      ::sched_yield();
    } while (std::chrono::steady_clock::now() < until);
  }
  // Armed before the last look at the count: a signal after the look finds the kinds armed and wakes the
  // sleep; one before it moved the count, and the wait returns at once.
  word_->armed.fetch_or(kinds_, std::memory_order_seq_cst);
  if (word_->count.load(std::memory_order_seq_cst) != seen_) return true;
  // The bitset wait takes an absolute time on the monotonic clock.
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  const int64_t ns = static_cast<int64_t>(ts.tv_nsec) + (max.count() % 1000000) * 1000;
  ts.tv_sec += static_cast<time_t>(max.count() / 1000000 + ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  futex(&word_->count, FUTEX_WAIT_BITSET, seen_, &ts, kinds_);
  return word_->count.load(std::memory_order_seq_cst) != seen_;
}

std::chrono::microseconds ActivityBound::watch() const {
  // A wake-up costs tens of microseconds in a virtual machine, more than a request's work at each thread it
  // crosses, so a poller watches for an answer it knows is due. With fewer than four processors the
  // watchers would only take turns with the threads doing the work.
  constexpr auto kLongest = std::chrono::microseconds(300);
  static const bool enough_processors = [] {
    cpu_set_t set;
    return ::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) >= 4;  // the processors it may use
  }();
  if (!enough_processors) return std::chrono::microseconds(0);
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(due_ - std::chrono::steady_clock::now());
  return left.count() <= 0 ? std::chrono::microseconds(0) : std::min(left, kLongest);
}

}  // namespace vorla::platform
