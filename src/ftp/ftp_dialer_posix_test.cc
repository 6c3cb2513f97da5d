#include <gtest/gtest.h>

#include <thread>

#include "ftp/ftp_dialer.h"
#include "net/tcp_conn_testing.h"

namespace tavik {
namespace {

using netsys::socketHandle;
using nettest::listener;

// True when `peer` sees the end of the stream (or a reset).
bool peerSeesClose(const socketHandle& peer) {
  char c;
  return ::recv(peer.get(), &c, 1, 0) <= 0;
}

TEST(FtpDialer, AbortClosesEverySocketAndRefusesLaterDials) {
  listener l;
  auto d = ftpDialer::make("plain", nullptr);
  auto control = d->dial("127.0.0.1", l.port());
  auto data = d->dial("127.0.0.1", l.port());
  ASSERT_TRUE(control && data);
  socketHandle peer1 = l.accept(), peer2 = l.accept();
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
  EXPECT_EQ(late.error().kind(), errorKind::kClosedConnection);
  d->abort();  // again: harmless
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
  status again = (*a)->close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), errorKind::kClosedConnection);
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
  EXPECT_TRUE(refused.error().holds(errorKind::kConnectionRefused));
  EXPECT_EQ(d->liveCount(), 0u);
  EXPECT_FALSE(d->isDead());
}

TEST(FtpDialer, TLSWrapsWhatTheModeAsksFor) {
  struct testCase {
    const char* mode;
    bool controlTLS, dataTLS;
  };
  listener l;
  auto settings = tlsConfig("127.0.0.1", {}, std::make_shared<trustHolder>());
  for (const testCase& c : {testCase{"plain", false, false}, testCase{"explicit", false, true},
                            testCase{"implicit", true, true}}) {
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
    l.accept();  // each accepted socket closes at once
    l.accept();
    d->abort();
  }
}

}  // namespace
}  // namespace tavik
