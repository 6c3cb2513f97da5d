#include <system_error>
#include <thread>
#include <utility>

#include "base/task.h"

namespace tavik::detail {

status startThread(std::move_only_function<void()> fn, waitGroup& group) {
  group.add();
  try {
    std::thread([fn = std::move(fn), &group]() mutable {
      // The function and what it holds go before the count does: once the count is
      // back at zero, the owner of the group may destroy what they point to.
      std::exchange(fn, nullptr)();
      group.done();
    }).detach();
  } catch (const std::system_error& e) {
    group.done();
    return std::unexpected(error(std::string("could not start a thread: ") + e.code().message()));
  }
  return {};
}

}  // namespace tavik::detail
