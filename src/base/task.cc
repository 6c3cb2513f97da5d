#include "base/task.h"

namespace tavik {

waitGroup& processTasks() {
  static waitGroup* const group = new waitGroup;
  return *group;
}

}  // namespace tavik
