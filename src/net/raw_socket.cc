// The waker and the wait of a loop that drives its socket itself, on the same system
// layer as tcpConn's own (socket_sys.h).
#include "net/raw_socket.h"

#include <algorithm>
#include <utility>

#include "net/socket_sys.h"
#include "net/tcp_conn.h"
#include "os/system_error.h"

namespace tavik {

using namespace netsys;

namespace {

// The header keeps handles as integers so that it needs no socket header; kNoSocket
// (-1, or INVALID_SOCKET) is -1 as such an integer.
constexpr std::intptr_t kNoHandle = -1;

nativeSocket native(std::intptr_t handle) { return static_cast<nativeSocket>(handle); }

}  // namespace

result<loopWaker> loopWaker::make() {
  initNetwork();
  socketHandle waker = makeWaker();
  if (!waker.valid()) return fail(systemError("waker: ", lastError()));
  return loopWaker(static_cast<std::intptr_t>(waker.release()));
}

loopWaker::loopWaker(loopWaker&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)) {}

loopWaker::~loopWaker() {
  if (handle_ != kNoHandle) netsys::closeSocket(native(handle_));
}

void loopWaker::signal() { signalWaker(native(handle_)); }

void loopWaker::drain() { drainWaker(native(handle_)); }

result<socketWait> socketWait::wait(std::intptr_t socket, bool wantWrite, loopWaker& waker,
                                    std::chrono::milliseconds timeout) {
  const std::int64_t deadline =
      nowTicks() +
      std::chrono::nanoseconds(std::max(timeout, std::chrono::milliseconds(0))).count();
  readiness found;
  if (waitReady(native(socket), true, wantWrite, native(waker.handle_), deadline, found) ==
      waitOutcome::kFailed) {
    return fail(systemError("socket wait: ", lastError()));
  }
  socketWait w;
  w.readable = found.readable;
  w.writable = found.writable;
  w.woken = found.woken;
  if (w.woken) waker.drain();
  return w;
}

void closeSocket(std::intptr_t socket) { netsys::closeSocket(native(socket)); }

}  // namespace tavik
