// The bounds of one SFTP folder listing (kMaxListEntries of remote/backend.h among them).
#pragma once

#include <cstddef>

#include "base/error.h"

namespace tavik {

// Bounds one folder listing against a server that never ends it: one that goes on
// sending names, or NAME replies without entries, instead of the EOF status.
// Not thread-safe; one per listing.
class listingLimit {
 public:
  static constexpr int kMaxEmptyReplies = 100;

  // Counts one NAME reply of `entries` names. Fails with a plain error once the
  // listing holds more than kMaxListEntries names, or more than kMaxEmptyReplies
  // replies in a row came without one.
  status count(std::size_t entries);

 private:
  std::size_t entries_ = 0;
  int emptyInARow_ = 0;
};

}  // namespace tavik
