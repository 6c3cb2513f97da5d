#include "base/context.h"

#include <map>

#include "base/task.h"

namespace tavik {
namespace {

// One thread that ends contexts whose deadline has passed. Contexts are held weakly,
// so a context that is dropped before its deadline costs nothing but its entry.
class deadlineTimer {
 public:
  static deadlineTimer& instance() {
    // Leaked on purpose: contexts may still be ended while static objects are
    // being destroyed at exit.
    static deadlineTimer* timer = new deadlineTimer;
    return *timer;
  }

  // Fails only while the timer's thread cannot be started; a later call tries again.
  result<std::uint64_t> schedule(steadyClock::time_point at, std::weak_ptr<context> ctx,
                                 std::function<void(const contextPtr&)> fire) {
    mutexLock lock(mu_);
    if (!running_) {
      // A group of its own, since the thread never ends: nobody waits for it.
      static waitGroup* const group = new waitGroup;
      if (status started = detail::startThread([this] { loop(); }, *group); !started) {
        return std::unexpected(started.error());
      }
      running_ = true;
    }
    const std::uint64_t id = ++lastId_;
    entries_.emplace(std::make_pair(at, id), timerEntry{std::move(ctx), std::move(fire)});
    cv_.notify_one();
    return id;
  }

 private:
  struct timerEntry {
    std::weak_ptr<context> ctx;
    std::function<void(const contextPtr&)> fire;
  };

  void loop() {
    mutexLock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock.native());
        continue;
      }
      auto first = entries_.begin();
      if (steadyClock::now() < first->first.first) {
        cv_.wait_until(lock.native(), first->first.first);
        continue;
      }
      timerEntry entry = std::move(first->second);
      entries_.erase(first);
      lock.unlock();
      if (contextPtr ctx = entry.ctx.lock()) entry.fire(ctx);
      lock.lock();
    }
  }

  mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<steadyClock::time_point, std::uint64_t>, timerEntry> entries_ GUARDED_BY(mu_);
  std::uint64_t lastId_ GUARDED_BY(mu_) = 0;
  bool running_ GUARDED_BY(mu_) = false;
};

}  // namespace

struct context::afterFuncHandle::state {
  enum : int { kPending, kStarted, kStopped };
  std::atomic<int> phase{kPending};
  std::function<void()> fn;
  std::unique_ptr<std::stop_callback<std::function<void()>>> callback;
};

contextPtr context::background() {
  static const contextPtr root(new context);
  return root;
}

contextPtr context::withCancel(const contextPtr& parent) {
  contextPtr child(new context);
  link(parent, child);
  return child;
}

contextPtr context::withDeadline(const contextPtr& parent, steadyClock::time_point deadline) {
  contextPtr child = withCancel(parent);
  if (steadyClock::now() >= deadline) {
    child->end(deadlineExceededError());
    return child;
  }
  result<std::uint64_t> timer = deadlineTimer::instance().schedule(
      deadline, child, [](const contextPtr& ctx) { ctx->end(deadlineExceededError()); });
  // Without a timer the deadline could pass unnoticed: the context ends at once instead,
  // and whatever it bounds fails rather than waiting without a limit.
  if (!timer) {
    child->end(timer.error());
    return child;
  }
  child->timerId_ = *timer;
  return child;
}

contextPtr context::withTimeout(const contextPtr& parent, steadyClock::duration timeout) {
  return withDeadline(parent, steadyClock::now() + timeout);
}

void context::link(const contextPtr& parent, const contextPtr& child) {
  child->parent_ = parent;
  // The callback holds a plain pointer: it is destroyed (and so deregistered, waiting
  // for a running call) in the child's destructor, before the child goes away.
  context* raw = child.get();
  context* up = parent.get();
  child->parentLink_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      parent->stopToken(), std::function<void()>([raw, up] {
        std::optional<error> e = up->err();
        raw->end(e ? *e : cancelledError());
      }));
}

