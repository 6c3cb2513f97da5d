// tcpConn on Winsock, run under Wine: the same behaviours as on POSIX, against
// listeners on 127.0.0.1.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <future>
#include <thread>
#include <vector>

#include "net.h"

namespace tavik {
namespace {

using namespace std::chrono_literals;

class listener {
 public:
  explicit listener(int backlog = 16) {
    initNetwork();
    fd_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd_, backlog);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~listener() { ::closesocket(fd_); }
  std::uint16_t port() const { return port_; }
  SOCKET accept() { return ::accept(fd_, nullptr, nullptr); }

 private:
  SOCKET fd_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
};

std::span<const std::byte> bytes(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

struct connected {
  listener l;
  std::unique_ptr<tcpConn> conn;
  SOCKET peer = INVALID_SOCKET;
  connected() {
    auto c = tcpConn::dial("127.0.0.1", l.port());
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text());
    if (c) conn = std::move(*c);
    peer = l.accept();
  }
  ~connected() {
    if (peer != INVALID_SOCKET) ::closesocket(peer);
  }
};

TEST(TcpConnWindows, CarriesBytesAndEnds) {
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
  ASSERT_TRUE(n.has_value()) << n.error().text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "world!");
  ::shutdown(c.peer, SD_SEND);
  EXPECT_EQ(c.conn->read(buf).error().kind(), ErrorKind::kEndOfStream);
}

TEST(TcpConnWindows, DeadlinesEndReadsWithTimeout) {
  connected c;
  ASSERT_TRUE(c.conn);
  std::byte buf[16];
  c.conn->setReadDeadline(Clock::now() + 50ms);
  auto r = c.conn->read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::kTimeout);

  c.conn->setReadDeadline(std::nullopt);
  auto pending = std::async(std::launch::async, [&] { return c.conn->read(buf); });
  ASSERT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  c.conn->setReadDeadline(Clock::now() + 20ms);
  EXPECT_EQ(pending.get().error().kind(), ErrorKind::kTimeout);
}

TEST(TcpConnWindows, CloseFromAnotherThreadEndsABlockedRead) {
  connected c;
  ASSERT_TRUE(c.conn);
  auto reading = std::async(std::launch::async, [&] {
    std::byte buf[16];
    return c.conn->read(buf);
  });
  ASSERT_EQ(reading.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE(c.conn->close());
  EXPECT_EQ(reading.get().error().kind(), ErrorKind::kClosedConnection);
  EXPECT_EQ(c.conn->write(bytes("x")).error().kind(), ErrorKind::kClosedConnection);
  EXPECT_EQ(c.conn->close().error().kind(), ErrorKind::kClosedConnection);
}

TEST(TcpConnWindows, DialFailuresCarryTheirCondition) {
  std::uint16_t closedPort;
  {
    listener l;
    closedPort = l.port();
  }
  auto refused = tcpConn::dial("127.0.0.1", closedPort);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::kConnectionRefused) << refused.error().text();

  auto unknown = tcpConn::dial("no-such-host.invalid", 21);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), ErrorKind::kNameResolution) << unknown.error().text();

  ContextPtr ctx = Context::withCancel(Context::background());
  ctx->cancel();
  listener l;
  EXPECT_EQ(tcpConn::dial("127.0.0.1", l.port(), {.ctx = ctx.get()}).error().kind(),
            ErrorKind::kCancelled);
}

TEST(TcpConnWindows, ReleaseHandsOverTheSocket) {
  connected c;
  ASSERT_TRUE(c.conn);
  const auto s = static_cast<SOCKET>(c.conn->release());
  c.conn.reset();
  // Still open after the destructor, and blocking again.
  ASSERT_EQ(::send(s, "ok", 2, 0), 2);
  char got[2];
  EXPECT_EQ(::recv(c.peer, got, 2, 0), 2);
  ::closesocket(s);
}

}  // namespace
}  // namespace tavik
