// tcpConn on top of the system layer (socket_sys.h): the dial with its name lookup on a
// thread of its own and its addresses raced (dial_race.h), the read and write loops,
// deadlines and wake-ups. Each direction has a waker that close() and the deadline
// setters signal, so that a waiting read or write re-evaluates its state at once
// instead of polling on a timer.
#include "net/tcp_conn.h"

#include <atomic>
#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

#include "base/task.h"
#include "net/dial_race.h"
#include "net/proxy.h"
#include "net/socket_sys.h"
#include "os/system_error.h"

namespace tavik {

using namespace netsys;

namespace {

struct freeAddresses {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

// What getaddrinfo gave.
struct resolution {
  int status = 0;
  int sysErr = 0;  // the resolving thread's last error, for a failed system call
  std::unique_ptr<addrinfo, freeAddresses> list;
};

}  // namespace

struct tcpConn::rep {
  socketHandle sock;
  socketHandle readWake;
  socketHandle writeWake;
  std::atomic<bool> closed{false};
  std::atomic<bool> released{false};
  std::atomic<std::int64_t> readDeadline{kNoDeadline};
  std::atomic<std::int64_t> writeDeadline{kNoDeadline};
  std::string ip;
  std::uint16_t port = 0;
  std::string peer;  // "ip:port" for error texts
  // The beginnings of the error texts of reads and writes, made once: a transfer
  // reads thousands of times.
  std::string readPrefix, writePrefix;

  // Waits until the socket is ready for `dir`, or fails with the closed-connection
  // or time-out error. Deadline changes and close() wake it through `wake`.
  status await(waitFor dir, nativeSocket wake, const std::atomic<std::int64_t>& deadline,
               const std::string& prefix) {
    for (;;) {
      if (closed.load()) return fail(closedConnectionError());
      switch (waitSocket(sock.get(), dir, wake, deadline.load())) {
        case waitOutcome::kReady:
          return {};
        case waitOutcome::kTimeout:
          // A deadline moved later meanwhile wakes nobody: the wait ends at the old
          // one and goes on from here.
          if (nowTicks() < deadline.load()) break;
          return fail(timeoutError(prefix));
        case waitOutcome::kWoken:
          drainWaker(wake);
          break;
        case waitOutcome::kFailed:
          return fail(systemError(prefix, lastError()));
      }
    }
  }

  // After a recv or send that failed: none when the call is to run again (at once,
  // or once the socket is ready), else the error that ends the read or write.
  status retryAfterFailure(waitFor dir, nativeSocket wake,
                           const std::atomic<std::int64_t>& deadline, const std::string& prefix) {
    const int err = lastError();
    if (interrupted(err)) return {};
    if (!wouldBlock(err)) {
      if (closed.load()) return fail(closedConnectionError());
      return fail(systemError(prefix, err));
    }
    return await(dir, wake, deadline, prefix);
  }
};

namespace {

// Resolves on a task of its own, because getaddrinfo cannot be interrupted; the
// caller waits for it together with the time limit and the context. A lookup that
// ends after the caller gave up frees its addresses itself.
result<resolution> resolve(const std::string& host, std::uint16_t port,
                           steadyClock::time_point deadline, const context* ctx) {
  auto started = startTask([host, service = std::to_string(port)] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    resolution res;
    res.status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    res.sysErr = lastError();
    res.list.reset(list);
    return res;
  });
  if (!started) return fail(started.error());
  task<resolution>& lookup = *started;
  if (!lookup.wait(ctx != nullptr ? *ctx : *context::background(), deadline)) {
    if (ctx != nullptr && ctx->done()) return fail(*ctx->err());
    return fail(timeoutError("dial tcp " + joinHostPort(host, port) + ": "));
  }
  resolution& res = lookup.value();
  if (res.status != 0) {
    return fail(error(errorKind::kNameResolution,
                      "dial tcp: lookup " + host + ": " + lookupErrorText(res.status, res.sysErr)));
  }
  return std::move(res);
}

void peerOf(const sockaddr* sa, std::string& ip, std::uint16_t& port) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    port = ntohs(in6->sin6_port);
    ip = buf;
    // A link-local peer is reachable only through its interface, and the FTP data
    // connections dial this address again.
    // (Appended in two steps: GCC 12 takes `"%" + text` here for an overlapping copy.)
    if (in6->sin6_scope_id != 0) {
      ip.push_back('%');
      ip += std::to_string(in6->sin6_scope_id);
    }
    return;
  }
  const auto* in4 = reinterpret_cast<const sockaddr_in*>(sa);
  ::inet_ntop(AF_INET, &in4->sin_addr, buf, sizeof buf);
  port = ntohs(in4->sin_port);
  ip = buf;
}

}  // namespace

