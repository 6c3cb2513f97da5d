// The system layer under tcpConn: the few socket calls that differ between POSIX and
// Winsock, one implementation per system (socket_sys_posix.cc, socket_sys_windows.cc).
// tcp_conn.cc builds the connection on top of it, raw_socket.cc the waker and wait of a
// loop that drives its socket itself; only net/ and its tests include this header.
//
// Threading: every function may run on any thread.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <type_traits>

#include "base/context.h"
#include "base/error.h"
#include "net/socket_handle.h"

namespace tavik::netsys {

#ifdef _WIN32
static_assert(std::is_same_v<nativeSocket, SOCKET> && kNoSocket == INVALID_SOCKET);
#endif

// Deadlines travel as steady-clock nanoseconds so that they fit in an atomic.
inline constexpr std::int64_t kNoDeadline = std::numeric_limits<std::int64_t>::max();

inline std::int64_t toTicks(std::optional<steadyClock::time_point> at) {
  if (!at) return kNoDeadline;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at->time_since_epoch()).count();
}

inline std::int64_t nowTicks() { return toTicks(steadyClock::now()); }

// ---- Errors ----

// The calling thread's last system error (errno, WSAGetLastError()).
int lastError();

// Errors of these calls become errors by os/system_error.h's systemError.

// A wait that reached its deadline: "<prefix>i/o timeout".
inline error timeoutError(const std::string& prefix) {
  return error(errorKind::kTimeout, prefix + "i/o timeout");
}

// Why getaddrinfo failed with `status`: "no such host" when the name has no address,
// else the system's description (of `sysErr`, the resolving thread's last error, when
// the status only says that a system call failed).
std::string lookupErrorText(int status, int sysErr);

// ---- Waking a waiting thread ----

// A waker: a handle that the waits below watch beside their socket, not inherited by
// child processes. signalWaker makes it ready until drainWaker; a signal that finds
// it ready already is not lost. Invalid when the system refused one (see lastError()).
socketHandle makeWaker();
void signalWaker(nativeSocket waker);
void drainWaker(nativeSocket waker);

enum class waitFor { read, write };
enum class waitOutcome { kReady, kTimeout, kWoken, kFailed };

// What one wait found; more than one may hold.
struct readiness {
  bool readable = false;
  bool writable = false;
  bool woken = false;
};

// The one wait on a socket and a waker: waits until `s` is ready for reading (when
// `read`) or writing (when `write`), `wake` (kNoSocket for none) is signalled, or the
// deadline (ticks, kNoDeadline for none) passes, and looks at least once even when
// the deadline has passed already. An error on the socket (a reset, a failed connect)
// counts as readable when `read` is asked, else as writable, so that the next call
// reports it. kWoken when `wake` was signalled (not consumed), else kReady; both fill
// `found`. kFailed leaves its cause in lastError().
waitOutcome waitReady(nativeSocket s, bool read, bool write, nativeSocket wake,
                      std::int64_t deadline, readiness& found);

// waitReady for one direction, kTimeout at once when the deadline has passed.
inline waitOutcome waitSocket(nativeSocket s, waitFor dir, nativeSocket wake,
                              std::int64_t deadline) {
  if (deadline != kNoDeadline && nowTicks() >= deadline) return waitOutcome::kTimeout;
  readiness found;
  return waitReady(s, dir == waitFor::read, dir == waitFor::write, wake, deadline, found);
}

// Waits until one of the connecting `sockets` has finished (connected or failed), the
// deadline passes, or `wake` is signalled; the wake-up is not consumed. kReady sets
// `ready` to the index of a finished socket, whose outcome connectError() tells.
// At most 63 sockets (select()'s set size on Windows, one slot left for `wake`).
waitOutcome waitConnects(std::span<const nativeSocket> sockets, nativeSocket wake,
                         std::int64_t deadline, std::size_t& ready);

// ---- Sockets ----

// A new non-blocking socket for `ai`, not inherited by child processes, or
// systemError(prefix, ...).
result<socketHandle> openSocket(const addrinfo& ai, const std::string& prefix);

// Starts connecting `s` to `ai`: 0 when connected at once, else the system error;
// connectPending(err) when the connect goes on and waitSocket(write) awaits it.
int startConnect(nativeSocket s, const addrinfo& ai);
bool connectPending(int err);

// The outcome of a connect that waitSocket reported ready: 0, or the system error.
int connectError(nativeSocket s);

// TCP_NODELAY, and keep-alive probes every `keepAlive` (left off when it is zero).
void setSocketOptions(nativeSocket s, steadyClock::duration keepAlive);

// Switches `s` back to blocking mode.
void setBlocking(nativeSocket s);

// One recv or send (Winsock's of at most 1 GiB): the count moved (recv: 0 at the end
// of the stream), or -1 with the cause in lastError(). send never raises SIGPIPE.
std::int64_t receiveSome(nativeSocket s, std::span<std::byte> buf);
std::int64_t sendSome(nativeSocket s, std::span<const std::byte> data);

// For the error of a failed receiveSome or sendSome: repeat the call at once
// (interrupted), or wait for readiness and repeat it (wouldBlock).
bool interrupted(int err);
bool wouldBlock(int err);

// shutdown() for sending only (false with the cause in lastError()), or both ways.
bool shutdownSend(nativeSocket s);
void shutdownBoth(nativeSocket s);

}  // namespace tavik::netsys
