// What each lock guards, said where the compiler can check it: clang's thread-safety analysis
// (-Wthread-safety) proves that every read and write of a guarded member happens with its lock
// held, and that a function's lock requirements are met by its callers. Other compilers see
// plain code.
//
//   mutex mu_;
//   int count_ GUARDED_BY(mu_) = 0;
//   void bump() EXCLUDES(mu_) {
//     mutexLock lock(mu_);
//     count_++;
//   }
//
// A condition variable waits on the lock of a mutexLock; write the wait as a loop around
// `wait(lock)` so that the condition is read where the analysis sees the lock held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define TW_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TW_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TW_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TW_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TW_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TW_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) TW_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define REQUIRES(...) TW_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) TW_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) TW_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TW_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) TW_THREAD_ANNOTATION(lock_returned(x))
#define ASSERT_CAPABILITY(x) TW_THREAD_ANNOTATION(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS TW_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace tw {

// std::mutex as a capability the analysis knows.
class CAPABILITY("mutex") mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  // Tells the analysis that this lock is held where it cannot see it: the same lock reached
  // through another object (`c->owner.mu` where `mu` is held). Checks nothing at run time.
  void assertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class condVar;
  std::mutex mu_;
};

// Holds `mu` for the scope, as std::lock_guard does; unlock() and lock() let go of it and take
// it again within the scope.
class SCOPED_CAPABILITY mutexLock {
 public:
  explicit mutexLock(mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~mutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  mutexLock(const mutexLock&) = delete;
  mutexLock& operator=(const mutexLock&) = delete;

  void unlock() RELEASE() {
    held_ = false;
    mu_.unlock();
  }
  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  friend class condVar;
  mutex& mu_;
  bool held_ = true;
};

// std::condition_variable over a mutexLock: a wait lets go of the lock and has it again when it
// returns.
class condVar {
 public:
  void wait(mutexLock& lock) {
    std::unique_lock<std::mutex> held(lock.mu_.mu_, std::adopt_lock);
    cv_.wait(held);
    held.release();
  }
  // False when the deadline passed.
  template <class Clock, class Duration>
  bool waitUntil(mutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline) {
    std::unique_lock<std::mutex> held(lock.mu_.mu_, std::adopt_lock);
    bool woken = cv_.wait_until(held, deadline) == std::cv_status::no_timeout;
    held.release();
    return woken;
  }
  template <class Rep, class Period>
  bool waitFor(mutexLock& lock, const std::chrono::duration<Rep, Period>& d) {
    return waitUntil(lock, std::chrono::steady_clock::now() + d);
  }
  void notifyOne() { cv_.notify_one(); }
  void notifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace tw
