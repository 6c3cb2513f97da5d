// tcpConn on Windows: non-blocking Winsock sockets waited on with select() and
// deadlines. Winsock has no eventfd and select() takes only sockets, so each
// direction gets a loopback UDP socket connected to itself: close() and the deadline
// setters send it a byte, which wakes a waiting read or write at once.
//
// select() rather than WSAPoll: WSAPoll does not report a refused connect on older
// Windows versions, select() reports it through the exception set.
#include <winsock2.h>
#include <ws2tcpip.h>
// mstcpip.h needs the types of winsock2.h first.
#include <mstcpip.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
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

// The largest value, so that a plain "now >= deadline" test is false without a special case.
constexpr std::int64_t kNoDeadline = std::numeric_limits<std::int64_t>::max();

// Packs an optional time point into one integer, so that a deadline fits a std::atomic and one
// thread can change it while another waits on it.
std::int64_t toTicks(std::optional<Clock::time_point> at) {
  if (!at) return kNoDeadline;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at->time_since_epoch()).count();
}

std::int64_t nowTicks() { return toTicks(Clock::now()); }

ErrorKind kindOfWsaError(int err) {
  switch (err) {
    case WSAECONNREFUSED:
      return ErrorKind::kConnectionRefused;
    case WSAETIMEDOUT:
      return ErrorKind::kTimeout;
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENETRESET:
      return ErrorKind::kConnectionReset;
    case WSAESHUTDOWN:
      return ErrorKind::kBrokenPipe;
    case WSAEACCES:
      return ErrorKind::kPermission;
    // Other codes, such as WSAENETUNREACH, become kPlain and can be told apart only by their text.
    default:
      return ErrorKind::kPlain;
  }
}

// The system's own sentences for the conditions users meet; the error
// classification looks for some of their words ("forcibly closed").
std::string wsaErrorText(int err) {
  switch (err) {
    case WSAECONNREFUSED:
      return "No connection could be made because the target machine actively refused it.";
    case WSAECONNRESET:
      return "An existing connection was forcibly closed by the remote host.";
    case WSAECONNABORTED:
      return "An established connection was aborted by the software in your host machine.";
    case WSAETIMEDOUT:
      return "A connection attempt failed because the connected party did not properly respond "
             "after a period of time, or established connection failed because connected host "
             "has failed to respond.";
    case WSAENETUNREACH:
      return "A socket operation was attempted to an unreachable network.";
    case WSAEHOSTUNREACH:
      return "A socket operation was attempted to an unreachable host.";
    default:
      break;
  }
  char buf[512] = {};
  // FORMAT_MESSAGE_IGNORE_INSERTS is needed because no arguments are passed for placeholders in
  // the message. On failure n is 0 and the text stays empty, so code 12345 would come out as
  // "winsock error 12345". System messages end in a line break, which is stripped below.
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, static_cast<DWORD>(err), 0, buf, sizeof buf, nullptr);
  std::string text(buf, n);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  if (text.empty()) text = "winsock error " + std::to_string(err);
  return text;
}

Error wsaError(const std::string& prefix, int err) {
  return Error(kindOfWsaError(err), prefix + wsaErrorText(err));
}

Error timeoutError(const std::string& prefix) {
  return Error(ErrorKind::kTimeout, prefix + "i/o timeout");
}

std::string joinHostPort(const std::string& host, std::uint16_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// Owns one socket.
class socketHandle {
 public:
  socketHandle() = default;
  explicit socketHandle(SOCKET s) : s_(s) {}
  // The source is left at INVALID_SOCKET, so just one handle closes the socket.
  socketHandle(socketHandle&& o) noexcept : s_(std::exchange(o.s_, INVALID_SOCKET)) {}
  socketHandle& operator=(socketHandle&& o) noexcept {
    // Without this check a self-move would close the socket in reset() and lose it.
    if (this != &o) {
      reset();
      s_ = std::exchange(o.s_, INVALID_SOCKET);
    }
    return *this;
  }
  ~socketHandle() { reset(); }
  SOCKET get() const { return s_; }
  bool valid() const { return s_ != INVALID_SOCKET; }
  SOCKET release() { return std::exchange(s_, INVALID_SOCKET); }
  void reset() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
    s_ = INVALID_SOCKET;
  }

 private:
  SOCKET s_ = INVALID_SOCKET;
};

