#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "ftp_dialer.h"

namespace tavik {
namespace {

// A listening socket on 127.0.0.1 with a port the system picks.
class listener {
 public:
  listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~listener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  int accept() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// True when the peer of `fd` sees the end of the stream (or a reset).
bool peerSeesClose(int fd) {
  char c;
  return ::recv(fd, &c, 1, 0) <= 0;
}

TEST(FtpDialer, AbortClosesEverySocketAndRefusesLaterDials) {
  listener l;
  auto d = ftpDialer::make("plain", nullptr);
  auto control = d->dial("127.0.0.1", l.port());
  auto data = d->dial("127.0.0.1", l.port());
  ASSERT_TRUE(control && data);
  int peer1 = l.accept(), peer2 = l.accept();
  EXPECT_EQ(d->liveCount(), 2u);

  // A read blocked on the control connection returns once the dialer aborts.
  std::thread reader([&] {
    std::byte buf[8];
    EXPECT_FALSE((*control)->read(buf));
  });
  d->abort();
  reader.join();
  EXPECT_TRUE(d->isDead());
  EXPECT_EQ(d->liveCount(), 0u);
  EXPECT_TRUE(peerSeesClose(peer1));
  EXPECT_TRUE(peerSeesClose(peer2));
  auto late = d->dial("127.0.0.1", l.port());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), ErrorKind::kClosedConnection);
  d->abort();  // again: harmless
  ::close(peer1);
  ::close(peer2);
}

TEST(FtpDialer, ATrackedConnectionLeavesTheLiveSetOnce) {
  listener l;
  auto d = ftpDialer::make("plain", nullptr);
  auto a = d->dial("127.0.0.1", l.port());
  auto b = d->dial("127.0.0.1", l.port());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(d->liveCount(), 2u);
  EXPECT_TRUE((*a)->close());
  EXPECT_EQ(d->liveCount(), 1u);
  Status again = (*a)->close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::kClosedConnection);
  EXPECT_EQ(d->liveCount(), 1u);
  // Destroying a connection nobody closed deregisters it too.
  b->reset();
  EXPECT_EQ(d->liveCount(), 0u);
}

TEST(FtpDialer, FailedConnectsReportTheirCause) {
  int port;
  {
    listener gone;
    port = gone.port();
  }
  auto d = ftpDialer::make("plain", nullptr);
  auto refused = d->dial("127.0.0.1", static_cast<std::uint16_t>(port));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().holds(ErrorKind::kConnectionRefused));
  EXPECT_EQ(d->liveCount(), 0u);
  EXPECT_FALSE(d->isDead());
}

TEST(FtpDialer, TLSWrapsWhatTheModeAsksFor) {
  struct Case {
    const char* mode;
    bool controlTLS, dataTLS;
  };
  listener l;
  auto settings = tlsConfig("127.0.0.1", {}, std::make_shared<trustHolder>());
  for (const Case& c :
       {Case{"plain", false, false}, Case{"explicit", false, true}, Case{"implicit", true, true}}) {
    SCOPED_TRACE(c.mode);
    auto d = ftpDialer::make(c.mode, std::string(c.mode) == "plain" ? nullptr : settings);
    auto control = d->dial("127.0.0.1", l.port());
    auto data = d->dial("127.0.0.1", l.port());
    ASSERT_TRUE(control && data);
    EXPECT_EQ(dynamic_cast<tlsConn*>(control->get()) != nullptr, c.controlTLS);
    EXPECT_EQ(dynamic_cast<tlsConn*>(data->get()) != nullptr, c.dataTLS);
    // Both wrappers report the TCP peer, which the FTP client uses for data connections.
    EXPECT_EQ((*data)->remoteIP(), "127.0.0.1");
    EXPECT_EQ((*data)->remotePort(), l.port());
    ::close(l.accept());
    ::close(l.accept());
    d->abort();
  }
}

}  // namespace
}  // namespace tavik
