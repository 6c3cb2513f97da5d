// Cancellation contexts: a tree in which ending a context ends all its descendants.
//
// A context ends once, either by cancel() (err() is cancelledError()) or because its
// deadline passed (err() is deadlineExceededError()); a child ends with its parent's
// error when the parent ends first. Waiting on a context together with a condition of
// one's own uses the context's stop token with std::condition_variable_any, so it
// never polls. All member functions are safe to call from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/error.h"
#include "base/mutex.h"

namespace tavik {

using steadyClock = std::chrono::steady_clock;

class context;
using contextPtr = std::shared_ptr<context>;

class context {
 public:
  // The root of every tree: never ends, has no deadline.
  static contextPtr background();
  // A child that ends when `parent` ends or when cancel() is called on it.
  static contextPtr withCancel(const contextPtr& parent);
  // A child that also ends when `deadline` passes (with the deadline error). When the
  // timer's thread cannot be started, the child ends at once with that failure.
  static contextPtr withDeadline(const contextPtr& parent, steadyClock::time_point deadline);
  static contextPtr withTimeout(const contextPtr& parent, steadyClock::duration timeout);

  ~context();
  context(const context&) = delete;
  context& operator=(const context&) = delete;

  // Ends this context and its descendants with cancelledError(). Idempotent; a
  // context that has ended keeps its first error.
  void cancel();

  bool done() const { return ended_.load(std::memory_order_acquire); }
  // None while the context runs; cancelledError() or deadlineExceededError() after
  // (or the failure to start the deadline's timer).
  std::optional<error> err() const;

  // Blocks until the context ends.
  void wait() const;
  // Blocks until the context ends or `timeout` passes; true when it ended.
  bool waitFor(steadyClock::duration timeout) const;

  // Requested exactly when the context ends; for std::condition_variable_any waits.
  std::stop_token stopToken() const { return source_.get_token(); }

  // A function that runs once, by runSoon (base/task.h), when the context ends (at
  // once if it has ended already). Withdrawing it (stop(), or destroying the handle)
  // keeps it from starting; stop() tells whether it was withdrawn before it started.
  class afterFuncHandle {
   public:
    afterFuncHandle() = default;
    afterFuncHandle(afterFuncHandle&&) noexcept = default;
    afterFuncHandle& operator=(afterFuncHandle&&) noexcept;
    ~afterFuncHandle();
    // True when this call kept the function from starting; false when it had
    // already started (or ran, or was stopped before).
    bool stop();

   private:
    friend class context;
    struct state;
    std::shared_ptr<state> state_;
  };
  [[nodiscard]] afterFuncHandle afterFunc(std::function<void()> fn);

 private:
  context() = default;
  void end(const error& err);
  static void link(const contextPtr& parent, const contextPtr& child);

  std::stop_source source_;
  std::atomic<bool> ended_{false};
  mutable mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<error> err_ GUARDED_BY(mu_);
  contextPtr parent_;  // keeps the parent alive while the child lives
  std::unique_ptr<std::stop_callback<std::function<void()>>> parentLink_;
  std::uint64_t timerId_ = 0;
};

// Counts running tasks; wait() returns when the count is back at zero.
class waitGroup {
 public:
  void add(int n = 1);
  void done();
  void wait();
  // True when the count reached zero within `timeout`.
  bool waitFor(steadyClock::duration timeout);

 private:
  mutex mu_;
  std::condition_variable cv_;
  int count_ GUARDED_BY(mu_) = 0;
};

// A one-shot signal: fire() once, and every waiter, present or future, goes on.
class event {
 public:
  void fire();
  bool fired() const;
  // Waits until fired or `ctx` ends; true when fired.
  bool wait(const context& ctx);
  // Waits until fired, `ctx` ends or `deadline` passes; true when fired.
  bool waitUntil(const context& ctx, steadyClock::time_point deadline);
  // Waits until fired or `timeout` passes; true when fired.
  bool waitFor(steadyClock::duration timeout);

 private:
  mutable mutex mu_;
  std::condition_variable_any cv_;
  bool fired_ GUARDED_BY(mu_) = false;
};

}  // namespace tavik
