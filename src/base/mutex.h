// A mutex and a scoped lock that Clang's thread-safety analysis understands.
//
// std::mutex and std::lock_guard carry no annotations, so members marked
// GUARDED_BY a std::mutex could not be checked. tavik::mutex is a std::mutex with
// them; mutexLock holds one for its scope. Waits on a condition variable go through
// mutexLock::native(): the wait gives the mutex up and takes it back before it
// returns, so to the analysis the lock is held throughout, and a predicate that reads
// guarded members says so with REQUIRES(mu) on the lambda.
//
// Threading: as std::mutex.
#pragma once

#include <mutex>

#include "base/thread_annotations.h"

namespace tavik {

class CAPABILITY("mutex") mutex {
 public:
  mutex() = default;
  mutex(const mutex&) = delete;
  mutex& operator=(const mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  // Takes the mutex if it is free; true when it did.
  bool tryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class mutexLock;
  std::mutex mu_;
};

// Holds `mu` from its construction to its end.
class SCOPED_CAPABILITY mutexLock {
 public:
  explicit mutexLock(mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~mutexLock() RELEASE() {}
  mutexLock(const mutexLock&) = delete;
  mutexLock& operator=(const mutexLock&) = delete;

  // Gives the mutex up before the scope ends (work that must not run under it), and
  // takes it back.
  void unlock() RELEASE() { lock_.unlock(); }
  void lock() ACQUIRE() { lock_.lock(); }

  // The lock for std::condition_variable(_any) waits, which give the mutex up while
  // they sleep and hold it again when they return. Not for unlocking by hand.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace tavik
