// The socket layer of tcpConn on POSIX: non-blocking sockets, ppoll with deadlines,
// and an eventfd as the waker of each direction.
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "net/socket_sys.h"
#include "net/tcp_conn.h"
#include "os/system_error.h"

namespace tavik {
namespace netsys {
namespace {

// An empty text stays as it is. The cast to unsigned char keeps a byte above 127 from reaching
// tolower as a negative value, which is undefined.
void lowerFirst(std::string& text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
}

}  // namespace

void closeSocket(nativeSocket s) { ::close(s); }

int lastError() { return errno; }

std::string lookupErrorText(int status, int sysErr) {
  if (status == EAI_NONAME || status == EAI_NODATA) return "no such host";
  if (status == EAI_SYSTEM) return systemErrorText(sysErr);
  std::string why = ::gai_strerror(status);
  lowerFirst(why);
  return why;
}

// The counter starts at 0, so a new waker is not ready. Non-blocking mode lets drainWaker return
// at once when no signal is pending.
socketHandle makeWaker() { return socketHandle(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)); }

void signalWaker(nativeSocket waker) {
  // A full counter still wakes the waiter, so a failed write loses nothing.
  const std::uint64_t one = 1;
  // An eventfd takes its increment as exactly eight bytes, hence the 64-bit value.
  [[maybe_unused]] ssize_t n = ::write(waker, &one, sizeof one);
}

// One read returns the whole counter and resets it to 0, so three signals before a drain are
// consumed together.
void drainWaker(nativeSocket waker) {
  std::uint64_t value;
  [[maybe_unused]] ssize_t n = ::read(waker, &value, sizeof value);
}

namespace {

// Points `timeout` at the time left until `deadline`, as ppoll takes it: null when
// there is no deadline, zero once it has passed. True once it has passed.
bool deadlinePassed(std::int64_t deadline, timespec& ts, timespec*& timeout) {
  timeout = nullptr;
  if (deadline == kNoDeadline) return false;
  // Held at 0 because ppoll rejects a negative time with EINVAL.
  const std::int64_t left = std::max<std::int64_t>(0, deadline - nowTicks());
  // With 2,500,000,000 ns left this gives 2 s and 500,000,000 ns.
  ts.tv_sec = static_cast<time_t>(left / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(left % 1'000'000'000);
  timeout = &ts;
  return left == 0;
}

}  // namespace

waitOutcome waitReady(nativeSocket s, bool read, bool write, nativeSocket wake,
                      std::int64_t deadline, readiness& found) {
  const short events = static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0));
  for (;;) {
    timespec ts{};
    timespec* timeout = nullptr;
    // Worked out anew each round, so an interrupted wait resumes with only the time left. Because
    // `passed` is taken before the poll, a time-out is reported only after a look made with a zero
    // timeout.
    const bool passed = deadlinePassed(deadline, ts, timeout);
    pollfd fds[2] = {{s, events, 0}, {wake, POLLIN, 0}};
    const int n = ::ppoll(fds, wake >= 0 ? 2 : 1, timeout, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      return waitOutcome::kFailed;
    }
    if (n == 0) {
      if (passed) return waitOutcome::kTimeout;
      continue;  // woke early: the deadline check above decides
    }
    const short got = fds[0].revents;
    const bool failed = (got & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    // When both directions are asked, a failure sets only `readable`; `writable` then needs
    // POLLOUT itself.
    found.readable = read && ((got & POLLIN) != 0 || failed);
    found.writable = (got & POLLOUT) != 0 || (!read && failed);
    found.woken = wake >= 0 && fds[1].revents != 0;
    // A wake-up outranks a ready socket in the result, but `found` still carries both.
    return found.woken ? waitOutcome::kWoken : waitOutcome::kReady;
  }
}

waitOutcome waitConnects(std::span<const nativeSocket> sockets, nativeSocket wake,
                         std::int64_t deadline, std::size_t& ready) {
  std::vector<pollfd> fds;
  fds.reserve(sockets.size() + 1);
  for (nativeSocket s : sockets) fds.push_back({s, POLLOUT, 0});
  // The waker goes last so that fds[i] stays the entry of sockets[i].
  if (wake >= 0) fds.push_back({wake, POLLIN, 0});
  for (;;) {
    timespec ts{};
    timespec* timeout = nullptr;
    // Unlike waitReady, this gives up without looking at the sockets once the deadline has passed.
    if (deadlinePassed(deadline, ts, timeout)) return waitOutcome::kTimeout;
    const int n = ::ppoll(fds.data(), fds.size(), timeout, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      return waitOutcome::kFailed;
    }
    if (n == 0) continue;  // the deadline check above decides
    if (wake >= 0 && fds.back().revents != 0) return waitOutcome::kWoken;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      // Any event counts, so a refused connect (POLLERR, POLLHUP) ends the wait too. The lowest
      // index wins when several have finished.
      if (fds[i].revents != 0) {
        ready = i;
        return waitOutcome::kReady;
      }
    }
  }
}

result<socketHandle> openSocket(const addrinfo& ai, const std::string& prefix) {
  // Setting both flags in the call itself leaves no moment in which a child started by another
  // thread could inherit the socket.
  socketHandle s(
      ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol));
  if (!s.valid()) return fail(systemError(prefix, errno));
  return s;
}

int startConnect(nativeSocket s, const addrinfo& ai) {
  return ::connect(s, ai.ai_addr, ai.ai_addrlen) == 0 ? 0 : errno;
}

bool connectPending(int err) { return err == EINPROGRESS; }

// Reading SO_ERROR also clears it, so a second call would no longer see the failure.
int connectError(nativeSocket s) {
  int soError = 0;
  socklen_t len = sizeof soError;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) soError = errno;
  return soError;
}

void setSocketOptions(nativeSocket s, steadyClock::duration keepAlive) {
  const int on = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (keepAlive <= steadyClock::duration::zero()) return;
  // Whole seconds, rounded down but at least 1, since the kernel refuses 0: 500 ms gives 1, 15 s
  // gives 15. The value serves both as the idle time before the first probe and as the gap between
  // probes.
  const int secs = std::max<int>(
      1, static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(keepAlive).count()));
  ::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

void setBlocking(nativeSocket s) {
  // The flags are read first so that only O_NONBLOCK changes.
  const int flags = ::fcntl(s, F_GETFL);
  if (flags >= 0) ::fcntl(s, F_SETFL, flags & ~O_NONBLOCK);
}

// An empty `buf` would also give 0, just like the end of the stream; tcpConn's reads return before
// calling with one.
std::int64_t receiveSome(nativeSocket s, std::span<std::byte> buf) {
  return ::recv(s, buf.data(), buf.size(), 0);
}

// May take only part of `data`; tcpConn::write loops over the rest.
std::int64_t sendSome(nativeSocket s, std::span<const std::byte> data) {
  return ::send(s, data.data(), data.size(), MSG_NOSIGNAL);
}

bool interrupted(int err) { return err == EINTR; }

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

bool shutdownSend(nativeSocket s) { return ::shutdown(s, SHUT_WR) == 0; }

// The descriptor stays open, so its number cannot be reused while another thread is still in a
// call on it.
void shutdownBoth(nativeSocket s) { ::shutdown(s, SHUT_RDWR); }

}  // namespace netsys

// POSIX sockets need no start-up; tcpConn::dial calls this on every system.
void initNetwork() {}

}  // namespace tavik