bool setNonBlocking(SOCKET s, bool on) {
  u_long mode = on ? 1 : 0;
  return ::ioctlsocket(s, FIONBIO, &mode) == 0;
}

// A loopback datagram socket connected to itself: readable once signalled.
socketHandle makeWaker() {
  socketHandle s(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
  if (!s.valid()) return s;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  // Binding to port 0 lets the system choose. getsockname() then writes the chosen port into the
  // address, and connect() uses that same address, so the socket sends to itself and plain send()
  // and recv() work without one. A failed step returns an invalid handle, which callers must
  // check.
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::connect(s.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      !setNonBlocking(s.get(), true)) {
    s.reset();
  }
  return s;
}

// Several signals before a drain count as one: the byte only says that something changed, and the
// woken thread looks up what.
void signalWaker(SOCKET s) {
  const char one = 1;
  ::send(s, &one, 1, 0);
}

void drainWaker(SOCKET s) {
  char buf[64];
  // Ends when recv() reports that it would block, so it relies on the non-blocking mode set in
  // makeWaker(); a blocking socket would hang here once empty.
  while (::recv(s, buf, sizeof buf, 0) > 0) {
  }
}

enum class waitOutcome { kReady, kTimeout, kWoken, kFailed };

// Waits until `s` is readable (forWrite false) or writable, the deadline passes, or
// `wake` is signalled. A failed connect shows in the exception set; it counts as
// ready, and the caller's next call reports the failure.
waitOutcome waitSocket(SOCKET s, bool forWrite, SOCKET wake, std::int64_t deadline) {
  for (;;) {
    timeval tv{};
    timeval* timeout = nullptr;
    if (deadline != kNoDeadline) {
      const std::int64_t now = nowTicks();
      if (now >= deadline) return waitOutcome::kTimeout;
      // Round up so that a wait never ends just before the deadline.
      const std::int64_t micros = (deadline - now + 999) / 1000;
      // Capped so that the seconds fit a 32-bit long. A wait cut short by the cap returns 0 from
      // select() and goes round the loop again.
      tv.tv_sec = static_cast<long>(std::min<std::int64_t>(micros / 1'000'000, 1 << 30));
      tv.tv_usec = static_cast<long>(micros % 1'000'000);
      timeout = &tv;
    }
    // Built anew on each pass, because select() overwrites the sets with its result.
    fd_set rd, wr, ex;
    FD_ZERO(&rd);
    FD_ZERO(&wr);
    FD_ZERO(&ex);
    if (forWrite) {
      FD_SET(s, &wr);
      FD_SET(s, &ex);
    } else {
      FD_SET(s, &rd);
    }
    if (wake != INVALID_SOCKET) FD_SET(wake, &rd);
    // Winsock ignores the first argument, so 0 will do.
    const int n = ::select(0, &rd, &wr, &ex, timeout);
    if (n == SOCKET_ERROR) return waitOutcome::kFailed;
    if (n == 0) continue;  // the deadline check above decides
    // The waker is looked at before the socket, so a close, a new deadline or a cancel wins even
    // if the socket became ready in the same call.
    if (wake != INVALID_SOCKET && FD_ISSET(wake, &rd)) return waitOutcome::kWoken;
    return waitOutcome::kReady;
  }
}

// Shared by resolve() and its lookup thread. The mutex guards done, status and list, and whichever
// holder lets go last frees the list. condition_variable_any is needed for the wait that takes a
// stop token.
struct resolution {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  int status = 0;
  addrinfo* list = nullptr;
  ~resolution() {
    if (list != nullptr) ::freeaddrinfo(list);
  }
};

}  // namespace

// State shared by the threads that use one connection. The flags and deadlines are atomics that
// are stored first and signalled second. closed never goes back to false, and the socket handle
// stays valid until the destructor, so a blocked call never works on a reused handle.
struct tcpConn::Impl {
  socketHandle sock;
  socketHandle readWake;
  socketHandle writeWake;
  std::atomic<bool> closed{false};
  std::atomic<bool> released{false};
  std::atomic<std::int64_t> readDeadline{kNoDeadline};
  std::atomic<std::int64_t> writeDeadline{kNoDeadline};
  std::string ip;
  std::uint16_t port = 0;
  std::string peer;

