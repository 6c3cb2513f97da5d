/*
 * Runs tcpConn against real loopback sockets and checks dialing, reading, writing, deadlines,
 * closing and the handover of the descriptor. Many tests start from a connected pair, with tcpConn
 * at one end and a raw descriptor at the other, so plain socket calls can drive and inspect the
 * peer. Calls meant to block run through std::async; a wait_for that times out shows that the call
 * has not returned before the test cancels, closes or sets a deadline. Failures are checked by
 * ErrorKind and in places by exact text, so new wording in the errors can break tests.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "net.h"

namespace tavik {
namespace {

using namespace std::chrono_literals;

// A listening socket on 127.0.0.1 (or ::1) with a port the system picks.
class listener {
 public:
  // The port in the zeroed address stays 0, so bind() picks a free one and getsockname() writes it
  // back for port(). The kernel completes connections into the queue once listen() has run, so a
  // test can dial first and accept() later on the same thread.
  explicit listener(int family = AF_INET, int backlog = 16) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0 && ::listen(fd_, backlog) == 0;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  ~listener() { ::close(fd_); }
  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }
  int accept() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::uint16_t port_ = 0;
};

// The view does not own the characters. A temporary, as in write(bytes("x")), works because it
// lives until the end of the full expression; a stored span would dangle.
std::span<const std::byte> bytes(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

// Records a failure without stopping the test, since gtest's fatal ASSERT macros cannot be used in
// a function that returns a value. Callers check for null before they use the result.
std::unique_ptr<tcpConn> mustDial(std::uint16_t port, const dialOptions& opts = {}) {
  auto c = tcpConn::dial("127.0.0.1", port, opts);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text());
  return c ? std::move(*c) : nullptr;
}

struct connected {
  listener l;
  std::unique_ptr<tcpConn> conn;
  // The destructor closes this unless it is -1. A test that closes the peer itself must set -1, or
  // the same number would be closed twice, the second time perhaps as somebody else's descriptor.
  int peer = -1;
  connected() {
    conn = mustDial(l.port());
    peer = l.accept();
  }
  ~connected() {
    if (peer >= 0) ::close(peer);
  }
};

TEST(TcpConn, DialsAndCarriesBytesBothWays) {
  connected c;
  ASSERT_TRUE(c.conn);
  EXPECT_EQ(c.conn->remoteIP(), "127.0.0.1");
  EXPECT_EQ(c.conn->remotePort(), c.l.port());

  ASSERT_TRUE(c.conn->write(bytes("hello")));
  char got[16] = {};
  ASSERT_EQ(::recv(c.peer, got, sizeof got, 0), 5);
  EXPECT_STREQ(got, "hello");

  ASSERT_EQ(::send(c.peer, "world!", 6, 0), 6);
  std::byte buf[16];
  auto n = c.conn->read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "world!");

  ::shutdown(c.peer, SHUT_WR);
  auto eof = c.conn->read(buf);
  ASSERT_FALSE(eof.has_value());
  EXPECT_EQ(eof.error().kind(), ErrorKind::kEndOfStream);
}

TEST(TcpConn, SetsNoDelayAndKeepAlive) {
  listener l;
  auto conn = mustDial(l.port(), {.keepAlive = 7s});
  ASSERT_TRUE(conn);
  const int fd = static_cast<int>(conn->nativeHandle());
  int v = 0;
  socklen_t len = sizeof v;
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &len), 0);
  EXPECT_NE(v, 0);
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &v, &len), 0);
  EXPECT_NE(v, 0);
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &v, &len), 0);
  EXPECT_EQ(v, 7);
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &v, &len), 0);
  EXPECT_EQ(v, 7);
}

TEST(TcpConn, LargeWriteArrivesWhole) {
  connected c;
  ASSERT_TRUE(c.conn);
  std::string data(8 << 20, '\0');
  // The first term repeats every 256 bytes, and i / 4096 shifts the pattern by one per block: byte
  // 0 is 0, byte 4096 is 1. A lost or swapped block therefore changes the comparison, which a
  // plain repeating pattern could hide.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + i / 4096);
  // The peer has to read while write() runs: 8 MiB can exceed what the socket buffers hold, and
  // the write would then wait for room.
  auto reader = std::async(std::launch::async, [&] {
    std::string got;
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(c.peer, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  });
  ASSERT_TRUE(c.conn->write(bytes(data)));
  // Ends the reader's loop: without the end of stream its recv() would keep waiting and
  // reader.get() would not return.
  ASSERT_TRUE(c.conn->closeWrite());
  EXPECT_TRUE(reader.get() == data);
}

TEST(TcpConn, DeadlinesEndReadsAndWritesWithTimeout) {
  connected c;
  ASSERT_TRUE(c.conn);
  std::byte buf[16];

  c.conn->setReadDeadline(Clock::now() + 50ms);
  auto r = c.conn->read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::kTimeout);
  EXPECT_NE(r.error().text().find("i/o timeout"), std::string::npos) << r.error().text();

  // A passed deadline fails at once even when data is waiting; lifting it recovers.
  ASSERT_EQ(::send(c.peer, "x", 1, 0), 1);
  c.conn->setReadDeadline(Clock::now() - 1s);
  EXPECT_EQ(c.conn->read(buf).error().kind(), ErrorKind::kTimeout);
  c.conn->setReadDeadline(std::nullopt);
  // The read that timed out consumed nothing, so the one byte sent above is still there.
  EXPECT_EQ(c.conn->read(buf).value_or(0), 1u);

  // The peer never reads: the write fills both buffers and then times out.
  c.conn->setWriteDeadline(Clock::now() + 100ms);
  std::string big(64 << 20, 'x');
  auto w = c.conn->write(bytes(big));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind(), ErrorKind::kTimeout);
}

TEST(TcpConn, DeadlineSetDuringBlockedReadApplies) {
  connected c;
  ASSERT_TRUE(c.conn);
  auto pending = std::async(std::launch::async, [&] {
    std::byte buf[16];
    return c.conn->read(buf);
  });
  // The read must still be waiting here; only then does the next line test that a new deadline
  // reaches a call already in progress.
  ASSERT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  c.conn->setReadDeadline(Clock::now() + 20ms);
  auto r = pending.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::kTimeout);
}

TEST(TcpConn, CloseFromAnotherThreadEndsBlockedCalls) {
  connected c;
  ASSERT_TRUE(c.conn);
  auto reading = std::async(std::launch::async, [&] {
    std::byte buf[16];
    return c.conn->read(buf);
  });
  auto writing = std::async(std::launch::async, [&] {
    std::string big(64 << 20, 'x');
    return c.conn->write(bytes(big));
  });
  ASSERT_EQ(reading.wait_for(50ms), std::future_status::timeout);
  // No further wait is needed, as the writer has had the 50ms above to fill the buffers.
  ASSERT_EQ(writing.wait_for(0ms), std::future_status::timeout);
  ASSERT_TRUE(c.conn->close());

  auto r = reading.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::kClosedConnection);
  auto w = writing.get();
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind(), ErrorKind::kClosedConnection);

  std::byte buf[4];
  EXPECT_EQ(c.conn->read(buf).error().kind(), ErrorKind::kClosedConnection);
  EXPECT_EQ(c.conn->write(bytes("x")).error().kind(), ErrorKind::kClosedConnection);
  EXPECT_EQ(c.conn->close().error().kind(), ErrorKind::kClosedConnection);
  // The peer sees the shutdown.
  char b;
  EXPECT_EQ(::recv(c.peer, &b, 1, 0), 0);
}

TEST(TcpConn, WriteToResetPeerFailsWithoutSignal) {
  connected c;
  ASSERT_TRUE(c.conn);
  linger lg{1, 0};  // close with RST
  ::setsockopt(c.peer, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(c.peer);
  c.peer = -1;
  Status st;
  // The first writes may still succeed, before the reset has reached this side, so the loop goes
  // on until one fails. A SIGPIPE raised on the way would kill the test process.
  for (int i = 0; i < 100 && st; ++i) st = c.conn->write(bytes(std::string(65536, 'x')));
  ASSERT_FALSE(st.has_value());
  // Either kind is right: it depends on whether the write meets the pending reset or a socket
  // already marked as shut.
  EXPECT_TRUE(st.error().kind() == ErrorKind::kConnectionReset ||
              st.error().kind() == ErrorKind::kBrokenPipe)
      << st.error().text();
}

TEST(TcpConn, ReadFromResetPeerIsConnectionReset) {
  connected c;
  ASSERT_TRUE(c.conn);
  linger lg{1, 0};
  ::setsockopt(c.peer, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(c.peer);
  c.peer = -1;
  std::byte buf[4];
  // No bytes were sent before the reset, so the first read meets the error itself. An orderly
  // shutdown by the peer gives kEndOfStream instead.
  auto r = c.conn->read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::kConnectionReset);
  EXPECT_NE(r.error().text().find("connection reset by peer"), std::string::npos);
}

TEST(TcpConn, DialFailuresCarryTheirCondition) {
  std::uint16_t closedPort;
  {
    listener l;
    // The listener closes at the end of this block, which leaves a port that was valid a moment
    // ago and now has nobody listening.
    closedPort = l.port();
  }
  auto refused = tcpConn::dial("127.0.0.1", closedPort);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::kConnectionRefused);
  EXPECT_EQ(refused.error().text(),
            "dial tcp 127.0.0.1:" + std::to_string(closedPort) + ": connection refused");

  // The .invalid top-level domain is reserved and never resolves, so the lookup fails whatever the
  // network.
  auto unknown = tcpConn::dial("no-such-host.invalid", 21);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), ErrorKind::kNameResolution);
  EXPECT_NE(unknown.error().text().find("lookup no-such-host.invalid"), std::string::npos);
}

// A listener that never accepts, whose backlog is full: further connects hang in
// SYN retransmission, which is what a slow or black-holed server looks like.
struct fullBacklog {
  listener l{AF_INET, 0};
  std::vector<int> fillers;
  fullBacklog() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(l.port());
    for (int i = 0; i < 4; ++i) {
      // Non-blocking, so that connect() returns at once even for the connections that no longer
      // fit into the queue.
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers.push_back(fd);
    }
    // Gives the handshakes time to settle, so that the queue is full before a test dials.
    std::this_thread::sleep_for(50ms);
  }
  ~fullBacklog() {
    for (int fd : fillers) ::close(fd);
  }
};

TEST(TcpConn, DialGivesUpAtTheTimeLimit) {
  fullBacklog b;
  auto r = tcpConn::dial("127.0.0.1", b.l.port(), {.timeout = 300ms});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::kTimeout);
  EXPECT_EQ(r.error().text(), "dial tcp 127.0.0.1:" + std::to_string(b.l.port()) + ": i/o timeout");
}

TEST(TcpConn, DialEndsWithTheContextsError) {
  fullBacklog b;
  ContextPtr ctx = Context::withCancel(Context::background());
  auto dialing = std::async(std::launch::async, [&] {
    return tcpConn::dial("127.0.0.1", b.l.port(), {.ctx = ctx.get()});
  });
  // Still dialing after 100ms, so the cancel below interrupts a connect in progress and not one
  // about to start.
  ASSERT_EQ(dialing.wait_for(100ms), std::future_status::timeout);
  ctx->cancel();
  auto r = dialing.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::kCancelled);

  // Here the context's own time limit ends the dial, which gives kDeadlineExceeded; the timeout in
  // dialOptions gives kTimeout, as in DialGivesUpAtTheTimeLimit.
  ContextPtr expired = Context::withTimeout(Context::background(), 100ms);
  auto late = tcpConn::dial("127.0.0.1", b.l.port(), {.ctx = expired.get()});
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind(), ErrorKind::kDeadlineExceeded);

  auto already = tcpConn::dial("127.0.0.1", b.l.port(), {.ctx = ctx.get()});
  EXPECT_EQ(already.error().kind(), ErrorKind::kCancelled);
}

TEST(TcpConn, DialsIPv6Loopback) {
  listener l(AF_INET6);
  if (!l.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  auto c = tcpConn::dial("::1", l.port());
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_EQ((*c)->remoteIP(), "::1");
  EXPECT_EQ((*c)->remotePort(), l.port());
}

TEST(TcpConn, ReleaseHandsOverABlockingDescriptor) {
  connected c;
  ASSERT_TRUE(c.conn);
  const int fd = static_cast<int>(c.conn->release());
  // The new owner gets an ordinary blocking descriptor, while the tcpConn itself counts as closed
  // from here on.
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  std::byte buf[4];
  EXPECT_EQ(c.conn->read(buf).error().kind(), ErrorKind::kClosedConnection);
  c.conn.reset();
  // Still open and connected after the destructor: the new owner closes it.
  ASSERT_EQ(::send(fd, "ok", 2, MSG_NOSIGNAL), 2);
  char got[2];
  EXPECT_EQ(::recv(c.peer, got, 2, 0), 2);
  ::close(fd);
}

}  // namespace
}  // namespace tavik
