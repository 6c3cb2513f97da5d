/*
 * Keeps a running total of entries and of empty replies in a row, and refuses a reply before its
 * entries are added.
 */
#include "sftp/sftp_listing_limit.h"

#include <string>

#include "remote/backend.h"

namespace tavik {

status listingLimit::count(std::size_t entries) {
  emptyInARow_ = entries == 0 ? emptyInARow_ + 1 : 0;
  if (emptyInARow_ > kMaxEmptyReplies) {
    return fail("sftp: the server sent more than " + std::to_string(kMaxEmptyReplies) +
                " listing replies without entries in a row");
  }
  // Subtracting instead of adding cannot overflow, as entries_ stays at or below kMaxListEntries.
  if (entries > kMaxListEntries - entries_) {
    return fail("sftp: the listing has more than " + std::to_string(kMaxListEntries) + " entries");
  }
  entries_ += entries;
  return {};
}

}  // namespace tavik
