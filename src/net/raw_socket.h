// The few socket facilities for a loop that drives a socket itself, as the SSH I/O
// thread does with the socket libssh was handed (tcpConn::release()): a wake-up that
// other threads signal, one wait on the socket and that wake-up together, the free
// space of the socket's send buffer, a shutdown that ends a call blocked on it, the
// close of a socket the library let go of, and a witness of how the connection ended.
// The waker and the wait are tcpConn's own (socket_sys.h); the rest has one
// implementation per system (raw_socket_posix.cc, raw_socket_windows.cc).
//
// Threading: loopWaker::signal() may be called from any thread; everything else is
// called by the thread that owns the socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace tavik {

// A handle that wakes a waiting socketWait::wait().
class loopWaker {
 public:
  // Fails only when the system has no descriptors left.
  static result<loopWaker> make();
  loopWaker(loopWaker&& other) noexcept;
  loopWaker& operator=(loopWaker&&) = delete;
  ~loopWaker();

  // Makes the current or next socketWait::wait() return with woken set.
  void signal();

 private:
  friend struct socketWait;
  explicit loopWaker(std::intptr_t handle) : handle_(handle) {}
  void drain();
  std::intptr_t handle_;
};

struct socketWait {
  bool readable = false;  // data or an end/error condition on the socket
  bool writable = false;
  bool woken = false;  // the waker was signalled (and is now reset)

  // Waits until the socket is readable (or writable when `wantWrite`), the waker is
  // signalled, or `timeout` passes; looks at least once when `timeout` is zero or
  // less. An error on the socket counts as readable. Fails only when the system's
  // wait itself fails.
  static result<socketWait> wait(std::intptr_t socket, bool wantWrite, loopWaker& waker,
                                 std::chrono::milliseconds timeout);
};

// Bytes the socket's send buffer can still take (0 when full or unknown).
std::size_t socketSendSpace(std::intptr_t socket);

// Shuts the socket down in both directions without closing the descriptor, so that a
// thread blocked on it returns at once.
void shutdownSocket(std::intptr_t socket);

// Closes the socket's descriptor.
void closeSocket(std::intptr_t socket);

// A second descriptor of a socket that libssh drives and may close by itself when a
// call fails. Held while the connection is opened, it keeps the connection's own
// record of how it ended readable after such a failure: the peer's end of the stream
// or the error the system reports for the link. Move-only; closes its descriptor.
class socketWitness {
 public:
  // Fails only when the system has no descriptors left.
  static result<socketWitness> watch(std::intptr_t socket);
  socketWitness(socketWitness&& other) noexcept;
  socketWitness& operator=(socketWitness&&) = delete;
  ~socketWitness();

  // How the connection ended, without waiting: endOfStreamError() when the peer
  // closed it, the system's error (a reset, ...) when the link failed; none while it
  // is open or unread bytes still wait in front of its end.
  std::optional<error> ended() const;

 private:
  explicit socketWitness(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;
};

#ifndef _WIN32
// A connected Unix-domain socket to `path`, owned by the caller (closeSocket), or an
// error that names the failed step ("socket: ...", "connect: ...").
result<std::intptr_t> connectUnixSocket(const std::string& path);
#endif

}  // namespace tavik
