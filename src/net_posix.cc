// tcpConn on POSIX: non-blocking sockets, ppoll with deadlines, and an eventfd per
// direction that close() and the deadline setters signal so that a waiting read or
// write re-evaluates its state at once instead of polling on a timer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "net.h"

namespace tavik {
namespace {

// The largest tick count stands for "no deadline", so the plain comparison now >= deadline needs
// no special case in read and write.
constexpr std::int64_t kNoDeadline = std::numeric_limits<std::int64_t>::max();

std::int64_t toTicks(std::optional<Clock::time_point> at) {
  if (!at) return kNoDeadline;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at->time_since_epoch()).count();
}

// Sorts errno values into the kinds callers can test for. An errno without a kind of its own
// becomes kPlain, and then only the text tells what happened.
ErrorKind kindOfErrno(int err) {
  switch (err) {
    case ECONNREFUSED:
      return ErrorKind::kConnectionRefused;
    case ETIMEDOUT:
      return ErrorKind::kTimeout;
    case ECONNRESET:
    case ECONNABORTED:
      return ErrorKind::kConnectionReset;
    case EPIPE:
      return ErrorKind::kBrokenPipe;
    case ENOENT:
      return ErrorKind::kNotFound;
    case EACCES:
    case EPERM:
      return ErrorKind::kPermission;
    default:
      return ErrorKind::kPlain;
  }
}

// The system's text in the lower-case form of the rest of our error texts.
std::string errnoText(int err) {
  // This is the GNU strerror_r, which returns the text and may leave buf untouched, so the return
  // value is used and not buf.
  char buf[256];
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  if (err == ECONNRESET) text = "connection reset by peer";
  return text;
}

Error sysError(const std::string& prefix, int err) {
  return Error(kindOfErrno(err), prefix + errnoText(err));
}

Error timeoutError(const std::string& prefix) {
  return Error(ErrorKind::kTimeout, prefix + "i/o timeout");
}

// "host:port", with brackets around an IPv6 literal.
std::string joinHostPort(const std::string& host, std::uint16_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// Owns one descriptor.
class fdHandle {
 public:
  fdHandle() = default;
  explicit fdHandle(int fd) : fd_(fd) {}
  fdHandle(fdHandle&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  fdHandle& operator=(fdHandle&& o) noexcept {
    // Without this check, a self-assignment would close the descriptor in reset() and leave the
    // handle empty.
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~fdHandle() { reset(); }
  int get() const { return fd_; }
  // Gives up ownership without closing; reset() is the one that closes. Both leave -1 behind, so
  // the destructor has nothing more to do.
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

fdHandle makeEventFd() { return fdHandle(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)); }

// Adds one to the eventfd's counter, which makes it readable until someone drains it. A signal
// sent while nobody waits is thus kept for the next wait. The result can be ignored: a write
// refused because the counter is full means the descriptor is readable already.
void signalEventFd(int fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

// One read returns the whole counter and sets it to zero, so three signals in a row cost one
// wake-up. The descriptor is non-blocking, so draining an empty one returns at once.
void drainEventFd(int fd) {
  std::uint64_t value;
  [[maybe_unused]] ssize_t n = ::read(fd, &value, sizeof value);
}

// Waits until `fd` has one of `events`, the deadline (steady-clock ticks) passes, or
// `wake` becomes readable. Returns the outcome without consuming the wake-up.
enum class waitOutcome { kReady, kTimeout, kWoken, kFailed };

// The time left is worked out anew on every pass, so an interrupted ppoll does not lengthen the
// wait. With kNoDeadline the timeout stays null and ppoll waits without limit; a negative `wake`
// leaves only `fd` to be watched.
waitOutcome waitFd(int fd, short events, int wake, std::int64_t deadline) {
  for (;;) {
    timespec ts{};
    timespec* timeout = nullptr;
    if (deadline != kNoDeadline) {
      const std::int64_t now =
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
              .count();
      if (now >= deadline) return waitOutcome::kTimeout;
      const std::int64_t left = deadline - now;
      // ppoll wants seconds and nanoseconds apart: 1,500,000,000 ns left become 1 s and
      // 500,000,000 ns.
      ts.tv_sec = static_cast<time_t>(left / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(left % 1'000'000'000);
      timeout = &ts;
    }
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    const int n = ::ppoll(fds, wake >= 0 ? 2 : 1, timeout, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      return waitOutcome::kFailed;
    }
    if (n == 0) continue;  // the deadline check above decides
    // The wake-up is looked at first, so when both descriptors are ready the caller re-checks its
    // state before it touches the socket.
    if (wake >= 0 && fds[1].revents != 0) return waitOutcome::kWoken;
    // Ready also covers POLLERR and POLLHUP, which poll reports without being asked. The caller's
    // next recv, send or SO_ERROR query brings out the actual error.
    return waitOutcome::kReady;
  }
}

// The result of getaddrinfo, shared between the resolving thread and the caller, who
// may stop waiting for it: whoever lets go last frees it.
struct resolution {
  std::mutex mu;
  // The _any variant is needed because only it has waits that take a stop token, which resolve()
  // uses for the context.
  std::condition_variable_any cv;
  bool done = false;
  int status = 0;
  addrinfo* list = nullptr;
  // Runs when the last shared_ptr goes, so the addrinfo list stays valid for as long as dial()
  // walks it, and a result that comes after the caller has left is still freed.
  ~resolution() {
    if (list != nullptr) ::freeaddrinfo(list);
  }
};

}  // namespace

struct tcpConn::Impl {
  fdHandle sock;
  // One eventfd per direction: with a shared one, a reader that drains it could swallow the signal
  // meant for a waiting writer.
  fdHandle readWake;
  fdHandle writeWake;
  // Set once by close() or release() and not cleared again. It and the deadlines are atomics
  // because other threads change them while a read or write is running.
  std::atomic<bool> closed{false};
  std::atomic<bool> released{false};
  std::atomic<std::int64_t> readDeadline{kNoDeadline};
  std::atomic<std::int64_t> writeDeadline{kNoDeadline};
  // The address fields are filled in by dial() before anyone else has the object and do not change
  // afterwards, so they are read without a lock.
  std::string ip;
  std::uint16_t port = 0;
  std::string peer;  // "ip:port" for error texts

  // Waits until the socket is ready for `events`, or fails with the closed-connection
  // or time-out error. Deadline changes and close() wake it through `wake`.
  Status await(short events, int wake, const std::atomic<std::int64_t>& deadline,
               const std::string& prefix) {
    for (;;) {
      // Both the flag and the deadline are loaded again on each pass. The setters store first and
      // signal second, so whoever drains the signal then sees the new value.
      if (closed.load()) return fail(closedConnectionError());
      switch (waitFd(sock.get(), events, wake, deadline.load())) {
        case waitOutcome::kReady:
          return {};
        case waitOutcome::kTimeout:
          return fail(timeoutError(prefix));
        case waitOutcome::kWoken:
          // Drained before the state is checked again. The other way round, a change made between
          // the check and the drain would lose its signal and the thread would sleep through it.
          drainEventFd(wake);
          break;
        case waitOutcome::kFailed:
          return fail(sysError(prefix, errno));
      }
    }
  }
};

namespace {

// Resolves on a thread of its own, because getaddrinfo cannot be interrupted; the
// caller waits for it together with the time limit and the context.
Result<std::shared_ptr<resolution>> resolve(const std::string& host, std::uint16_t port,
                                            Clock::time_point deadline, const Context* ctx) {
  auto res = std::make_shared<resolution>();
  // The detached thread may outlive this call, so it holds copies of the host and port and its own
  // share of the resolution, and no reference into the caller's frame.
  std::thread([res, host, service = std::to_string(port)] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo would return each address once per type, and dial() would
    // try the same address several times.
    hints.ai_socktype = SOCK_STREAM;
    // The service is a decimal port number, so no service name has to be looked up.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    {
      std::lock_guard lock(res->mu);
      res->status = status;
      res->list = list;
      res->done = true;
    }
    res->cv.notify_all();
  }).detach();

  std::unique_lock lock(res->mu);
  // The predicate covers a lookup that finishes before the wait starts, whose notification nobody
  // would hear. With a context, its stop token ends the wait as well; a result that is ready by
  // then still counts as done.
  const bool done = ctx != nullptr ? res->cv.wait_until(lock, ctx->stopToken(), deadline,
                                                        [&] { return res->done; })
                                   : res->cv.wait_until(lock, deadline, [&] { return res->done; });
  if (!done) {
    // An unfinished wait has two possible causes. The context is asked first, so that its own
    // error is reported and not a plain time-out.
    if (ctx != nullptr && ctx->done()) return fail(*ctx->err());
    return fail(timeoutError("dial tcp " + joinHostPort(host, port) + ": "));
  }
  if (res->status != 0) {
    const bool noHost = res->status == EAI_NONAME || res->status == EAI_NODATA;
    std::string why = noHost ? "no such host" : ::gai_strerror(res->status);
    if (res->status == EAI_SYSTEM) why = errnoText(errno);
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return fail(Error(ErrorKind::kNameResolution, "dial tcp: lookup " + host + ": " + why));
  }
  return res;
}

void setSocketOptions(int fd, Clock::duration keepAlive) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // Zero or a negative period leaves keep-alive at the system's default, while TCP_NODELAY above
  // is set in either case.
  if (keepAlive <= Clock::duration::zero()) return;
  // The options take whole seconds and the cast cuts off fractions: 30 s gives 30, while 500 ms
  // would give 0 and is raised to 1.
  const int secs = std::max<int>(
      1, static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(keepAlive).count()));
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

void peerOf(const sockaddr* sa, std::string& ip, std::uint16_t& port) {
  // INET6_ADDRSTRLEN is long enough for the text of either family.
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    port = ntohs(in6->sin6_port);
  } else {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in4->sin_addr, buf, sizeof buf);
    port = ntohs(in4->sin_port);
  }
  ip = buf;
}

// One non-blocking connect, waiting at most until `deadline` and until `cancel`
// becomes readable (the context ended).
Result<fdHandle> connectOne(const addrinfo* ai, std::int64_t deadline, int cancel,
                            const std::string& prefix) {
  fdHandle fd(
      ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
  // On every failing path below, the handle closes the half-open socket as it goes out of scope.
  if (fd.get() < 0) return fail(sysError(prefix, errno));
  if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0) return fd;
  // EINPROGRESS is the normal answer of a non-blocking connect that has only been started; any
  // other error is final for this address.
  if (errno != EINPROGRESS) return fail(sysError(prefix, errno));
  switch (waitFd(fd.get(), POLLOUT, cancel, deadline)) {
    case waitOutcome::kReady:
      break;
    case waitOutcome::kTimeout:
      return fail(timeoutError(prefix));
    case waitOutcome::kWoken:
      return fail(cancelledError());  // replaced by the context's own error
    case waitOutcome::kFailed:
      return fail(sysError(prefix, errno));
  }
  // Writable only means that the attempt has ended, whether well or badly. SO_ERROR holds the
  // outcome: 0 for a connection, otherwise the errno of the failure, such as ECONNREFUSED.
  int soError = 0;
  socklen_t len = sizeof soError;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soError, &len) != 0) soError = errno;
  if (soError != 0) return fail(sysError(prefix, soError));
  return fd;
}

}  // namespace

