#include <thread>
#include <utility>

#include "base/task.h"

namespace tavik::detail {

void startThread(std::move_only_function<void()> fn, waitGroup& group) {
  group.add();
  try {
    std::thread([fn = std::move(fn), &group]() mutable {
      // The function and what it holds go before the count does: once the count is
      // back at zero, the owner of the group may destroy what they point to.
      std::exchange(fn, nullptr)();
      group.done();
    }).detach();
  } catch (...) {
    group.done();
    throw;
  }
}

}  // namespace tavik::detail
