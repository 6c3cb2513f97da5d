// A bounded first-in, first-out queue whose waits also end when a context ends.
//
// Safe for any number of producers and consumers on any threads. Waiting uses the
// context's stop token with a condition variable: no polling, no lost wake-ups. Such a
// wait registers a stop callback, which on Windows makes and frees a semaphore of the
// system, so the condition is looked at first and a queue that is ready never waits.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <optional>

#include "base/context.h"
#include "base/mutex.h"

namespace tavik {

template <class T>
class queue {
 public:
  explicit queue(std::size_t capacity) : capacity_(capacity) {}
  queue(const queue&) = delete;
  queue& operator=(const queue&) = delete;

  std::size_t capacity() const { return capacity_; }
  std::size_t size() const {
    mutexLock lock(mu_);
    return items_.size();
  }

  // Puts without waiting; false (and `value` dropped) when the queue is full.
  bool tryPut(T value) {
    {
      mutexLock lock(mu_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
    }
    notEmpty_.notify_one();
    return true;
  }

  // Puts, waiting for room; false (and `value` dropped) when `ctx` ends first.
  bool put(T value, const context& ctx) {
    {
      mutexLock lock(mu_);
      if (items_.size() >= capacity_ &&
          !notFull_.wait(lock.native(), ctx.stopToken(),
                         [&]() REQUIRES(mu_) { return items_.size() < capacity_; })) {
        return false;
      }
      items_.push_back(std::move(value));
    }
    notEmpty_.notify_one();
    return true;
  }

  // Takes without waiting; none when the queue is empty.
  std::optional<T> tryTake() {
    std::optional<T> value;
    {
      mutexLock lock(mu_);
      if (items_.empty()) return std::nullopt;
      value.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    notFull_.notify_one();
    return value;
  }

  // Takes the oldest element, waiting for one; none when `ctx` ends first. When an
  // element is there and the context has ended too, either may be reported.
  std::optional<T> take(const context& ctx) {
    std::optional<T> value;
    {
      mutexLock lock(mu_);
      if (items_.empty() && !notEmpty_.wait(lock.native(), ctx.stopToken(),
                                            [&]() REQUIRES(mu_) { return !items_.empty(); })) {
        return std::nullopt;
      }
      value.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    notFull_.notify_one();
    return value;
  }

 private:
  const std::size_t capacity_;
  mutable mutex mu_;
  std::condition_variable_any notEmpty_;
  std::condition_variable_any notFull_;
  std::deque<T> items_ GUARDED_BY(mu_);
};

}  // namespace tavik
