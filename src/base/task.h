// Tasks: blocking work started on a thread of its own, and its one result.
//
// The program starts every thread that does a piece of work through startTask, as
// the one place that counts them: a task is counted by a waitGroup (the process's,
// unless the caller keeps a group of its own) from its start until the function has
// returned and been destroyed, so whoever must outlive the tasks waits on the group.
// The task handle receives the function's result once; its waits end with the
// result, or early when a context ends or a time passes. A caller that stops waiting
// may drop the handle: the result is then freed by the task when it arrives.
//
// A system that gives no more threads (a process limit reached) is an error that the
// starter reports, never a fault that ends the process: startTask fails, and runSoon,
// for work that must happen all the same, falls back on a reserve thread.
//
// Threading: startTask and runSoon may be called from any thread. The waits and value() may be
// called from several threads at once: the result is written only by the task, before
// it is ready, and not changed after unless a caller does so. Moving a handle is for
// one thread at a time.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/context.h"
#include "base/error.h"

namespace tavik {

// Counts the tasks started without a group of their own. Never destroyed, so that a
// task still running at exit may end its count.
waitGroup& processTasks();

template <class T>
class task;

// Starts `fn()` as a task counted by `group`, and returns the handle of its result.
// Fails with "could not start a thread: <reason>" when the system gives no thread;
// `fn` does not run then.
template <class F>
result<task<std::invoke_result_t<F&>>> startTask(F fn, waitGroup& group = processTasks());

// Runs `fn` as a task of the process, for work that must happen even when the system
// gives no thread (the function that wakes a request when it is cancelled): it then
// runs on the reserve thread, after what was handed to it before, and only when not
// even the reserve could be started, on the caller's thread before runSoon returns.
void runSoon(std::move_only_function<void()> fn);

// Starts the reserve thread of runSoon unless it runs already. Whoever will need
// runSoon later calls it early, while threads are still to be had; cheap once it runs.
void keepReserve();

template <class T>
class task {
 public:
  task(task&&) noexcept = default;
  task& operator=(task&&) noexcept = default;
  task(const task&) = delete;
  task& operator=(const task&) = delete;

  // True once the function has returned.
  bool ready() const { return state_->done.fired(); }

  // Waits until the function has returned.
  void wait() const { state_->done.wait(*context::background()); }
  // Waits until the function has returned (true) or `ctx` ends (false).
  bool wait(const context& ctx) const { return state_->done.wait(ctx); }
  // Waits until the function has returned (true), or `ctx` ends or `deadline`
  // passes (false).
  bool wait(const context& ctx, steadyClock::time_point deadline) const {
    return state_->done.waitUntil(ctx, deadline);
  }
  // Waits until the function has returned (true) or `timeout` passes (false).
  bool waitFor(steadyClock::duration timeout) const { return state_->done.waitFor(timeout); }

  // The function's result. Only after ready(), or a wait that returned true.
  std::add_lvalue_reference_t<T> value() requires(!std::is_void_v<T>) { return *state_->value; }
  std::add_lvalue_reference_t<const T> value() const requires(!std::is_void_v<T>) {
    return *state_->value;
  }

 private:
  template <class F>
  friend result<task<std::invoke_result_t<F&>>> startTask(F fn, waitGroup& group);

  // Shared by the handle and the task; whoever lets go last frees the result.
  struct state {
    event done;
    std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
  };

  explicit task(std::shared_ptr<state> s) : state_(std::move(s)) {}

  std::shared_ptr<state> state_;
};

namespace detail {
// Runs `fn` on a new detached thread, counted by `group` until `fn` has returned
// and been destroyed. Fails with "could not start a thread: <reason>" when no thread
// can be made; the count is then undone and `fn` never runs.
status startThread(std::move_only_function<void()> fn, waitGroup& group);
}  // namespace detail

template <class F>
result<task<std::invoke_result_t<F&>>> startTask(F fn, waitGroup& group) {
  using resultType = std::invoke_result_t<F&>;
  auto s = std::make_shared<typename task<resultType>::state>();
  status started = detail::startThread(
      [s, fn = std::move(fn)]() mutable {
        if constexpr (std::is_void_v<resultType>) {
          fn();
          s->value.emplace();
        } else {
          s->value.emplace(fn());
        }
        s->done.fire();
      },
      group);
  if (!started) return std::unexpected(started.error());
  return task<resultType>(std::move(s));
}

}  // namespace tavik