  // Success only means that the socket looked ready; the caller repeats its recv() or send(),
  // which may find that it would block again. The deadline comes by reference because it is loaded
  // anew on each pass, so a change made during the wait takes effect.
  Status await(bool forWrite, SOCKET wake, const std::atomic<std::int64_t>& deadline,
               const std::string& prefix) {
    for (;;) {
      if (closed.load()) return fail(closedConnectionError());
      switch (waitSocket(sock.get(), forWrite, wake, deadline.load())) {
        case waitOutcome::kReady:
          return {};
        case waitOutcome::kTimeout:
          return fail(timeoutError(prefix));
        case waitOutcome::kWoken:
          // Drained before the flag and the deadline are loaded again. A change stored before the
          // drain is seen by that load, and one signalled after it leaves a byte that ends the
          // next wait; draining after the load could swallow a wake-up.
          drainWaker(wake);
          break;
        case waitOutcome::kFailed:
          return fail(wsaError(prefix, ::WSAGetLastError()));
      }
    }
  }
};

namespace {

Result<std::shared_ptr<resolution>> resolve(const std::string& host, std::uint16_t port,
                                            Clock::time_point deadline, const Context* ctx) {
  auto res = std::make_shared<resolution>();
  // getaddrinfo() cannot be interrupted, so it runs on a detached thread that may outlive the
  // call. The thread holds its own copies of host and service and a share of the result, and
  // touches nothing on the caller's stack.
  std::thread([res, host, service = std::to_string(port)] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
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
  // Both waits return the value of done, so false means that the deadline passed or the token was
  // stopped before the lookup finished.
  const bool done = ctx != nullptr ? res->cv.wait_until(lock, ctx->stopToken(), deadline,
                                                        [&] { return res->done; })
                                   : res->cv.wait_until(lock, deadline, [&] { return res->done; });
  if (!done) {
    // The context is asked first, so its own error takes precedence over the plain timeout.
    if (ctx != nullptr && ctx->done()) return fail(*ctx->err());
    return fail(timeoutError("dial tcp " + joinHostPort(host, port) + ": "));
  }
  if (res->status != 0) {
    const bool noHost = res->status == WSAHOST_NOT_FOUND || res->status == WSANO_DATA;
    const std::string why = noHost ? "no such host" : wsaErrorText(res->status);
    return fail(Error(ErrorKind::kNameResolution, "dial tcp: lookup " + host + ": " + why));
  }
  return res;
}

// Zero or a negative duration leaves keep-alive as it is. Otherwise the value serves as both idle
// time and probe interval, in milliseconds and at least one second: 7s gives 7000, 200ms gives
// 1000.
void setSocketOptions(SOCKET s, Clock::duration keepAlive) {
  const BOOL on = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  if (keepAlive <= Clock::duration::zero()) return;
  const auto ms = static_cast<ULONG>(std::max<std::int64_t>(
      1000, std::chrono::duration_cast<std::chrono::milliseconds>(keepAlive).count()));
  tcp_keepalive ka{};
  ka.onoff = 1;
  ka.keepalivetime = ms;
  ka.keepaliveinterval = ms;
  DWORD returned = 0;
  ::WSAIoctl(s, SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &returned, nullptr, nullptr);
}

// Takes the numeric address that was dialed, not the host name, so remoteIP() and the error
// prefixes show which of several addresses was used.
void peerOf(const sockaddr* sa, std::string& ip, std::uint16_t& port) {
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

// Tries one address. Each failing return closes the socket through its handle, and only a
// connected socket, still non-blocking, is moved out to the caller.
Result<socketHandle> connectOne(const addrinfo* ai, std::int64_t deadline, SOCKET cancel,
                                const std::string& prefix) {
  socketHandle s(::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol));
  if (!s.valid()) return fail(wsaError(prefix, ::WSAGetLastError()));
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s.get()), HANDLE_FLAG_INHERIT, 0);
  if (!setNonBlocking(s.get(), true)) return fail(wsaError(prefix, ::WSAGetLastError()));
  if (::connect(s.get(), ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0) return s;
  const int err = ::WSAGetLastError();
  // WSAEWOULDBLOCK is Winsock's sign that a non-blocking connect is under way; other codes are
  // final.
  if (err != WSAEWOULDBLOCK) return fail(wsaError(prefix, err));
  switch (waitSocket(s.get(), true, cancel, deadline)) {
    case waitOutcome::kReady:
      break;
    case waitOutcome::kTimeout:
      return fail(timeoutError(prefix));
    case waitOutcome::kWoken:
      return fail(cancelledError());  // replaced by the context's own error
    case waitOutcome::kFailed:
      return fail(wsaError(prefix, ::WSAGetLastError()));
  }
  // Ready can mean connected or failed, and SO_ERROR tells which: 0 for success, otherwise the
  // reason, for example WSAECONNREFUSED. If getsockopt() itself fails, its error takes that place,
  // so one check below covers both.
  int soError = 0;
  int len = sizeof soError;
  if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &len) != 0) {
    soError = ::WSAGetLastError();
  }
  if (soError != 0) return fail(wsaError(prefix, soError));
  return s;
}

}  // namespace

