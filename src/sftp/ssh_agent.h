// The connection to the user's SSH agent, which libssh then speaks to
// (ssh_set_agent_socket): the Unix socket named by SSH_AUTH_SOCK. POSIX systems only:
// libssh 0.10 reaches no agent on Windows.
//
// Threading: any thread.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace tavik {

// A connected socket to the agent, owned by the caller (closeSocket of ssh_io.h), or
// an error whose text says why there is no agent, for the user.
result<std::intptr_t> connectSSHAgent();

}  // namespace tavik
