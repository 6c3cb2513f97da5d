#include "sftp/ssh_window.h"

#include <algorithm>

namespace tavik {

namespace {

// A rate is measured over two round trips, and never less than this: a shorter span
// sees the bursts of single reads, not the link.
constexpr auto kMinPeriod = std::chrono::milliseconds(50);

// The share of the window that one round trip moves when the transfer is window-bound.
// Our own window is granted anew after every eighth of it, so a window-bound transfer
// moves seven eighths of it or more per round trip, less what arrives while a grant
// travels: half of it leaves margin for an uneven link. libssh tops its default up only
// below half, and a transfer bound by it moved only 0.45-0.49 MB per round trip at
// 100 ms (measured): 0.2. A near link moves far less per round trip (loopback: tens of
// KB), so it keeps the default.
constexpr double kBoundShareOwn = 0.5;
constexpr double kBoundShareDefault = 0.2;

}  // namespace

channelWindow::channelWindow(std::optional<steadyClock::duration> roundTrip,
                             steadyClock::time_point now)
    : roundTrip_(roundTrip), periodStart_(now) {
  if (roundTrip_) period_ = std::max<steadyClock::duration>(2 * *roundTrip_, kMinPeriod);
}

bool channelWindow::received(std::size_t n, steadyClock::time_point now) {
  sinceGrant_ += n;
  periodBytes_ += n;
  if (roundTrip_ && size_ < kMaxBytes && now - periodStart_ >= period_) {
    const double seconds = std::chrono::duration<double>(now - periodStart_).count();
    const double perRoundTrip =
        static_cast<double>(periodBytes_) / seconds * std::chrono::duration<double>(*roundTrip_).count();
    const double share = size_ == kDefaultBytes ? kBoundShareDefault : kBoundShareOwn;
    if (perRoundTrip >= share * static_cast<double>(size_)) size_ = std::min(2 * size_, kMaxBytes);
    periodStart_ = now;
    periodBytes_ = 0;
  }
  return size_ > kDefaultBytes && sinceGrant_ >= size_ / 8;
}

}  // namespace tavik