context::~context() { parentLink_.reset(); }

void context::cancel() { end(cancelledError()); }

void context::end(const error& err) {
  {
    mutexLock lock(mu_);
    if (err_) return;
    err_ = err;
    ended_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
  // Runs the children's links and the after-functions' callbacks on this thread.
  source_.request_stop();
}

std::optional<error> context::err() const {
  if (!done()) return std::nullopt;
  mutexLock lock(mu_);
  return err_;
}

void context::wait() const {
  mutexLock lock(mu_);
  cv_.wait(lock.native(), [this]() REQUIRES(mu_) { return err_.has_value(); });
}

bool context::waitFor(steadyClock::duration timeout) const {
  mutexLock lock(mu_);
  return cv_.wait_for(lock.native(), timeout, [this]() REQUIRES(mu_) { return err_.has_value(); });
}

context::afterFuncHandle context::afterFunc(std::function<void()> fn) {
  // The function must run even when the system gives no new thread by the time the
  // context ends, or a request waiting on a silent server would never wake.
  keepReserve();
  afterFuncHandle handle;
  auto state = std::make_shared<afterFuncHandle::state>();
  state->fn = std::move(fn);
  handle.state_ = state;
  // The callback keeps only a weak reference, so a handle that is dropped after
  // the function started does not keep the state alive needlessly.
  std::weak_ptr<afterFuncHandle::state> weak = state;
  state->callback = std::make_unique<std::stop_callback<std::function<void()>>>(
      stopToken(), std::function<void()>([weak] {
        std::shared_ptr<afterFuncHandle::state> s = weak.lock();
        if (!s) return;
        int expected = afterFuncHandle::state::kPending;
        if (!s->phase.compare_exchange_strong(expected, afterFuncHandle::state::kStarted)) return;
        runSoon(std::move(s->fn));
      }));
  return handle;
}

context::afterFuncHandle& context::afterFuncHandle::operator=(afterFuncHandle&& other) noexcept {
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

context::afterFuncHandle::~afterFuncHandle() { stop(); }

bool context::afterFuncHandle::stop() {
  if (!state_) return false;
  int expected = state::kPending;
  const bool withdrawn = state_->phase.compare_exchange_strong(expected, state::kStopped);
  // Deregisters the callback; waits if it is running on another thread right now.
  state_->callback.reset();
  state_.reset();
  return withdrawn;
}

void waitGroup::add(int n) {
  mutexLock lock(mu_);
  count_ += n;
}

void waitGroup::done() {
  mutexLock lock(mu_);
  if (--count_ == 0) cv_.notify_all();
}

void waitGroup::wait() {
  mutexLock lock(mu_);
  cv_.wait(lock.native(), [this]() REQUIRES(mu_) { return count_ <= 0; });
}

bool waitGroup::waitFor(steadyClock::duration timeout) {
  mutexLock lock(mu_);
  return cv_.wait_for(lock.native(), timeout, [this]() REQUIRES(mu_) { return count_ <= 0; });
}

void event::fire() {
  // Notified under the lock: a waiter often destroys the event as soon as it wakes.
  mutexLock lock(mu_);
  fired_ = true;
  cv_.notify_all();
}

bool event::fired() const {
  mutexLock lock(mu_);
  return fired_;
}

bool event::wait(const context& ctx) {
  mutexLock lock(mu_);
  return cv_.wait(lock.native(), ctx.stopToken(), [this]() REQUIRES(mu_) { return fired_; });
}

bool event::waitUntil(const context& ctx, steadyClock::time_point deadline) {
  mutexLock lock(mu_);
  return cv_.wait_until(lock.native(), ctx.stopToken(), deadline,
                        [this]() REQUIRES(mu_) { return fired_; });
}

bool event::waitFor(steadyClock::duration timeout) {
  mutexLock lock(mu_);
  return cv_.wait_for(lock.native(), timeout, [this]() REQUIRES(mu_) { return fired_; });
}

}  // namespace tavik