tcpConn::tcpConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

tcpConn::~tcpConn() {
  // Empties the handle so that destroying impl_ does not close a descriptor that now belongs to
  // someone else. In the usual case the handle closes it here, and nowhere earlier.
  if (impl_->released.load()) impl_->sock.release();
}

Result<std::unique_ptr<tcpConn>> tcpConn::dial(const std::string& host, std::uint16_t port,
                                               const dialOptions& opts) {
  // Fixed once at the start, so the lookup and all connect attempts share one limit: with 20 s
  // allowed and 5 s spent on the lookup, 15 s remain for connecting.
  const Clock::time_point deadline = Clock::now() + opts.timeout;
  const std::string prefix = "dial tcp " + joinHostPort(host, port) + ": ";
  if (opts.ctx != nullptr && opts.ctx->done()) return fail(*opts.ctx->err());

  Result<std::shared_ptr<resolution>> res = resolve(host, port, deadline, opts.ctx);
  if (!res) return fail(res.error());

  // Turns the context's stop request into something ppoll can wait for: the callback signals this
  // descriptor, and waitFd reports it as woken.
  fdHandle cancel = makeEventFd();
  if (cancel.get() < 0) return fail(sysError(prefix, errno));
  // Declared after `cancel` and therefore destroyed before it. The destructor of stop_callback
  // waits for a callback running on another thread, so the descriptor cannot be closed while it is
  // being signalled.
  std::optional<std::stop_callback<std::function<void()>>> onCancel;
  if (opts.ctx != nullptr) {
    // If the context ended after the lookup, emplace runs the callback right away, so a
    // cancellation in that gap is not lost.
    onCancel.emplace(opts.ctx->stopToken(),
                     std::function<void()>([fd = cancel.get()] { signalEventFd(fd); }));
  }

  std::optional<Error> last;
  // Tries the addresses one after another in the resolver's order; the first to connect wins, and
  // if none does, the error of the last one tried is returned.
  for (const addrinfo* ai = (*res)->list; ai != nullptr; ai = ai->ai_next) {
    Result<fdHandle> fd = connectOne(ai, toTicks(deadline), cancel.get(), prefix);
    // Checked before the result, even a good one: a cancelled dial returns the context's error in
    // place of connectOne's, and a socket that did connect is closed by its handle.
    if (opts.ctx != nullptr && opts.ctx->done()) return fail(*opts.ctx->err());
    if (!fd) {
      last = fd.error();
      // The limit is common to all addresses, so once it has passed, a further attempt that has to
      // wait would time out at once.
      if (fd.error().kind() == ErrorKind::kTimeout) break;
      continue;
    }
    auto impl = std::make_unique<Impl>();
    impl->sock = std::move(*fd);
    impl->readWake = makeEventFd();
    impl->writeWake = makeEventFd();
    if (impl->readWake.get() < 0 || impl->writeWake.get() < 0) {
      return fail(sysError(prefix, errno));
    }
    setSocketOptions(impl->sock.get(), opts.keepAlive);
    peerOf(ai->ai_addr, impl->ip, impl->port);
    impl->peer = joinHostPort(impl->ip, impl->port);
    // The constructor is private, which std::make_unique cannot reach, hence the plain new.
    return std::unique_ptr<tcpConn>(new tcpConn(std::move(impl)));
  }
  if (last) return fail(*last);
  // Reached only when the loop had no address to try.
  return fail(Error(ErrorKind::kNameResolution, "dial tcp: lookup " + host + ": no such host"));
}

