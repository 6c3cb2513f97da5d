#include "ftp/ftp_dialer.h"

#include <vector>

namespace tavik {

std::shared_ptr<ftpDialer> ftpDialer::make(std::string mode, std::shared_ptr<tlsSettings> config,
                                           std::shared_ptr<const proxyConfig> proxy) {
  return std::shared_ptr<ftpDialer>(
      new ftpDialer(std::move(mode), std::move(config), std::move(proxy)));
}

ftpDialer::ftpDialer(std::string mode, std::shared_ptr<tlsSettings> config,
                     std::shared_ptr<const proxyConfig> proxy)
    : mode_(std::move(mode)),
      config_(std::move(config)),
      proxy_(std::move(proxy)),
      connecting_(context::withCancel(context::background())) {}

ftpDialer::~ftpDialer() { connecting_->cancel(); }

result<std::unique_ptr<conn>> ftpDialer::dial(const std::string& host, std::uint16_t port) {
  std::int64_t n = 0;
  {
    mutexLock lock(mu_);
    if (dead_) return fail(closedConnectionError());
    n = calls_++;
  }
  // The connect is bound to the dialer, not to a request: an abort ends it at once,
  // while a request that merely finishes leaves the connection alone.
  dialOptions opts;
  opts.ctx = connecting_.get();
  opts.proxy = proxy_.get();
  auto dialed = tcpConn::dial(host, port, opts);
  if (!dialed) {
    if (isDead()) return fail(closedConnectionError());
    return fail(dialed.error());
  }
  std::shared_ptr<tcpConn> tcp = std::move(*dialed);
  {
    mutexLock lock(mu_);
    if (dead_) {
      tcp->close();
      return fail(closedConnectionError());
    }
    live_.emplace(tcp.get(), tcp);
  }
  auto tracked = std::make_unique<trackedConn>(shared_from_this(), std::move(tcp));
  if (config_ && n > 0) {
    return tlsConn::client(std::move(tracked), config_,
                           {.resume = controlSession_, .keep = nullptr});
  }
  if (config_ && mode_ == "implicit") {
    return tlsConn::client(std::move(tracked), config_,
                           {.resume = nullptr, .keep = controlSession_});
  }
  return tracked;
}

dialFunc ftpDialer::dialFunction() {
  return [self = shared_from_this()](const std::string& host, std::uint16_t port) {
    return self->dial(host, port);
  };
}

void ftpDialer::abort() {
  std::vector<std::shared_ptr<tcpConn>> snapshot;
  {
    mutexLock lock(mu_);
    dead_ = true;
    for (auto& [key, conn] : live_) snapshot.push_back(conn);
    live_.clear();
  }
  connecting_->cancel();
  // Outside the lock: closing wakes readers and writers, which may be inside a
  // trackedConn that wants the lock to deregister.
  for (auto& conn : snapshot) conn->close();
}

bool ftpDialer::isDead() const {
  mutexLock lock(mu_);
  return dead_;
}

std::size_t ftpDialer::liveCount() const {
  mutexLock lock(mu_);
  return live_.size();
}

void ftpDialer::forget(const tcpConn* conn) {
  mutexLock lock(mu_);
  live_.erase(conn);
}

trackedConn::trackedConn(std::shared_ptr<ftpDialer> owner, std::shared_ptr<tcpConn> tcp)
    : owner_(std::move(owner)), tcp_(std::move(tcp)) {}

trackedConn::~trackedConn() { close(); }

status trackedConn::close() {
  if (!forgotten_.exchange(true)) owner_->forget(tcp_.get());
  return tcp_->close();
}

}  // namespace tavik
