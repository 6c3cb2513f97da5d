// The socket facilities of raw_socket.h that differ by system, on Linux.
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "net/raw_socket.h"
#include "os/system_error.h"

namespace tavik {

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
  return usable > queued ? static_cast<std::size_t>(usable - queued) : 0;
}

void shutdownSocket(std::intptr_t socket) { ::shutdown(static_cast<int>(socket), SHUT_RDWR); }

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
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) == 0 && pending != 0) {
    return systemError("", pending);
  }
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return endOfStreamError();
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    return systemError("", errno);
  }
  return std::nullopt;
}

result<std::intptr_t> connectUnixSocket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return fail("the path is too long");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(systemError("socket: ", errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(systemError("connect: ", err));
  }
  return fd;
}

}  // namespace tavik
