// Windows only: a server's certificate checked against the Windows certificate
// store, which is the system's trust store there. OpenSSL's own store is not used on
// Windows: a static OpenSSL's built-in folder is a path that any local user can
// create, so nothing it holds may decide what the program trusts.
//
// Pure function; any thread.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "base/error.h"

namespace tavik {

// Whether `leafDer` chains to a root that Windows trusts for the current user (the
// ROOT stores, with intermediates from the CA store and from `sentDer`, the
// certificates the server sent) and may serve TLS servers. The name is not checked
// here. A refusal's certificateFault (secure/trust.h) says what failed:
// unknownAuthority (no trusted root, or a chain that does not end in a self-signed
// root, whatever the system said), expired (a certificate of the chain is outside its
// validity), none for other faults.
status verifyWithSystemStore(std::span<const std::byte> leafDer,
                             const std::vector<std::vector<std::byte>>& sentDer);

}  // namespace tavik
