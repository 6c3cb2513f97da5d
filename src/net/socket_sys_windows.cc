// The socket layer of tcpConn on Windows: non-blocking Winsock sockets waited on with
// WSAPoll() (connects: select()) and deadlines. Winsock has no eventfd and its waits
// take only sockets, so a waker is a loopback UDP socket connected to itself:
// signalling sends it a byte.
//
// Connects are waited on with select(): WSAPoll does not report a refused connect on
// older Windows versions, select() reports it through the exception set.
#include <winsock2.h>
#include <ws2tcpip.h>
// mstcpip.h needs the types of winsock2.h first.
#include <mstcpip.h>

#include <algorithm>
#include <mutex>

#include "net/socket_sys.h"
#include "net/tcp_conn.h"
#include "os/system_error.h"

namespace tavik {
namespace netsys {
namespace {

bool setNonBlocking(SOCKET s, bool on) {
  u_long mode = on ? 1 : 0;
  return ::ioctlsocket(s, FIONBIO, &mode) == 0;
}

// At most this much per recv or send: their counts are ints.
constexpr std::size_t kMaxIoBytes = std::size_t{1} << 30;

}  // namespace

void closeSocket(nativeSocket s) { ::closesocket(s); }

int lastError() { return ::WSAGetLastError(); }

std::string lookupErrorText(int status, int /*sysErr*/) {
  if (status == WSAHOST_NOT_FOUND || status == WSANO_DATA) return "no such host";
  return systemErrorText(status);
}

socketHandle makeWaker() {
  socketHandle s(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
  if (!s.valid()) return s;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::connect(s.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      !setNonBlocking(s.get(), true)) {
    s.reset();
    return s;
  }
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s.get()), HANDLE_FLAG_INHERIT, 0);
  return s;
}

void signalWaker(nativeSocket waker) {
  // A full receive queue still wakes the waiter, so a failed send loses nothing.
  const char one = 1;
  ::send(waker, &one, 1, 0);
}

void drainWaker(nativeSocket waker) {
  char buf[64];
  while (::recv(waker, buf, sizeof buf, 0) > 0) {
  }
}

namespace {

// The microseconds left until `deadline`, rounded up so that a wait never ends just
// before it; zero, with `passed` set, once it has passed. The waits below round on
// to their own units.
std::int64_t microsLeft(std::int64_t deadline, bool& passed) {
  const std::int64_t left = std::max<std::int64_t>(0, deadline - nowTicks());
  passed = left == 0;
  return (left + 999) / 1000;
}

// For select: `timeout` null when there is no deadline.
bool deadlinePassed(std::int64_t deadline, timeval& tv, timeval*& timeout) {
  timeout = nullptr;
  if (deadline == kNoDeadline) return false;
  bool passed = false;
  const std::int64_t micros = microsLeft(deadline, passed);
  tv.tv_sec = static_cast<long>(std::min<std::int64_t>(micros / 1'000'000, 1 << 30));
  tv.tv_usec = static_cast<long>(micros % 1'000'000);
  timeout = &tv;
  return passed;
}

// For WSAPoll: milliseconds, -1 when there is no deadline.
bool deadlinePassed(std::int64_t deadline, int& timeoutMillis) {
  timeoutMillis = -1;
  if (deadline == kNoDeadline) return false;
  bool passed = false;
  const std::int64_t micros = microsLeft(deadline, passed);
  timeoutMillis = static_cast<int>(std::min<std::int64_t>((micros + 999) / 1000, 1 << 30));
  return passed;
}

}  // namespace

// WSAPoll rather than select: select lists a socket once for each set it is in, and
// Wine's server, when an event lands between its looks at two such entries of one
// socket, can leave the wait pending with a result it never delivers, then abort at
// the time-out. One entry per socket avoids that. Hang-ups and errors count as the
// readiness asked for, as on POSIX, so that the next call reports them.
waitOutcome waitReady(nativeSocket s, bool read, bool write, nativeSocket wake,
                      std::int64_t deadline, readiness& found) {
  const auto events = static_cast<SHORT>((read ? POLLRDNORM : 0) | (write ? POLLWRNORM : 0));
  for (;;) {
    int timeout = -1;
    const bool passed = deadlinePassed(deadline, timeout);
    WSAPOLLFD fds[2] = {{s, events, 0}, {wake, POLLRDNORM, 0}};
    const int n = ::WSAPoll(fds, wake != INVALID_SOCKET ? 2 : 1, timeout);
    if (n == SOCKET_ERROR) return waitOutcome::kFailed;
    if (n == 0) {
      if (passed) return waitOutcome::kTimeout;
      continue;  // woke early: the deadline check above decides
    }
    const SHORT got = fds[0].revents;
    const bool failed = (got & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    found.readable = read && ((got & POLLRDNORM) != 0 || failed);
    found.writable = (got & POLLWRNORM) != 0 || (!read && failed);
    found.woken = wake != INVALID_SOCKET && fds[1].revents != 0;
    return found.woken ? waitOutcome::kWoken : waitOutcome::kReady;
  }
}

// A failed connect shows in the exception set, a finished one in the write set.
waitOutcome waitConnects(std::span<const nativeSocket> sockets, nativeSocket wake,
                         std::int64_t deadline, std::size_t& ready) {
  if (sockets.size() + 1 > FD_SETSIZE) {
    ::WSASetLastError(WSAEINVAL);
    return waitOutcome::kFailed;
  }
  for (;;) {
    timeval tv{};
    timeval* timeout = nullptr;
    if (deadlinePassed(deadline, tv, timeout)) return waitOutcome::kTimeout;
    fd_set rd, wr, ex;
    FD_ZERO(&rd);
    FD_ZERO(&wr);
    FD_ZERO(&ex);
    for (nativeSocket s : sockets) {
      FD_SET(s, &wr);
      FD_SET(s, &ex);
    }
    if (wake != INVALID_SOCKET) FD_SET(wake, &rd);
    const int n = ::select(0, &rd, &wr, &ex, timeout);
    if (n == SOCKET_ERROR) return waitOutcome::kFailed;
    if (n == 0) continue;  // the deadline check above decides
    if (wake != INVALID_SOCKET && FD_ISSET(wake, &rd)) return waitOutcome::kWoken;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      if (FD_ISSET(sockets[i], &wr) || FD_ISSET(sockets[i], &ex)) {
        ready = i;
        return waitOutcome::kReady;
      }
    }
  }
}

result<socketHandle> openSocket(const addrinfo& ai, const std::string& prefix) {
  socketHandle s(::socket(ai.ai_family, ai.ai_socktype, ai.ai_protocol));
  if (!s.valid()) return fail(systemError(prefix, ::WSAGetLastError()));
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s.get()), HANDLE_FLAG_INHERIT, 0);
  if (!setNonBlocking(s.get(), true)) return fail(systemError(prefix, ::WSAGetLastError()));
  return s;
}

