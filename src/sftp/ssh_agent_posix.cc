#include "sftp/ssh_agent.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tavik {

result<std::intptr_t> connectSSHAgent() {
  const char* path = std::getenv("SSH_AUTH_SOCK");
  if (!path || !*path) return fail("SSH_AUTH_SOCK is not set");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof addr.sun_path) return fail("SSH_AUTH_SOCK is too long");
  std::strcpy(addr.sun_path, path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::string("no socket: ") + std::strerror(errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(std::string("SSH_AUTH_SOCK: ") + std::strerror(err));
  }
  return fd;
}

}  // namespace tavik
