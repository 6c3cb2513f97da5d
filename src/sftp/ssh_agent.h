// The connection to the user's SSH agent, which libssh then speaks to
// (ssh_set_agent_socket). On POSIX systems the Unix socket named by SSH_AUTH_SOCK; on
// Windows the agent's named pipe (the one SSH_AUTH_SOCK names when it names a pipe
// "\\.\pipe\...", else the OpenSSH agent's "\\.\pipe\openssh-ssh-agent"), relayed to
// a loopback socket by a task of its own: libssh speaks to sockets only. The relay
// ends, and lets go of the pipe, when the socket is closed or shut down.
//
// Threading: any thread.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace tavik {

// A connected socket to the agent, owned by the caller (closeSocket of net/raw_socket.h), or
// an error whose text says why there is no agent, for the user.
result<std::intptr_t> connectSSHAgent();

}  // namespace tavik
