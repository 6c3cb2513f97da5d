// TCP client connections over non-blocking sockets driven by poll: tcp_conn.cc on top
// of one socket layer per system (socket_sys.h, socket_sys_posix.cc,
// socket_sys_windows.cc). Nothing outside net/ includes socket headers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "net/conn.h"

namespace tavik {

// How long a connection may take to come up: name resolution and TCP connect
// together, and each handshake on top of it (TLS, the SSH key exchange). One figure
// for both backends.
inline constexpr steadyClock::duration kConnectTimeout = std::chrono::seconds(20);

struct proxyConfig;  // net/proxy.h

struct dialOptions {
  // Name resolution and connect together.
  steadyClock::duration timeout = kConnectTimeout;
  // TCP keep-alive probe period; zero leaves keep-alive off.
  steadyClock::duration keepAlive = std::chrono::seconds(30);
  // Gives up (with the context's error) when this context ends; may be null.
  const context* ctx = nullptr;
  // Connects through this proxy when not null: the proxy's own address is resolved
  // and raced here, the server's name is handed to the proxy unresolved.
  const proxyConfig* proxy = nullptr;
};

// A connected TCP socket. Reads and writes wait in poll() with the deadlines;
// shutdown() or close() from another thread wakes them. The descriptor is closed
// exactly once, by the destructor, when no thread can still use it.
class tcpConn : public conn {
 public:
  // Resolves `host` (a name or an IPv4/IPv6 literal, without brackets) and races its
  // addresses (dial_race.h): the first that answers wins. opts.timeout bounds the
  // lookup and the whole race. Errors carry the system condition: kNameResolution,
  // kConnectionRefused (the first address's, when every one failed), kTimeout (the
  // limit passed), the context's error when opts.ctx ended.
  //
  // Through opts.proxy, the proxy is dialled so and asked for a tunnel to host:port,
  // the whole within opts.timeout; the connection then reports host and port as its
  // remote address (so that FTP's data connections go through the proxy to the same
  // server). Errors of the proxy step are opErrors that name the proxy (proxy.h).
  static result<std::unique_ptr<tcpConn>> dial(const std::string& host, std::uint16_t port,
                                               const dialOptions& opts = {});
  ~tcpConn() override;

  result<std::size_t> read(std::span<std::byte> buf) override;
  result<std::size_t> readArrived(std::span<std::byte> buf) override;
  status write(std::span<const std::byte> data) override;
  void setReadDeadline(std::optional<steadyClock::time_point> at) override;
  void setWriteDeadline(std::optional<steadyClock::time_point> at) override;
  status closeWrite() override;
  // Shuts the socket down in both directions and marks it closed; the descriptor
  // itself stays open until the destructor.
  status close() override;
  std::string remoteIP() const override;
  std::uint16_t remotePort() const override;

  // The socket descriptor, for a library that drives the socket itself (libssh).
  // Valid until the destructor.
  std::intptr_t nativeHandle() const;

  // Hands the descriptor over to a library that closes it itself (libssh closes the
  // socket it was given on ssh_disconnect/ssh_free). The socket is switched back to
  // blocking mode, because libssh writes with a blocking send; this object then
  // counts as closed (reads and writes fail with closedConnectionError(), close()
  // does not shut the socket down) and its destructor leaves the descriptor open.
  // Call it once, while no read or write runs.
  std::intptr_t release();

 private:
  struct rep;
  explicit tcpConn(std::unique_ptr<rep> impl);
  static result<std::unique_ptr<tcpConn>> dialDirect(const std::string& host, std::uint16_t port,
                                                     const dialOptions& opts,
                                                     steadyClock::time_point deadline);
  static result<std::unique_ptr<tcpConn>> dialThroughProxy(const std::string& host,
                                                           std::uint16_t port,
                                                           const dialOptions& opts,
                                                           steadyClock::time_point deadline);
  std::unique_ptr<rep> impl_;
};

// "host:port", with brackets around an IPv6 literal ("[::1]:22").
std::string joinHostPort(const std::string& host, std::int64_t port);

// Prepares the socket library (WSAStartup on Windows; nothing elsewhere). Called
// once before the first dial; safe to call again.
void initNetwork();

}  // namespace tavik
