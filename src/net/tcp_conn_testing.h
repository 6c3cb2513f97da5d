// The far end of tcpConn for its tests on either system: a loopback listener and a
// dialled connection with its accepted peer socket.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>

#include "net/socket_sys.h"
#include "net/tcp_conn.h"

namespace tavik::nettest {

using netsys::socketHandle;

// A listening socket on 127.0.0.1 (or ::1) with a port the system picks.
class listener {
 public:
  explicit listener(int family = AF_INET, int backlog = 16) {
    initNetwork();
    sock_ = socketHandle(::socket(family, SOCK_STREAM, IPPROTO_TCP));
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    ok_ = sock_.valid() && ::bind(sock_.get(), reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
          ::listen(sock_.get(), backlog) == 0;
    ::getsockname(sock_.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }
  socketHandle accept() { return socketHandle(::accept(sock_.get(), nullptr, nullptr)); }
  // Ends an accept() that waits on another thread (it returns an invalid handle).
  void stop() { netsys::shutdownBoth(sock_.get()); }

 private:
  socketHandle sock_;
  bool ok_ = false;
  std::uint16_t port_ = 0;
};

inline std::span<const std::byte> bytes(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

inline std::unique_ptr<tcpConn> mustDial(std::uint16_t port, const dialOptions& opts = {}) {
  auto c = tcpConn::dial("127.0.0.1", port, opts);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text());
  return c ? std::move(*c) : nullptr;
}

// A dialled connection and the listener's side of it.
struct connected {
  listener l;
  std::unique_ptr<tcpConn> conn;
  socketHandle peer;
  connected() {
    conn = mustDial(l.port());
    peer = l.accept();
  }
};

// Makes the peer's close send a reset instead of an orderly end.
inline void resetPeer(connected& c) {
  linger lg{};
  lg.l_onoff = 1;
  lg.l_linger = 0;
  ::setsockopt(c.peer.get(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lg), sizeof lg);
  c.peer.reset();
}

}  // namespace tavik::nettest
