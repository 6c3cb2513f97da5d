#include "base/context.h"

#include <map>
#include <thread>

namespace tavik {
namespace {

// One thread that ends contexts whose deadline has passed. Contexts are held weakly,
// so a context that is dropped before its deadline costs nothing but its entry.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    // Leaked on purpose: contexts may still be ended while static objects are
    // being destroyed at exit.
    static DeadlineTimer* timer = new DeadlineTimer;
    return *timer;
  }

  std::uint64_t schedule(Clock::time_point at, std::weak_ptr<Context> ctx,
                         std::function<void(const ContextPtr&)> fire) {
    std::lock_guard lock(mu_);
    const std::uint64_t id = ++lastId_;
    entries_.emplace(std::make_pair(at, id), Entry{std::move(ctx), std::move(fire)});
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    cv_.notify_one();
    return id;
  }

 private:
  struct Entry {
    std::weak_ptr<Context> ctx;
    std::function<void(const ContextPtr&)> fire;
  };

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      if (Clock::now() < first->first.first) {
        cv_.wait_until(lock, first->first.first);
        continue;
      }
      Entry entry = std::move(first->second);
      entries_.erase(first);
      lock.unlock();
      if (ContextPtr ctx = entry.ctx.lock()) entry.fire(ctx);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<Clock::time_point, std::uint64_t>, Entry> entries_;
  std::uint64_t lastId_ = 0;
  std::thread thread_;
};

}  // namespace

struct Context::AfterFunc::State {
  enum : int { kPending, kStarted, kStopped };
  std::atomic<int> phase{kPending};
  std::function<void()> fn;
  std::unique_ptr<std::stop_callback<std::function<void()>>> callback;
};

ContextPtr Context::background() {
  static const ContextPtr root(new Context);
  return root;
}

ContextPtr Context::withCancel(const ContextPtr& parent) {
  ContextPtr child(new Context);
  link(parent, child);
  return child;
}

ContextPtr Context::withDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  ContextPtr child = withCancel(parent);
  if (Clock::now() >= deadline) {
    child->end(deadlineExceededError());
    return child;
  }
  child->timerId_ = DeadlineTimer::instance().schedule(
      deadline, child, [](const ContextPtr& ctx) { ctx->end(deadlineExceededError()); });
  return child;
}

ContextPtr Context::withTimeout(const ContextPtr& parent, Clock::duration timeout) {
  return withDeadline(parent, Clock::now() + timeout);
}

void Context::link(const ContextPtr& parent, const ContextPtr& child) {
  child->parent_ = parent;
  // The callback holds a plain pointer: it is destroyed (and so deregistered, waiting
  // for a running call) in the child's destructor, before the child goes away.
  Context* raw = child.get();
  Context* up = parent.get();
  child->parentLink_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      parent->stopToken(), std::function<void()>([raw, up] {
        std::optional<Error> e = up->err();
        raw->end(e ? *e : cancelledError());
      }));
}

Context::~Context() { parentLink_.reset(); }

void Context::cancel() { end(cancelledError()); }

void Context::end(const Error& err) {
  {
    std::lock_guard lock(mu_);
    if (err_) return;
    err_ = err;
    ended_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
  // Runs the children's links and the after-functions' callbacks on this thread.
  source_.request_stop();
}

std::optional<Error> Context::err() const {
  if (!done()) return std::nullopt;
  std::lock_guard lock(mu_);
  return err_;
}

void Context::wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return err_.has_value(); });
}

bool Context::waitFor(Clock::duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return err_.has_value(); });
}

Context::AfterFunc Context::afterFunc(std::function<void()> fn) {
  AfterFunc handle;
  auto state = std::make_shared<AfterFunc::State>();
  state->fn = std::move(fn);
  handle.state_ = state;
  // The callback keeps only a weak reference, so a handle that is dropped after
  // the function started does not keep the state alive needlessly.
  std::weak_ptr<AfterFunc::State> weak = state;
  state->callback = std::make_unique<std::stop_callback<std::function<void()>>>(
      stopToken(), std::function<void()>([weak] {
        std::shared_ptr<AfterFunc::State> s = weak.lock();
        if (!s) return;
        int expected = AfterFunc::State::kPending;
        if (!s->phase.compare_exchange_strong(expected, AfterFunc::State::kStarted)) return;
        std::thread([fn = std::move(s->fn)] { fn(); }).detach();
      }));
  return handle;
}

Context::AfterFunc& Context::AfterFunc::operator=(AfterFunc&& other) noexcept {
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

Context::AfterFunc::~AfterFunc() { stop(); }

bool Context::AfterFunc::stop() {
  if (!state_) return false;
  int expected = State::kPending;
  const bool withdrawn = state_->phase.compare_exchange_strong(expected, State::kStopped);
  // Deregisters the callback; waits if it is running on another thread right now.
  state_->callback.reset();
  state_.reset();
  return withdrawn;
}

void WaitGroup::add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
}

void WaitGroup::done() {
  std::lock_guard lock(mu_);
  if (--count_ == 0) cv_.notify_all();
}

void WaitGroup::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return count_ <= 0; });
}

bool WaitGroup::waitFor(Clock::duration timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return count_ <= 0; });
}

void Event::fire() {
  // Notified under the lock: a waiter often destroys the event as soon as it wakes.
  std::lock_guard lock(mu_);
  fired_ = true;
  cv_.notify_all();
}

bool Event::fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

bool Event::wait(const Context& ctx) {
  std::unique_lock lock(mu_);
  return cv_.wait(lock, ctx.stopToken(), [this] { return fired_; });
}

bool Event::waitFor(Clock::duration timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return fired_; });
}

}  // namespace tavik
