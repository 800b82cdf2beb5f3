// Locks the compiler checks: a mutex and its scoped lock carrying Clang's thread-safety attributes, and the
// macros that state which lock guards a field (GUARDED_BY) or must be held by a caller (REQUIRES). Under
// clang with -Wthread-safety a field touched without its lock fails the build; other compilers see plain
// std::mutex code (the macros expand to nothing).
//
// Waiting on a condition variable: MutexLock::native() is the std::unique_lock underneath, for
// std::condition_variable and platform::Clock::wait_for. The analysis does not see into a predicate lambda:
// its body states the lock it runs under with `mu.assert_held()` (free at run time).
#pragma once

#include <mutex>

#if defined(__clang__)
#define VORLA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VORLA_THREAD_ANNOTATION(x)
#endif

// gRPC's headers bring abseil's legacy annotations, some under the same names and with the same meaning:
// those already defined are kept.
#define CAPABILITY(x) VORLA_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VORLA_THREAD_ANNOTATION(scoped_lockable)
#ifndef GUARDED_BY
#define GUARDED_BY(x) VORLA_THREAD_ANNOTATION(guarded_by(x))
#endif
#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(x) VORLA_THREAD_ANNOTATION(pt_guarded_by(x))
#endif
#ifndef ACQUIRED_BEFORE
#define ACQUIRED_BEFORE(...) VORLA_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#endif
#ifndef ACQUIRED_AFTER
#define ACQUIRED_AFTER(...) VORLA_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#endif
#define REQUIRES(...) VORLA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) VORLA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VORLA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VORLA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VORLA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VORLA_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) VORLA_THREAD_ANNOTATION(lock_returned(x))
#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS VORLA_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif

namespace vorla::platform {

// A non-recursive mutex. Also BasicLockable, so std::scoped_lock and friends accept it (unchecked).
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis the caller holds this mutex (a predicate run by a condition variable's wait, a
  // callback the holder invokes). Checks nothing at run time.
  void assert_held() const ASSERT_CAPABILITY(this) {}

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds a Mutex for its scope. unlock() and lock() let a scope give the mutex up for a while.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() ACQUIRE() { lock_.lock(); }
  void unlock() RELEASE() { lock_.unlock(); }
  // The lock underneath, for a condition variable's wait (which gives the mutex up and takes it again
  // before returning, so the holder's view is unchanged).
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace vorla::platform
