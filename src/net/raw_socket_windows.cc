// The socket facilities of raw_socket.h that differ by system, on Winsock.
//
// The wait is select() on the socket and the waker (socket_sys_windows.cc). WSAEventSelect
// would let it take an event object instead, but it forces the socket into
// non-blocking mode for good, and libssh switches the socket between blocking and
// non-blocking itself (ioctlsocket fails then).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "net/raw_socket.h"
#include "os/system_error.h"

// The ideal send backlog query of <mstcpip.h> (Windows Vista on), missing from older
// mingw-w64 headers.
#ifndef SIO_IDEAL_SEND_BACKLOG_QUERY
#define SIO_IDEAL_SEND_BACKLOG_QUERY _IOR('t', 123, ULONG)
#endif

namespace tavik {
namespace {

constexpr std::intptr_t kNoHandle = -1;  // INVALID_SOCKET as the header's integer

SOCKET sock(std::intptr_t h) { return static_cast<SOCKET>(h); }

std::string wsaFailure(const char* op) {
  return std::string(op) + ": winsock error " + std::to_string(::WSAGetLastError());
}

// Whether a select() with no wait finds the socket writable.
bool writableNow(SOCKET s) {
  fd_set wr;
  FD_ZERO(&wr);
  FD_SET(s, &wr);
  timeval zero{};
  return ::select(0, nullptr, &wr, nullptr, &zero) == 1;
}

}  // namespace

// Winsock has no count of the bytes still queued on a socket. It buffers differently
// from Linux, though: while the bytes it holds for a socket stay below the send
// buffer's size (SO_SNDBUF), a send is taken whole, however large, and the socket
// reports itself writable; only a send made while that limit is reached waits. So a
// writable socket takes the next send without blocking, and the question is only how
// much to hand it at once: the ideal send backlog, the amount Windows itself
// computes to keep the connection's pipe full (SIO_IDEAL_SEND_BACKLOG_QUERY), or the
// send buffer's size where that is larger or the query is not known. Beyond one such
// amount the socket is no longer writable, and the loop waits for the write readiness
// as it waits for free space on Linux.
//
// The amount changes seldom (with the send buffer's size, or as Windows' estimate of
// the round trip moves) and asking costs calls of its own (under Wine three, each a
// round trip through its server), while an upload's loop asks about once a write: the
// thread keeps the last answer for its socket a short while.
std::size_t socketSendSpace(std::intptr_t socket) {
  constexpr auto kAskAgainAfter = std::chrono::milliseconds(200);
  struct lastAnswer {
    std::intptr_t socket = kNoHandle;
    std::chrono::steady_clock::time_point asked;
    std::size_t bytes = 0;
  };
  thread_local lastAnswer last;
  const SOCKET s = sock(socket);
  if (!writableNow(s)) return 0;
  const auto now = std::chrono::steady_clock::now();
  if (last.socket == socket && now - last.asked < kAskAgainAfter) return last.bytes;
  int size = 0;
  int len = sizeof size;
  if (::getsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&size), &len) != 0) size = 0;
  ULONG ideal = 0;
  DWORD returned = 0;
  if (::WSAIoctl(s, SIO_IDEAL_SEND_BACKLOG_QUERY, nullptr, 0, &ideal, sizeof ideal, &returned,
                 nullptr, nullptr) != 0) {
    ideal = 0;
  }
  last = {socket, now, std::max<std::size_t>({static_cast<std::size_t>(std::max(size, 0)), ideal})};
  return last.bytes;
}

void shutdownSocket(std::intptr_t socket) {
  const SOCKET s = sock(socket);
  ::shutdown(s, SD_BOTH);
  // A shutdown alone does not end every blocked Winsock call on Windows; cancelling
  // the socket's pending I/O does, and the call then fails as a closed socket would.
  ::CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
}

result<socketWitness> socketWitness::watch(std::intptr_t socket) {
  WSAPROTOCOL_INFOW info{};
  if (::WSADuplicateSocketW(sock(socket), ::GetCurrentProcessId(), &info) != 0) {
    return fail(wsaFailure("WSADuplicateSocket"));
  }
  const SOCKET copy = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO,
                                   &info, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (copy == INVALID_SOCKET) return fail(wsaFailure("WSASocket"));
  return socketWitness(static_cast<std::intptr_t>(copy));
}

socketWitness::socketWitness(socketWitness&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)) {}

socketWitness::~socketWitness() {
  if (handle_ != kNoHandle) ::closesocket(sock(handle_));
}

std::optional<error> socketWitness::ended() const {
  const SOCKET s = sock(handle_);
  int pending = 0;
  int len = sizeof pending;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pending), &len) == 0 &&
      pending != 0) {
    return systemError("", pending);
  }
  // WSAPoll rather than select: it reports a reset as such (POLLHUP, POLLERR), and it
  // lists the socket once (see waitReady in socket_sys_windows.cc for what Wine does
  // with a socket listed twice).
  WSAPOLLFD p{};
  p.fd = s;
  p.events = POLLRDNORM;
  if (::WSAPoll(&p, 1, 0) != 1 || p.revents == 0) return std::nullopt;
  // Readable with nothing to read is the end (a reset whose error the socket no
  // longer holds reads so too; both lose the connection). The bytes are counted, not
  // peeked at: the copy shares the blocking mode libssh chose, a poll's word is no
  // promise that a receive will not wait, and nothing would end that wait (the
  // open's guard cancels what waits on libssh's descriptor, not on this one).
  u_long unread = 0;
  if (::ioctlsocket(s, FIONREAD, &unread) != 0) return systemError("", ::WSAGetLastError());
  if (unread > 0) return std::nullopt;
  return endOfStreamError();
}

}  // namespace tavik