int startConnect(nativeSocket s, const addrinfo& ai) {
  if (::connect(s, ai.ai_addr, static_cast<int>(ai.ai_addrlen)) == 0) return 0;
  return ::WSAGetLastError();
}

bool connectPending(int err) { return err == WSAEWOULDBLOCK; }

int connectError(nativeSocket s) {
  int soError = 0;
  int len = sizeof soError;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &len) != 0) {
    soError = ::WSAGetLastError();
  }
  return soError;
}

void setSocketOptions(nativeSocket s, steadyClock::duration keepAlive) {
  const BOOL on = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  if (keepAlive <= steadyClock::duration::zero()) return;
  const auto ms = static_cast<ULONG>(std::max<std::int64_t>(
      1000, std::chrono::duration_cast<std::chrono::milliseconds>(keepAlive).count()));
  tcp_keepalive ka{};
  ka.onoff = 1;
  ka.keepalivetime = ms;
  ka.keepaliveinterval = ms;
  DWORD returned = 0;
  ::WSAIoctl(s, SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &returned, nullptr, nullptr);
}

void setBlocking(nativeSocket s) { setNonBlocking(s, false); }

std::int64_t receiveSome(nativeSocket s, std::span<std::byte> buf) {
  const int want = static_cast<int>(std::min(buf.size(), kMaxIoBytes));
  return ::recv(s, reinterpret_cast<char*>(buf.data()), want, 0);
}

std::int64_t sendSome(nativeSocket s, std::span<const std::byte> data) {
  const int chunk = static_cast<int>(std::min(data.size(), kMaxIoBytes));
  return ::send(s, reinterpret_cast<const char*>(data.data()), chunk, 0);
}

bool interrupted(int /*err*/) { return false; }

bool wouldBlock(int err) { return err == WSAEWOULDBLOCK; }

bool shutdownSend(nativeSocket s) { return ::shutdown(s, SD_SEND) == 0; }

void shutdownBoth(nativeSocket s) { ::shutdown(s, SD_BOTH); }

}  // namespace netsys

void initNetwork() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

}  // namespace tavik
