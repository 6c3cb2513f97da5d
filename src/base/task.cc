#include "base/task.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <utility>

#include "base/mutex.h"

namespace tavik {
namespace {

// The one thread that runSoon falls back on. It is started ahead of need and then
// waits for work for the rest of the process; its work runs one function at a time.
class reserveThread {
 public:
  static reserveThread& instance() {
    // Leaked on purpose, as its thread never ends.
    static reserveThread* const reserve = new reserveThread;
    return *reserve;
  }

  void keep() {
    if (running_.load(std::memory_order_acquire)) return;
    mutexLock lock(mu_);
    if (running_.load(std::memory_order_relaxed)) return;
    // A group of its own, since the thread never ends: nobody waits for it.
    static waitGroup* const group = new waitGroup;
    if (detail::startThread([this] { loop(); }, *group)) {
      running_.store(true, std::memory_order_release);
    }
  }

  // False when the reserve does not run: the caller then runs `fn` itself.
  bool post(std::move_only_function<void()>& fn) {
    if (!running_.load(std::memory_order_acquire)) return false;
    {
      mutexLock lock(mu_);
      work_.push_back(std::move(fn));
    }
    cv_.notify_one();
    return true;
  }

 private:
  void loop() {
    for (;;) {
      std::move_only_function<void()> fn;
      {
        mutexLock lock(mu_);
        cv_.wait(lock.native(), [this]() REQUIRES(mu_) { return !work_.empty(); });
        fn = std::move(work_.front());
        work_.pop_front();
      }
      fn();
    }
  }

  mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> work_ GUARDED_BY(mu_);
  std::atomic<bool> running_{false};
};

}  // namespace

waitGroup& processTasks() {
  static waitGroup* const group = new waitGroup;
  return *group;
}

void keepReserve() { reserveThread::instance().keep(); }

void runSoon(std::move_only_function<void()> fn) {
  // Shared with the thread, so that the function is still here when none starts.
  auto held = std::make_shared<std::move_only_function<void()>>(std::move(fn));
  if (detail::startThread([held] { std::exchange(*held, nullptr)(); }, processTasks())) return;
  if (reserveThread::instance().post(*held)) return;
  (*held)();
}

}  // namespace tavik