Result<std::size_t> tcpConn::read(std::span<std::byte> buf) {
  Impl& s = *impl_;
  const std::string prefix = "read tcp " + s.peer + ": ";
  // An empty buffer must not get as far as recv: its return value of 0 would be taken for the end
  // of the stream.
  if (buf.empty()) return 0;
  for (;;) {
    if (s.closed.load()) return fail(closedConnectionError());
    // Checked before recv, so a deadline that has passed fails the read even if data is waiting.
    // The data stays in the socket for a later read.
    if (toTicks(Clock::now()) >= s.readDeadline.load()) return fail(timeoutError(prefix));
    // recv is tried before any waiting, so data already there costs no ppoll. Only EAGAIN leads to
    // await(), after which the loop tries again, since readiness does not promise that recv will
    // succeed.
    const ssize_t n = ::recv(s.sock.get(), buf.data(), buf.size(), 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      // A shutdown by close() looks like the end of the stream; it is not one.
      if (s.closed.load()) return fail(closedConnectionError());
      return fail(endOfStreamError());
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      // close() on another thread can make recv fail in various ways; the closed flag takes
      // precedence, so the caller sees one error for it.
      if (s.closed.load()) return fail(closedConnectionError());
      return fail(sysError(prefix, errno));
    }
    if (Status st = s.await(POLLIN, s.readWake.get(), s.readDeadline, prefix); !st) {
      return fail(st.error());
    }
  }
}