tcpConn::tcpConn(std::unique_ptr<rep> impl) : impl_(std::move(impl)) {}

tcpConn::~tcpConn() {
  if (impl_->released.load()) impl_->sock.release();
}

result<std::unique_ptr<tcpConn>> tcpConn::dial(const std::string& host, std::uint16_t port,
                                               const dialOptions& opts) {
  initNetwork();
  const steadyClock::time_point deadline = steadyClock::now() + opts.timeout;
  if (opts.proxy != nullptr) return dialThroughProxy(host, port, opts, deadline);
  return dialDirect(host, port, opts, deadline);
}

result<std::unique_ptr<tcpConn>> tcpConn::dialThroughProxy(const std::string& host,
                                                           std::uint16_t port,
                                                           const dialOptions& opts,
                                                           steadyClock::time_point deadline) {
  const proxyConfig& proxy = *opts.proxy;
  result<std::unique_ptr<tcpConn>> dialed = dialDirect(proxy.Host, proxy.Port, opts, deadline);
  if (!dialed) {
    if (opts.ctx != nullptr && opts.ctx->done()) return fail(*opts.ctx->err());
    // Windows' texts of system errors end in a full stop of their own.
    std::string why = shorten(dialed.error().text());
    if (why.ends_with('.')) why.pop_back();
    return fail(proxyError("The " + proxy.name() + " could not be reached (" + why + ").",
                           dialed.error()));
  }
  tcpConn& c = **dialed;
  // The handshake shares the connect's deadline; a cancel closes the connection,
  // which ends a read or write of the handshake at once.
  c.setDeadline(deadline);
  status st;
  {
    std::optional<std::stop_callback<std::function<void()>>> onCancel;
    if (opts.ctx != nullptr) {
      onCancel.emplace(opts.ctx->stopToken(), std::function<void()>([&c] { c.close(); }));
    }
    st = proxyHandshake(c, proxy, host, port);
  }
  if (opts.ctx != nullptr && opts.ctx->done()) return fail(*opts.ctx->err());
  if (!st) return fail(st.error());
  c.setDeadline(std::nullopt);
  rep& s = *c.impl_;
  s.ip = host;
  s.port = port;
  s.peer = joinHostPort(host, port);
  s.readPrefix = "read tcp " + s.peer + ": ";
  s.writePrefix = "write tcp " + s.peer + ": ";
  return dialed;
}

result<std::unique_ptr<tcpConn>> tcpConn::dialDirect(const std::string& host, std::uint16_t port,
                                                     const dialOptions& opts,
                                                     steadyClock::time_point deadline) {
  const std::string prefix = "dial tcp " + joinHostPort(host, port) + ": ";
  if (opts.ctx != nullptr && opts.ctx->done()) return fail(*opts.ctx->err());

  result<resolution> res = resolve(host, port, deadline, opts.ctx);
  if (!res) return fail(res.error());

  socketHandle cancel = makeWaker();
  if (!cancel.valid()) return fail(systemError(prefix, lastError()));
  std::optional<std::stop_callback<std::function<void()>>> onCancel;
  if (opts.ctx != nullptr) {
    onCancel.emplace(opts.ctx->stopToken(),
                     std::function<void()>([w = cancel.get()] { signalWaker(w); }));
  }

  const std::vector<const addrinfo*> order = raceOrder(res->list.get());
  if (order.empty()) {
    return fail(error(errorKind::kNameResolution, "dial tcp: lookup " + host + ": no such host"));
  }
  result<raceWinner> won = raceConnect(order, toTicks(deadline), cancel.get(), prefix);
  if (opts.ctx != nullptr && opts.ctx->done()) return fail(*opts.ctx->err());
  if (!won) return fail(won.error());

  auto impl = std::make_unique<rep>();
  impl->sock = std::move(won->sock);
  impl->readWake = makeWaker();
  impl->writeWake = makeWaker();
  if (!impl->readWake.valid() || !impl->writeWake.valid()) {
    return fail(systemError(prefix, lastError()));
  }
  setSocketOptions(impl->sock.get(), opts.keepAlive);
  peerOf(won->ai->ai_addr, impl->ip, impl->port);
  impl->peer = joinHostPort(impl->ip, impl->port);
  impl->readPrefix = "read tcp " + impl->peer + ": ";
  impl->writePrefix = "write tcp " + impl->peer + ": ";
  return std::unique_ptr<tcpConn>(new tcpConn(std::move(impl)));
}

