#include "remote/list_batcher.h"

#include <utility>

namespace tavik {

status listBatcher::add(entry e) {
  if (pending_.empty()) pending_.reserve(kListBatchEntries);
  pending_.push_back(std::move(e));
  if (pending_.size() < kListBatchEntries) return {};
  return send_(std::exchange(pending_, {}));
}

status listBatcher::finish() {
  if (pending_.empty()) return {};
  return send_(std::exchange(pending_, {}));
}

}  // namespace tavik