Status tcpConn::write(std::span<const std::byte> data) {
  Impl& s = *impl_;
  const std::string prefix = "write tcp " + s.peer + ": ";
  while (true) {
    if (s.closed.load()) return fail(closedConnectionError());
    if (toTicks(Clock::now()) >= s.writeDeadline.load()) return fail(timeoutError(prefix));
    if (data.empty()) return {};
    // MSG_NOSIGNAL makes a write to a broken connection return EPIPE; otherwise SIGPIPE would by
    // default end the process.
    const ssize_t n = ::send(s.sock.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      // send may take only part of the data. With 100 bytes given and 60 taken, the span shrinks
      // to the last 40 and the loop goes on with those.
      data = data.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (s.closed.load()) return fail(closedConnectionError());
      return fail(sysError(prefix, errno));
    }
    if (Status st = s.await(POLLOUT, s.writeWake.get(), s.writeDeadline, prefix); !st) {
      return fail(st.error());
    }
  }
}

void tcpConn::setReadDeadline(std::optional<Clock::time_point> at) {
  // Stored before the signal, so a read that wakes up finds the new deadline. If no read is
  // waiting, the signal stays pending and costs the next await() one extra pass.
  impl_->readDeadline.store(toTicks(at));
  signalEventFd(impl_->readWake.get());
}