result<std::size_t> tcpConn::read(std::span<std::byte> buf) {
  rep& s = *impl_;
  const std::string& prefix = s.readPrefix;
  if (buf.empty()) return 0;
  for (;;) {
    if (s.closed.load()) return fail(closedConnectionError());
    if (nowTicks() >= s.readDeadline.load()) return fail(timeoutError(prefix));
    const std::int64_t n = receiveSome(s.sock.get(), buf);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      // A shutdown by close() looks like the end of the stream; it is not one.
      if (s.closed.load()) return fail(closedConnectionError());
      return fail(endOfStreamError());
    }
    if (status st = s.retryAfterFailure(waitFor::read, s.readWake.get(), s.readDeadline, prefix);
        !st) {
      return fail(st.error());
    }
  }
}

result<std::size_t> tcpConn::readArrived(std::span<std::byte> buf) {
  rep& s = *impl_;
  if (buf.empty()) return 0;
  for (;;) {
    if (s.closed.load()) return fail(closedConnectionError());
    const std::int64_t n = receiveSome(s.sock.get(), buf);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      if (s.closed.load()) return fail(closedConnectionError());
      return fail(endOfStreamError());
    }
    const int err = lastError();
    if (interrupted(err)) continue;
    if (wouldBlock(err)) return 0;
    if (s.closed.load()) return fail(closedConnectionError());
    return fail(systemError(s.readPrefix, err));
  }
}

status tcpConn::write(std::span<const std::byte> data) {
  rep& s = *impl_;
  const std::string& prefix = s.writePrefix;
  for (;;) {
    if (s.closed.load()) return fail(closedConnectionError());
    if (nowTicks() >= s.writeDeadline.load()) return fail(timeoutError(prefix));
    if (data.empty()) return {};
    const std::int64_t n = sendSome(s.sock.get(), data);
    if (n >= 0) {
      data = data.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (status st = s.retryAfterFailure(waitFor::write, s.writeWake.get(), s.writeDeadline, prefix);
        !st) {
      return fail(st.error());
    }
  }
}

// Only a deadline that comes sooner has to wake a waiting call. A transfer moves its
// deadline later before every read, and waking the waiter each time would cost two
// system calls per read for nothing.
void tcpConn::setReadDeadline(std::optional<steadyClock::time_point> at) {
  const std::int64_t next = toTicks(at);
  if (next < impl_->readDeadline.exchange(next)) signalWaker(impl_->readWake.get());
}

void tcpConn::setWriteDeadline(std::optional<steadyClock::time_point> at) {
  const std::int64_t next = toTicks(at);
  if (next < impl_->writeDeadline.exchange(next)) signalWaker(impl_->writeWake.get());
}

status tcpConn::closeWrite() {
  if (impl_->closed.load()) return fail(closedConnectionError());
  if (!shutdownSend(impl_->sock.get())) {
    return fail(systemError("shutdown tcp " + impl_->peer + ": ", lastError()));
  }
  return {};
}

status tcpConn::close() {
  rep& s = *impl_;
  if (s.closed.exchange(true)) return fail(closedConnectionError());
  // The socket stays open until the destructor: another thread may be inside recv or
  // a wait on it. Shutting it down ends those calls, and the wakers cover a thread
  // that is between its closed check and its wait.
  if (!s.released.load()) shutdownBoth(s.sock.get());
  signalWaker(s.readWake.get());
  signalWaker(s.writeWake.get());
  return {};
}

std::string tcpConn::remoteIP() const { return impl_->ip; }

std::uint16_t tcpConn::remotePort() const { return impl_->port; }

std::intptr_t tcpConn::nativeHandle() const {
  return static_cast<std::intptr_t>(impl_->sock.get());
}

std::intptr_t tcpConn::release() {
  rep& s = *impl_;
  s.released.store(true);
  s.closed.store(true);
  // libssh writes with a blocking send and takes EAGAIN for a fatal error.
  setBlocking(s.sock.get());
  return static_cast<std::intptr_t>(s.sock.get());
}

std::string joinHostPort(const std::string& host, std::int64_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

}  // namespace tavik
