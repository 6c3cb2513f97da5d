// Cuts a listing into the batches that a backend's list hands to its caller: full
// batches of kListBatchEntries as the entries come, then the rest; an empty listing
// makes no call. Used by one listing on one thread.
#pragma once

#include <vector>

#include "base/error.h"
#include "remote/backend.h"

namespace tavik {

class listBatcher {
 public:
  // `send` must outlive the batcher.
  explicit listBatcher(const batchFunc& send) : send_(send) {}

  // Adds an entry; when that fills a batch, hands it on and returns what the callback
  // returned.
  status add(entry e);
  // Hands on the entries not yet sent, if any; returns the callback's result.
  status finish();

 private:
  const batchFunc& send_;
  std::vector<entry> pending_;
};

}  // namespace tavik
