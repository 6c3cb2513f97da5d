// Connections through a proxy: a SOCKS5 proxy (RFC 1928, with the user and password
// of RFC 1929) or an HTTP proxy that tunnels with CONNECT. Offices and some networks
// let nothing else out. The proxy resolves the server's name itself: a network that
// allows only a proxy often has no name service of its own for outside names.
//
// Every failure names the proxy by its address and what it said; the user name and
// password never appear in an error text.
//
// Threading: pure functions; a handshake uses only the connection it is given.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/conn.h"

namespace tavik {

struct proxyConfig {
  enum class protocol { socks5, http };
  protocol Protocol = protocol::socks5;
  std::string Host;  // a name, an IPv4 address or an IPv6 address without brackets
  std::uint16_t Port = 0;
  bool HasCredentials = false;
  std::string User;  // percent-decoded
  std::string Password;

  // How errors name the proxy: "SOCKS5 proxy 127.0.0.1:1080", "HTTP proxy [::1]:8080".
  std::string name() const;
};

// The default ports when the address gives none: SOCKS's registered port, and the
// port HTTP proxies customarily listen on.
inline constexpr std::uint16_t kSocks5DefaultPort = 1080;
inline constexpr std::uint16_t kHTTPProxyDefaultPort = 8080;

// Parses "socks5://[user:password@]host[:port]" or "http://[user:password@]host[:port]"
// (scheme in any case, one "/" allowed at the end, user and password percent-encoded,
// an IPv6 host in brackets). A malformed address fails with an opError "generic"
// that says what is wrong without repeating the address (it may hold the password).
result<proxyConfig> parseProxyURL(std::string_view url);

// Asks the proxy, over `c` (already connected to it), for a tunnel to host:port and
// returns once the tunnel stands, with nothing of the server's data consumed. The
// caller bounds the handshake with the connection's deadlines and ends it by closing
// the connection. Fails with an opError "generic" that names the proxy and what it
// said (a refusal, a refused password, an answer that is not the protocol), wrapping
// the connection's own error where there is one.
status proxyHandshake(conn& c, const proxyConfig& proxy, const std::string& host,
                      std::uint16_t port);

// An error of the proxy step: an opError "generic" with `message`, wrapping `cause`
// so that its kind stays reachable.
error proxyError(const std::string& message, const error& cause);

}  // namespace tavik
