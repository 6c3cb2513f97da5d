// tcpConn's behaviour that only POSIX shows or lets a test see: socket options, a
// read that meets a reset (Wine reports some as the end of the stream), the blocking
// mode of a released descriptor, and connects that hang in a full backlog (the dial's
// time limit, its cancellation, the race of its addresses). The rest is in net_test.cc.
#include <fcntl.h>
#include <netinet/tcp.h>

#include <future>
#include <thread>
#include <vector>

#include "net/dial_race.h"
#include "net/tcp_conn_testing.h"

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

// An address the race can take, as getaddrinfo would give it.
struct raceAddress {
  sockaddr_storage sa{};
  addrinfo ai{};
  raceAddress(int family, std::uint16_t port) {
    ai.ai_family = family;
    ai.ai_socktype = SOCK_STREAM;
    ai.ai_protocol = IPPROTO_TCP;
    ai.ai_addr = reinterpret_cast<sockaddr*>(&sa);
    if (family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&sa);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      a->sin6_port = htons(port);
      ai.ai_addrlen = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&sa);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a->sin_port = htons(port);
      ai.ai_addrlen = sizeof *a;
    }
  }
};

std::uint16_t portOf(const addrinfo* ai) {
  return ntohs(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_port);
}

TEST(DialRace, OrderPutsIPv6FirstAndAlternatesTheFamilies) {
  // The resolver's order, and the families of the order the race tries them in.
  struct {
    std::vector<int> given, want;
  } cases[] = {
      {{AF_INET, AF_INET, AF_INET6, AF_INET6, AF_INET},
       {AF_INET6, AF_INET, AF_INET6, AF_INET, AF_INET}},
      {{AF_INET, AF_INET}, {AF_INET, AF_INET}},
      {{AF_INET6, AF_INET6, AF_INET6, AF_INET}, {AF_INET6, AF_INET, AF_INET6, AF_INET6}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<raceAddress>> addrs;
    for (std::size_t i = 0; i < c.given.size(); ++i) {
      addrs.push_back(std::make_unique<raceAddress>(c.given[i], static_cast<std::uint16_t>(i + 1)));
      if (i > 0) addrs[i - 1]->ai.ai_next = &addrs[i]->ai;
    }
    auto order = netsys::raceOrder(addrs.empty() ? nullptr : &addrs[0]->ai);
    std::vector<int> families;
    for (const addrinfo* ai : order) families.push_back(ai->ai_family);
    EXPECT_EQ(families, c.want);
    // Each family keeps the resolver's order.
    for (int family : {AF_INET, AF_INET6}) {
      std::uint16_t last = 0;
      for (const addrinfo* ai : order) {
        if (ai->ai_family != family) continue;
        EXPECT_GT(portOf(ai), last);
        last = portOf(ai);
      }
    }
  }
}

// A port that refuses connects: bound, but not listening.
struct refusingPort {
  socketHandle s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::uint16_t port = 0;
  refusingPort() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), len);
    ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
};

TEST(DialRace, AnAddressThatDoesNotAnswerCostsOnlyItsHeadStart) {
  fullBacklog silent;
  listener live;
  refusingPort refused;
  enum kind { kSilent, kLive, kRefused };
  // Head starts long enough that only the behaviour under test can finish in time:
  // an attempt after a silent one needs its head start to pass, one after a refused
  // address must start at once.
  struct {
    const char* name;
    std::vector<kind> order;
    std::chrono::milliseconds headStart, limit;
    std::optional<kind> winner;
    errorKind failure = errorKind::kTimeout;
  } cases[] = {
      {"silent first", {kSilent, kLive}, 250ms, 60s, kLive},
      {"silent twice first", {kSilent, kSilent, kLive}, 250ms, 60s, kLive},
      {"refused first starts the next at once", {kRefused, kLive}, 3600s, 60s, kLive},
      {"refused then silent then live", {kRefused, kSilent, kLive}, 250ms, 60s, kLive},
      {"all refused",
       {kRefused, kRefused},
       3600s,
       60s,
       std::nullopt,
       errorKind::kConnectionRefused},
      {"all silent: one limit for all", {kSilent, kSilent}, 100ms, 500ms, std::nullopt},
      {"silent under a long head start", {kSilent, kLive}, 3600s, 500ms, std::nullopt},
  };
  const std::uint16_t portOfKind[] = {silent.l.port(), live.port(), refused.port};
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<raceAddress>> addrs;
    std::vector<const addrinfo*> order;
    for (kind k : c.order) {
      addrs.push_back(std::make_unique<raceAddress>(AF_INET, portOfKind[k]));
      order.push_back(&addrs.back()->ai);
    }
    const auto limit = netsys::toTicks(steadyClock::now() + c.limit);
    auto r = netsys::raceConnect(order, limit, netsys::kNoSocket, "dial tcp x: ", c.headStart);
    if (c.winner) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
      EXPECT_EQ(portOf(r->ai), portOfKind[*c.winner]) << c.name;
      EXPECT_EQ(netsys::connectError(r->sock.get()), 0) << c.name;
      live.accept();
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().kind(), c.failure) << c.name << ": " << r.error().text();
    }
  }
}

TEST(DialRace, CancelEndsTheRaceAtOnce) {
  fullBacklog silent;
  netsys::socketHandle cancel = netsys::makeWaker();
  raceAddress a(AF_INET, silent.l.port()), b(AF_INET, silent.l.port());
  const addrinfo* order[] = {&a.ai, &b.ai};
  auto racing = std::async(std::launch::async, [&] {
    return netsys::raceConnect(order, netsys::kNoDeadline, cancel.get(), "dial tcp x: ", 50ms);
  });
  ASSERT_EQ(racing.wait_for(300ms), std::future_status::timeout);
  netsys::signalWaker(cancel.get());
  auto r = racing.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), errorKind::kCancelled);
}

}  // namespace
}  // namespace tavik::nettest
