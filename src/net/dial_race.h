// The connect step of a dial: every address a name resolved to, tried in turn with
// the families interleaved and each attempt given a head start on the next, so that
// an address that never answers (a broken IPv6 route, a dead member of a
// round-robin set) costs a quarter of a second instead of the whole time limit.
//
// Threading: the functions may run on any thread; nothing is shared between calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/socket_sys.h"

namespace tavik::netsys {

// How long an attempt has to itself before the next address is tried beside it.
inline constexpr steadyClock::duration kAttemptHeadStart = std::chrono::milliseconds(250);

// At most this many addresses of one name are tried; the waits watch them all at once.
inline constexpr std::size_t kMaxRacedAddresses = 32;

// The addresses of `list` in the order to try them: IPv6 first, then the families
// alternating, each family in the resolver's order, at most kMaxRacedAddresses.
std::vector<const addrinfo*> raceOrder(const addrinfo* list);

struct raceWinner {
  socketHandle sock;
  const addrinfo* ai = nullptr;  // the address it is connected to, an element of the order
};

// Connects to the first of `order` that answers. An attempt starts when the one
// before it has had `headStart` to itself, or at once when it fails; the first
// connection wins and the other attempts are closed. Fails with timeoutError(prefix)
// when `deadline` (ticks) passes, cancelledError() when `cancel` is signalled, else
// (every address failed) with the first address's error.
result<raceWinner> raceConnect(std::span<const addrinfo* const> order, std::int64_t deadline,
                               nativeSocket cancel, const std::string& prefix,
                               steadyClock::duration headStart = kAttemptHeadStart);

}  // namespace tavik::netsys
