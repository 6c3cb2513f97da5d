/*
 * Feeds each case's reply sizes to a fresh listingLimit and compares the index of the first
 * refusal with the expected one.
 */
#include "sftp/sftp_listing_limit.h"

#include <gtest/gtest.h>

#include <vector>

#include "remote/backend.h"

namespace tavik {
namespace {

TEST(SftpListingLimit, EndsListingsThatNeverEnd) {
  constexpr std::size_t kMax = kMaxListEntries;
  // A run of 100 zeros is still accepted; one more, at index 100, is refused.
  const std::vector<std::size_t> hundredEmpty(listingLimit::kMaxEmptyReplies, 0);
  auto join = [](std::vector<std::size_t> a, const std::vector<std::size_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct {
    const char* name;
    std::vector<std::size_t> replies;  // entries per NAME reply
    int failsAt;                       // index of the refused reply; -1: none
  } cases[] = {
      {"ordinary", {500, 500, 3}, -1},
      {"empty replies up to the bound", hundredEmpty, -1},
      {"one empty reply too many", join(hundredEmpty, {0}), listingLimit::kMaxEmptyReplies},
      {"entries break a run of empty replies", join(join(hundredEmpty, {1}), hundredEmpty), -1},
      {"entries up to the bound", {kMax - 1, 0, 1}, -1},
      {"one entry too many", {kMax - 1, 1, 1}, 2},
      {"one huge reply", {kMax + 1}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    listingLimit limit;
    int failedAt = -1;
    // Stops at the first refusal. With {kMax - 1, 1, 1} the total reaches kMax at index 1, which
    // is allowed, and index 2 is refused.
    for (std::size_t i = 0; i < c.replies.size() && failedAt < 0; ++i) {
      if (status st = limit.count(c.replies[i]); !st) {
        failedAt = static_cast<int>(i);
        EXPECT_EQ(st.error().kind(), errorKind::kPlain);
      }
    }
    EXPECT_EQ(failedAt, c.failsAt);
  }
}

}  // namespace
}  // namespace tavik
