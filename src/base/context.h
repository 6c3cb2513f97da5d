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
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace tavik {

using Clock = std::chrono::steady_clock;

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context {
 public:
  // The root of every tree: never ends, has no deadline.
  static ContextPtr background();
  // A child that ends when `parent` ends or when cancel() is called on it.
  static ContextPtr withCancel(const ContextPtr& parent);
  // A child that also ends when `deadline` passes (with the deadline error).
  static ContextPtr withDeadline(const ContextPtr& parent, Clock::time_point deadline);
  static ContextPtr withTimeout(const ContextPtr& parent, Clock::duration timeout);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Ends this context and its descendants with cancelledError(). Idempotent; a
  // context that has ended keeps its first error.
  void cancel();

  bool done() const { return ended_.load(std::memory_order_acquire); }
  // None while the context runs; cancelledError() or deadlineExceededError() after.
  std::optional<Error> err() const;

  // Blocks until the context ends.
  void wait() const;
  // Blocks until the context ends or `timeout` passes; true when it ended.
  bool waitFor(Clock::duration timeout) const;

  // Requested exactly when the context ends; for std::condition_variable_any waits.
  std::stop_token stopToken() const { return source_.get_token(); }

  // A function that runs once, on a thread of its own, when the context ends (at
  // once if it has ended already). Withdrawing it (stop(), or destroying the handle)
  // keeps it from starting; stop() tells whether it was withdrawn before it started.
  class AfterFunc {
   public:
    AfterFunc() = default;
    AfterFunc(AfterFunc&&) noexcept = default;
    AfterFunc& operator=(AfterFunc&&) noexcept;
    ~AfterFunc();
    // True when this call kept the function from starting; false when it had
    // already started (or ran, or was stopped before).
    bool stop();

   private:
    friend class Context;
    struct State;
    std::shared_ptr<State> state_;
  };
  [[nodiscard]] AfterFunc afterFunc(std::function<void()> fn);

 private:
  Context() = default;
  void end(const Error& err);
  static void link(const ContextPtr& parent, const ContextPtr& child);

  std::stop_source source_;
  std::atomic<bool> ended_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<Error> err_;  // guarded by mu_
  ContextPtr parent_;         // keeps the parent alive while the child lives
  std::unique_ptr<std::stop_callback<std::function<void()>>> parentLink_;
  std::uint64_t timerId_ = 0;
};

// Counts running tasks; wait() returns when the count is back at zero.
class WaitGroup {
 public:
  void add(int n = 1);
  void done();
  void wait();
  // True when the count reached zero within `timeout`.
  bool waitFor(Clock::duration timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// A one-shot signal: fire() once, and every waiter, present or future, goes on.
class Event {
 public:
  void fire();
  bool fired() const;
  // Waits until fired or `ctx` ends; true when fired.
  bool wait(const Context& ctx);
  // Waits until fired or `timeout` passes; true when fired.
  bool waitFor(Clock::duration timeout);

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool fired_ = false;
};

}  // namespace tavik