tcpConn::tcpConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

tcpConn::~tcpConn() {
  // After release() the descriptor belongs to the caller, so it is taken out of the handle before
  // Impl is destroyed; otherwise it would be closed here.
  if (impl_->released.load()) impl_->sock.release();
}

Result<std::unique_ptr<tcpConn>> tcpConn::dial(const std::string& host, std::uint16_t port,
                                               const dialOptions& opts) {
  initNetwork();
  // One deadline covers the lookup and all connection attempts together: if the lookup takes 200ms
  // of a 300ms timeout, 100ms remain for connecting.
  const Clock::time_point deadline = Clock::now() + opts.timeout;
  const std::string prefix = "dial tcp " + joinHostPort(host, port) + ": ";
  if (opts.ctx != nullptr && opts.ctx->done()) return fail(*opts.ctx->err());

  Result<std::shared_ptr<resolution>> res = resolve(host, port, deadline, opts.ctx);
  if (!res) return fail(res.error());

  socketHandle cancel = makeWaker();
  if (!cancel.valid()) return fail(wsaError(prefix, ::WSAGetLastError()));
  // Declared after cancel so that it is destroyed first. Its destructor waits for a callback
  // running on another thread, so the waker is not closed while signalWaker() still uses it.
  std::optional<std::stop_callback<std::function<void()>>> onCancel;
  if (opts.ctx != nullptr) {
    onCancel.emplace(opts.ctx->stopToken(),
                     std::function<void()>([s = cancel.get()] { signalWaker(s); }));
  }

  std::optional<Error> last;
  for (const addrinfo* ai = (*res)->list; ai != nullptr; ai = ai->ai_next) {
    Result<socketHandle> s = connectOne(ai, toTicks(deadline), cancel.get(), prefix);
    // Checked before the result, so a cancelled context ends the dial even if the connection was
    // just made; the handle in s then closes it. This also replaces the placeholder error for
    // kWoken.
    if (opts.ctx != nullptr && opts.ctx->done()) return fail(*opts.ctx->err());
    if (!s) {
      last = s.error();
      // The deadline is shared, so once it has passed the remaining addresses would time out as
      // well. Other errors move on to the next address.
      if (s.error().kind() == ErrorKind::kTimeout) break;
      continue;
    }
    auto impl = std::make_unique<Impl>();
    impl->sock = std::move(*s);
    impl->readWake = makeWaker();
    impl->writeWake = makeWaker();
    if (!impl->readWake.valid() || !impl->writeWake.valid()) {
      return fail(wsaError(prefix, ::WSAGetLastError()));
    }
    setSocketOptions(impl->sock.get(), opts.keepAlive);
    peerOf(ai->ai_addr, impl->ip, impl->port);
    impl->peer = joinHostPort(impl->ip, impl->port);
    return std::unique_ptr<tcpConn>(new tcpConn(std::move(impl)));
  }
  if (last) return fail(*last);
  // Reached only with an empty address list, since a failed attempt sets last.
  return fail(Error(ErrorKind::kNameResolution, "dial tcp: lookup " + host + ": no such host"));
}

