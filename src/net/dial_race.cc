#include "net/dial_race.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "os/system_error.h"

namespace tavik::netsys {

std::vector<const addrinfo*> raceOrder(const addrinfo* list) {
  std::vector<const addrinfo*> v6, v4;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    (ai->ai_family == AF_INET6 ? v6 : v4).push_back(ai);
  }
  std::vector<const addrinfo*> order;
  for (std::size_t i = 0; i < std::max(v6.size(), v4.size()); ++i) {
    if (i < v6.size()) order.push_back(v6[i]);
    if (i < v4.size()) order.push_back(v4[i]);
  }
  if (order.size() > kMaxRacedAddresses) order.resize(kMaxRacedAddresses);
  return order;
}

namespace {

struct attempt {
  socketHandle sock;
  std::size_t index;  // in the order
};

}  // namespace

result<raceWinner> raceConnect(std::span<const addrinfo* const> order, std::int64_t deadline,
                               nativeSocket cancel, const std::string& prefix,
                               steadyClock::duration headStart) {
  const std::int64_t headStartTicks =
      std::chrono::duration_cast<std::chrono::nanoseconds>(headStart).count();
  std::vector<attempt> running;
  // The failure of the earliest address in the order: the one the user most likely
  // meant, whichever attempt failed first.
  std::optional<error> firstFailure;
  std::size_t firstFailureIndex = order.size();
  auto failed = [&](std::size_t index, error e) {
    if (index >= firstFailureIndex) return;
    firstFailure = std::move(e);
    firstFailureIndex = index;
  };
  std::size_t next = 0;
  std::int64_t nextStart = nowTicks();

  for (;;) {
    if (nowTicks() >= deadline) return fail(timeoutError(prefix));
    // Start the next address when its turn came, or at once while nothing is running:
    // an address that fails straight away hands its turn on.
    while (next < order.size() && (running.empty() || nowTicks() >= nextStart)) {
      const std::size_t index = next++;
      const addrinfo* ai = order[index];
      result<socketHandle> s = openSocket(*ai, prefix);
      if (!s) {
        failed(index, s.error());
        continue;
      }
      const int err = startConnect(s->get(), *ai);
      if (err == 0) return raceWinner{std::move(*s), ai};
      if (!connectPending(err)) {
        failed(index, systemError(prefix, err));
        continue;
      }
      running.push_back({std::move(*s), index});
      nextStart = nowTicks() + headStartTicks;
    }
    if (running.empty()) {
      if (firstFailure) return fail(*firstFailure);
      return fail(timeoutError(prefix));
    }

    std::vector<nativeSocket> sockets;
    for (const attempt& a : running) sockets.push_back(a.sock.get());
    const std::int64_t wakeAt = next < order.size() ? std::min(deadline, nextStart) : deadline;
    std::size_t ready = 0;
    switch (waitConnects(sockets, cancel, wakeAt, ready)) {
      case waitOutcome::kTimeout:
        continue;  // the next address's turn, or the deadline: the loop's top decides
      case waitOutcome::kWoken:
        return fail(cancelledError());  // replaced by the context's own error
      case waitOutcome::kFailed:
        return fail(systemError(prefix, lastError()));
      case waitOutcome::kReady:
        break;
    }
    if (const int soError = connectError(running[ready].sock.get()); soError != 0) {
      failed(running[ready].index, systemError(prefix, soError));
      running.erase(running.begin() + static_cast<std::ptrdiff_t>(ready));
      nextStart = nowTicks();
      continue;
    }
    return raceWinner{std::move(running[ready].sock), order[running[ready].index]};
  }
}

}  // namespace tavik::netsys