void tcpConn::setWriteDeadline(std::optional<Clock::time_point> at) {
  impl_->writeDeadline.store(toTicks(at));
  signalEventFd(impl_->writeWake.get());
}

Status tcpConn::closeWrite() {
  if (impl_->closed.load()) return fail(closedConnectionError());
  // Ends only the sending direction: the peer sees the end of the stream after the data already
  // written, and reads here go on.
  if (::shutdown(impl_->sock.get(), SHUT_WR) != 0) {
    return fail(sysError("shutdown tcp " + impl_->peer + ": ", errno));
  }
  return {};
}

Status tcpConn::close() {
  Impl& s = *impl_;
  // The exchange lets exactly one caller through. A second close(), or one that comes after
  // release(), gets the error and does not touch the socket.
  if (s.closed.exchange(true)) return fail(closedConnectionError());
  // The descriptor stays open: another thread may be inside recv or ppoll on it.
  // Shutting it down ends those calls, and the wake-ups cover a thread that is
  // between its closed check and ppoll.
  if (!s.released.load()) ::shutdown(s.sock.get(), SHUT_RDWR);
  signalEventFd(s.readWake.get());
  signalEventFd(s.writeWake.get());
  return {};
}

std::string tcpConn::remoteIP() const { return impl_->ip; }

std::uint16_t tcpConn::remotePort() const { return impl_->port; }

std::intptr_t tcpConn::nativeHandle() const { return impl_->sock.get(); }

std::intptr_t tcpConn::release() {
  Impl& s = *impl_;
  // Set before `closed`: a close() that slips in between the two stores then finds `released` set
  // and leaves the connection up for its new owner.
  s.released.store(true);
  s.closed.store(true);
  // Only read here, not taken out of the handle: nativeHandle() keeps returning it, and the
  // destructor lets go of it later.
  const int fd = s.sock.get();
  // libssh writes with blocking send and takes EAGAIN for a fatal error.
  const int flags = ::fcntl(fd, F_GETFL);
  // Clears only O_NONBLOCK and keeps the other status flags. If the flags could not be read, they
  // are left alone, because -1 would otherwise be written back as a mask of set bits.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

void initNetwork() {}

}  // namespace tavik
