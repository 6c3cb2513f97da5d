#include "sftp/ssh_window.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tavik {
namespace {

using std::chrono::milliseconds;
using std::chrono::microseconds;

// Runs a download for `seconds` over a link of `rate` bytes per second and the given
// round trip, moving no more per round trip than the window lets through (libssh's
// default about 0.4 of itself, ours seven eighths); returns the window at the end.
std::size_t windowAfter(std::optional<steadyClock::duration> roundTrip, double rate,
                        steadyClock::duration linkRoundTrip, double seconds,
                        int* grants = nullptr) {
  auto now = steadyClock::time_point{};
  channelWindow w(roundTrip, now);
  const auto step = microseconds(500);
  const double rtt = std::chrono::duration<double>(linkRoundTrip).count();
  double carry = 0;
  for (double t = 0; t < seconds; t += 0.0005) {
    const double share = w.size() == channelWindow::kDefaultBytes ? 0.4 : 0.875;
    const double moved = std::min(rate, share * static_cast<double>(w.size()) / rtt) * 0.0005;
    carry += moved;
    const auto n = static_cast<std::size_t>(carry);
    carry -= static_cast<double>(n);
    now += step;
    if (n > 0 && w.received(n, now)) {
      w.granted();
      if (grants) ++*grants;
    }
  }
  return w.size();
}

TEST(ChannelWindow, FollowsTheLink) {
  constexpr std::size_t kDefault = channelWindow::kDefaultBytes;
  constexpr std::size_t kMax = channelWindow::kMaxBytes;
  constexpr double MB = 1e6;
  struct {
    const char* name;
    std::optional<steadyClock::duration> measured;
    double rate;
    steadyClock::duration roundTrip;
    std::size_t atLeast, atMost;
  } cases[] = {
      {"no round trip known", std::nullopt, 1000 * MB, milliseconds(100), kDefault, kDefault},
      {"loopback", microseconds(200), 1000 * MB, microseconds(200), kDefault, kDefault},
      {"far but slow", milliseconds(100), 2 * MB, milliseconds(100), kDefault, kDefault},
      {"far and fast: the cap", milliseconds(100), 1000 * MB, milliseconds(100), kMax, kMax},
      {"20 ms at 60 MB/s: wide enough, not wider than four times the link",
       milliseconds(20), 60 * MB, milliseconds(20), 2 * kDefault, 4 * kDefault},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t size = windowAfter(c.measured, c.rate, c.roundTrip, 5);
    EXPECT_GE(size, c.atLeast);
    EXPECT_LE(size, c.atMost);
  }
}

TEST(ChannelWindow, GrantsOnlyItsOwnWindowAfterEachEighth) {
  int grants = 0;
  windowAfter(milliseconds(100), 2e6, milliseconds(100), 5, &grants);
  EXPECT_EQ(grants, 0);  // libssh tops its own window up

  auto now = steadyClock::time_point{};
  channelWindow w(milliseconds(10), now);
  while (w.size() < channelWindow::kMaxBytes) {  // window-bound at every measurement
    now += milliseconds(20);
    if (w.received(w.size(), now)) w.granted();
  }
  const std::size_t eighth = channelWindow::kMaxBytes / 8;
  EXPECT_FALSE(w.received(eighth - 1, now));
  EXPECT_TRUE(w.received(1, now));
  w.granted();
  EXPECT_FALSE(w.received(eighth - 1, now));
}

}  // namespace
}  // namespace tavik
