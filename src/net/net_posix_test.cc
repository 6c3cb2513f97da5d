// tcpConn's behaviour that only POSIX shows or lets a test see: socket options, a
// read that meets a reset (Wine reports some as the end of the stream), the blocking
// mode of a released descriptor, and connects that hang in a full backlog. The rest
// is in net_test.cc.
#include <fcntl.h>
#include <netinet/tcp.h>

#include <future>
#include <thread>
#include <vector>

#include "net/net_testing.h"

namespace tavik::nettest {
namespace {

using namespace std::chrono_literals;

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

TEST(TcpConn, ReadFromResetPeerIsConnectionReset) {
  connected c;
  ASSERT_TRUE(c.conn);
  resetPeer(c);
  std::byte buf[4];
  auto r = c.conn->read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), errorKind::kConnectionReset);
  EXPECT_NE(r.error().text().find("connection reset by peer"), std::string::npos)
      << r.error().text();
}

TEST(TcpConn, ReleaseSwitchesTheDescriptorToBlocking) {
  connected c;
  ASSERT_TRUE(c.conn);
  socketHandle s(static_cast<int>(c.conn->release()));
  EXPECT_EQ(::fcntl(s.get(), F_GETFL) & O_NONBLOCK, 0);
}

// A listener that never accepts, whose backlog is full: further connects hang in
// SYN retransmission, which is what a slow or black-holed server looks like.
struct fullBacklog {
  listener l{AF_INET, 0};
  std::vector<socketHandle> fillers;
  fullBacklog() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(l.port());
    for (int i = 0; i < 4; ++i) {
      socketHandle s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      ::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers.push_back(std::move(s));
    }
    std::this_thread::sleep_for(50ms);
  }
};

TEST(TcpConn, DialGivesUpAtTheTimeLimit) {
  fullBacklog b;
  auto r = tcpConn::dial("127.0.0.1", b.l.port(), {.timeout = 300ms});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), errorKind::kTimeout);
  EXPECT_EQ(r.error().text(), "dial tcp 127.0.0.1:" + std::to_string(b.l.port()) + ": i/o timeout");
}

TEST(TcpConn, DialEndsWithTheContextsError) {
  fullBacklog b;
  contextPtr ctx = context::withCancel(context::background());
  auto dialing = std::async(std::launch::async, [&] {
    return tcpConn::dial("127.0.0.1", b.l.port(), {.ctx = ctx.get()});
  });
  ASSERT_EQ(dialing.wait_for(100ms), std::future_status::timeout);
  ctx->cancel();
  auto r = dialing.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), errorKind::kCancelled);

  contextPtr expired = context::withTimeout(context::background(), 100ms);
  auto late = tcpConn::dial("127.0.0.1", b.l.port(), {.ctx = expired.get()});
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind(), errorKind::kDeadlineExceeded);
}

}  // namespace
}  // namespace tavik::nettest