Result<std::size_t> tcpConn::read(std::span<std::byte> buf) {
  Impl& s = *impl_;
  const std::string prefix = "read tcp " + s.peer + ": ";
  // Answered before recv() is called, because a result of 0 there stands for the end of the
  // stream.
  if (buf.empty()) return 0;
  const int want = static_cast<int>(std::min<std::size_t>(buf.size(), 1 << 30));
  for (;;) {
    if (s.closed.load()) return fail(closedConnectionError());
    // Tested before recv(), so a passed deadline fails the read even when data is waiting.
    if (nowTicks() >= s.readDeadline.load()) return fail(timeoutError(prefix));
    const int n = ::recv(s.sock.get(), reinterpret_cast<char*>(buf.data()), want, 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      // A close() on another thread shuts the socket down, which can end recv() with 0 or with an
      // error. Both paths look at closed again, so the caller sees its own close and not an end of
      // stream or a reset.
      if (s.closed.load()) return fail(closedConnectionError());
      return fail(endOfStreamError());
    }
    const int err = ::WSAGetLastError();
    if (err != WSAEWOULDBLOCK) {
      if (s.closed.load()) return fail(closedConnectionError());
      return fail(wsaError(prefix, err));
    }
    if (Status st = s.await(false, s.readWake.get(), s.readDeadline, prefix); !st) {
      return fail(st.error());
    }
  }
}

// Returns success only after the whole span has been handed to the system. When it fails, part of
// the data may already have gone out, and the result does not say how much.
Status tcpConn::write(std::span<const std::byte> data) {
  Impl& s = *impl_;
  const std::string prefix = "write tcp " + s.peer + ": ";
  for (;;) {
    if (s.closed.load()) return fail(closedConnectionError());
    if (nowTicks() >= s.writeDeadline.load()) return fail(timeoutError(prefix));
    if (data.empty()) return {};
    // send() takes an int, so large data goes out in pieces of at most 1 GiB; the system may
    // accept less, and subspan() below drops only what it took.
    const int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30));
    const int n = ::send(s.sock.get(), reinterpret_cast<const char*>(data.data()), chunk, 0);
    if (n >= 0) {
      data = data.subspan(static_cast<std::size_t>(n));
      continue;
    }
    const int err = ::WSAGetLastError();
    if (err != WSAEWOULDBLOCK) {
      if (s.closed.load()) return fail(closedConnectionError());
      return fail(wsaError(prefix, err));
    }
    if (Status st = s.await(true, s.writeWake.get(), s.writeDeadline, prefix); !st) {
      return fail(st.error());
    }
  }
}

void tcpConn::setReadDeadline(std::optional<Clock::time_point> at) {
  // Stored before the signal, so that the woken thread finds the new value. With no read waiting,
  // the byte stays queued and costs the next wait one extra pass.
  impl_->readDeadline.store(toTicks(at));
  signalWaker(impl_->readWake.get());
}

void tcpConn::setWriteDeadline(std::optional<Clock::time_point> at) {
  impl_->writeDeadline.store(toTicks(at));
  signalWaker(impl_->writeWake.get());
}

// Ends only the sending direction: the peer sees the end of the stream after the data already
// written, while read() keeps working here.
Status tcpConn::closeWrite() {
  if (impl_->closed.load()) return fail(closedConnectionError());
  if (::shutdown(impl_->sock.get(), SD_SEND) != 0) {
    return fail(wsaError("shutdown tcp " + impl_->peer + ": ", ::WSAGetLastError()));
  }
  return {};
}

Status tcpConn::close() {
  Impl& s = *impl_;
  // The exchange lets exactly one caller through; later calls, and calls after release(), get the
  // closed-connection error.
  if (s.closed.exchange(true)) return fail(closedConnectionError());
  // closesocket() waits for the destructor: another thread may be inside select or
  // recv on the socket. The shutdown ends those calls; the wakers cover a thread
  // between its closed check and select.
  if (!s.released.load()) ::shutdown(s.sock.get(), SD_BOTH);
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
  Impl& s = *impl_;
  // Set before closed, so that a close() arriving between the two stores already sees it and does
  // not shut down the connection being handed over.
  s.released.store(true);
  s.closed.store(true);
  // The socket has been non-blocking since connectOne(); the new owner gets it back in the usual
  // blocking mode.
  setNonBlocking(s.sock.get(), false);
  return static_cast<std::intptr_t>(s.sock.get());
}

// Winsock calls fail until WSAStartup() has run, so dial() starts with this. call_once makes
// concurrent first dials wait until the startup is finished.
void initNetwork() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

}  // namespace tavik
