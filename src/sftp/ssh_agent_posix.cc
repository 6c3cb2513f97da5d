#include <cstdlib>

#include "net/raw_socket.h"
#include "sftp/ssh_agent.h"

namespace tavik {

result<std::intptr_t> connectSSHAgent() {
  const char* path = std::getenv("SSH_AUTH_SOCK");
  if (!path || !*path) return fail("SSH_AUTH_SOCK is not set");
  auto agent = connectUnixSocket(path);
  if (!agent) return fail("SSH_AUTH_SOCK: " + agent.error().text());
  return agent;
}

}  // namespace tavik
