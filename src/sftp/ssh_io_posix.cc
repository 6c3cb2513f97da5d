/*
 * Gives the SSH session its Linux socket primitives: a poll that other threads can interrupt, an
 * estimate of free send space, and a probe for how a connection ended. A wait polls the socket
 * together with the waker's eventfd, and empties the eventfd before it returns. The probe works on
 * its own duplicate descriptor, so it can still be asked after the session's descriptor is closed.
 */
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "os/system_error.h"
#include "sftp/ssh_io.h"

namespace tavik {

result<loopWaker> loopWaker::make() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return fail(systemError("eventfd: ", errno));
  return loopWaker(fd);
}

loopWaker::loopWaker(loopWaker&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

loopWaker::~loopWaker() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

void loopWaker::signal() {
  const std::uint64_t one = 1;
  // A full counter still wakes the loop, so a failed write loses nothing.
  [[maybe_unused]] auto n = ::write(static_cast<int>(handle_), &one, sizeof one);
}

// One read resets the counter to zero, so three signals before a wait cost one wake-up. With
// nothing signalled, EFD_NONBLOCK makes the read return at once.
void loopWaker::drain() {
  std::uint64_t value;
  [[maybe_unused]] auto n = ::read(static_cast<int>(handle_), &value, sizeof value);
}

result<socketWait> socketWait::wait(std::intptr_t socket, bool wantWrite, loopWaker& waker,
                                    std::chrono::milliseconds timeout) {
  pollfd fds[2] = {};
  fds[0].fd = static_cast<int>(socket);
  fds[0].events = static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0));
  fds[1].fd = static_cast<int>(waker.handle_);
  fds[1].events = POLLIN;
  // A negative timeout would make poll wait forever; an overdue keep-alive of -5 ms becomes 0 and
  // only polls.
  const int ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, timeout.count()));
  int n;
  do {
    n = ::poll(fds, 2, ms);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(systemError("poll: ", errno));
  socketWait w;
  // Hang-ups and errors count as readable, so the caller goes on to read and learns the cause
  // there.
  w.readable = fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL);
  w.writable = fds[0].revents & POLLOUT;
  w.woken = fds[1].revents & POLLIN;
  if (w.woken) waker.drain();
  return w;
}

// A failed query gives 0, which pumpWrites takes as no room and waits for POLLOUT.
std::size_t socketSendSpace(std::intptr_t socket) {
  const int fd = static_cast<int>(socket);
  int size = 0;
  socklen_t len = sizeof size;
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &len) != 0) return 0;
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return 0;
  // Linux reports twice the requested buffer and spends the extra half on its own
  // bookkeeping; counting only half keeps libssh's blocking send from blocking.
  const int usable = size / 2;
  // With a reported size of 65536 and 20000 bytes queued, 32768 - 20000 leaves 12768.
  return usable > queued ? static_cast<std::size_t>(usable - queued) : 0;
}

void shutdownSocket(std::intptr_t socket) { ::shutdown(static_cast<int>(socket), SHUT_RDWR); }

void closeSocket(std::intptr_t socket) { ::close(static_cast<int>(socket)); }

result<socketWitness> socketWitness::watch(std::intptr_t socket) {
  const int fd = ::fcntl(static_cast<int>(socket), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(systemError("dup: ", errno));
  return socketWitness(fd);
}

socketWitness::socketWitness(socketWitness&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)) {}

socketWitness::~socketWitness() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::optional<error> socketWitness::ended() const {
  const int fd = static_cast<int>(handle_);
  int pending = 0;
  socklen_t len = sizeof pending;
  // Reading SO_ERROR also clears it, so a later call may not see the same error.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) == 0 && pending != 0) {
    return systemError("", pending);
  }
  char byte;
  // Peeking leaves the byte for libssh; while one waits, the end behind it stays unreported.
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return endOfStreamError();
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    return systemError("", errno);
  }
  return std::nullopt;
}

}  // namespace tavik
