// The dialer of one FTP control connection: it opens the control connection and every
// data connection of that control connection, wraps TLS around them where the mode
// asks for it, and keeps the set of open sockets so that abort() can close them all.
//
// Closing the sockets is the one way the backend stops work on a connection: a
// cancelled command, a download ended early, an aborted upload and a dropped
// connection all go through abort(). We never send ABOR; servers handle it too
// unevenly to rely on.
//
// Thread-safety: dial() runs on whichever thread drives the FTP client; abort(),
// isDead() and liveCount() may be called from any thread at any time.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/mutex.h"
#include "net/conn.h"
#include "net/proxy.h"
#include "net/tcp_conn.h"
#include "secure/tls.h"

namespace tavik {

class ftpDialer : public std::enable_shared_from_this<ftpDialer> {
 public:
  // `mode` is "plain", "explicit" or "implicit"; `config` the session's TLS settings
  // (null in "plain"); `proxy` the proxy that carries every connection (null for none).
  static std::shared_ptr<ftpDialer> make(std::string mode, std::shared_ptr<tlsSettings> config,
                                         std::shared_ptr<const proxyConfig> proxy = nullptr);
  ~ftpDialer();

  // Opens a TCP connection to host:port (20 s to connect, 30 s keep-alive, bound to no
  // request), through the proxy when there is one, registers it, and returns it; as a TLS
  // connection when the mode is "implicit" or this is a data connection (any dial after the first)
  // and there are TLS settings. A data connection offers the session of this dialer's control
  // connection (controlSession()), never another's. A TLS connection ends in order when closed
  // (close_notify both ways, 3 s each at most): servers such as vsftpd count a data connection cut
  // without it as a failed transfer. Fails with the connect error, or with closedConnectionError()
  // once the dialer is dead.
  result<std::unique_ptr<conn>> dial(const std::string& host, std::uint16_t port) EXCLUDES(mu_);
  // dial() as a dialFunc; the function keeps the dialer alive.
  dialFunc dialFunction();
  // Where the control connection's TLS sessions are kept: filled by the implicit-TLS
  // control connection that dial() makes, or by the FTP client after "AUTH TLS".
  const std::shared_ptr<tlsSessionSlot>& controlSession() const { return controlSession_; }

  // Closes every open socket and refuses every later dial; also ends a connect under
  // way. Idempotent.
  void abort() EXCLUDES(mu_);
  bool isDead() const EXCLUDES(mu_);
  // The number of registered sockets (for tests and diagnostics).
  std::size_t liveCount() const EXCLUDES(mu_);

 private:
  friend class trackedConn;
  ftpDialer(std::string mode, std::shared_ptr<tlsSettings> config,
            std::shared_ptr<const proxyConfig> proxy);
  void forget(const tcpConn* conn) EXCLUDES(mu_);

  const std::string mode_;
  const std::shared_ptr<tlsSettings> config_;
  const std::shared_ptr<const proxyConfig> proxy_;
  const std::shared_ptr<tlsSessionSlot> controlSession_ = tlsSessionSlot::make();
  // Ends a TCP connect under way when the dialer is aborted.
  const contextPtr connecting_;
  mutable mutex mu_;
  std::int64_t calls_ GUARDED_BY(mu_) = 0;
  // Shared with the trackedConn that owns each socket, so abort() can still close a
  // socket whose owner is being destroyed on another thread.
  std::map<const tcpConn*, std::shared_ptr<tcpConn>> live_ GUARDED_BY(mu_);
  bool dead_ GUARDED_BY(mu_) = false;
};

// A TCP connection that belongs to a dialer: close() (or destruction) takes it out of
// the dialer's live set once, then closes the socket. Everything else passes through.
class trackedConn : public conn {
 public:
  trackedConn(std::shared_ptr<ftpDialer> owner, std::shared_ptr<tcpConn> tcp);
  ~trackedConn() override;

  result<std::size_t> read(std::span<std::byte> buf) override { return tcp_->read(buf); }
  result<std::size_t> readArrived(std::span<std::byte> buf) override {
    return tcp_->readArrived(buf);
  }
  status write(std::span<const std::byte> data) override { return tcp_->write(data); }
  void setReadDeadline(std::optional<steadyClock::time_point> at) override {
    tcp_->setReadDeadline(at);
  }
  void setWriteDeadline(std::optional<steadyClock::time_point> at) override {
    tcp_->setWriteDeadline(at);
  }
  status closeWrite() override { return tcp_->closeWrite(); }
  // The first call deregisters; every call closes the socket and returns that result
  // (closedConnectionError() after the first).
  status close() override;
  std::string remoteIP() const override { return tcp_->remoteIP(); }
  std::uint16_t remotePort() const override { return tcp_->remotePort(); }

 private:
  const std::shared_ptr<ftpDialer> owner_;
  const std::shared_ptr<tcpConn> tcp_;
  std::atomic<bool> forgotten_{false};
};

}  // namespace tavik
