// The size of the SSH channel's receive window (what the server may send ahead of our
// reads), following the link as TCP's receive-buffer autotuning does.
//
// A download moves at most one window per round trip. libssh opens 1,280,000 bytes and
// tops the window up only when less than half is left, which caps a download 100 ms
// away at a few MiB/s. A wide fixed window is no cure: OpenSSH's server buffers up to
// the client's whole window in memory, and with 16 MiB its CPU per byte rose tenfold
// and a near download slowed to a fifth. So the window stays at libssh's own while the
// transfer is not window-bound (a near, fast link never is), and doubles, up to
// kMaxBytes, while rate × round trip comes near it; it never shrinks, as TCP's does not.
//
// Threading: one object per session, used by the I/O thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include "base/context.h"

namespace tavik {

class channelWindow {
 public:
  static constexpr std::size_t kDefaultBytes = 1'280'000;  // libssh 0.10's own
  static constexpr std::size_t kMaxBytes = 8u << 20;

  // `roundTrip` is the link's round trip as measured at the SSH level (through any
  // proxy); without one the window stays at libssh's own.
  channelWindow(std::optional<steadyClock::duration> roundTrip, steadyClock::time_point now);

  // Counts `n` channel bytes read at `now`. True when the window should be granted
  // anew, to size(): it is ours (wider than libssh's) and an eighth of it was used.
  bool received(std::size_t n, steadyClock::time_point now);
  // The window was granted anew.
  void granted() { sinceGrant_ = 0; }

  std::size_t size() const { return size_; }

 private:
  std::optional<steadyClock::duration> roundTrip_;
  steadyClock::duration period_{};  // how long one rate measurement lasts
  steadyClock::time_point periodStart_;
  std::size_t periodBytes_ = 0;
  std::size_t sinceGrant_ = 0;
  std::size_t size_ = kDefaultBytes;
};

}  // namespace tavik
