#include <errno.h>
#include <process.h>
#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "base/task.h"

namespace tavik::detail {

namespace {

struct startedTask {
  std::move_only_function<void()> fn;
  waitGroup* group;
};

// noexcept: a task that throws ends the process, as it would on a std::thread.
unsigned __stdcall runTask(void* arg) noexcept {
  std::unique_ptr<startedTask> task(static_cast<startedTask*>(arg));
  waitGroup& group = *task->group;
  // The function and what it holds go before the count does: once the count is back
  // at zero, the owner of the group may destroy what they point to.
  std::exchange(task->fn, nullptr)();
  task.reset();
  group.done();
  return 0;
}

}  // namespace

// A detached std::thread is not used here: with this system's pthreads, detaching a
// thread that has not started yet now and then loses it (it never runs, and a task
// awaited for it waits for good; about one in ten thousand under load). A thread
// whose handle is closed at once is detached the system's own way.
status startThread(std::move_only_function<void()> fn, waitGroup& group) {
  auto task = std::make_unique<startedTask>(startedTask{std::move(fn), &group});
  group.add();
  const std::uintptr_t handle = _beginthreadex(nullptr, 0, runTask, task.get(), 0, nullptr);
  if (handle == 0) {
    const int err = errno;
    group.done();
    return std::unexpected(
        error("could not start a thread: " + std::generic_category().message(err)));
  }
  task.release();  // the thread owns it now
  CloseHandle(reinterpret_cast<HANDLE>(handle));
  return {};
}

}  // namespace tavik::detail
