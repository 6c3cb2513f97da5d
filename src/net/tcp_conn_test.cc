// tcpConn's behaviour that is the same on every system, against loopback listeners.
#include <future>
#include <string_view>

#include "net/tcp_conn_testing.h"

namespace tavik::nettest {
namespace {

using namespace std::chrono_literals;

// A read of up to 16 bytes on a thread of its own, for tests of what ends a blocked read.
std::future<result<std::size_t>> readInBackground(tcpConn& conn) {
  // std::launch::async forces a real thread; a deferred task would only run at get(), and
  // wait_for() would never report a read that is still blocked. The connection is captured by
  // reference, so it must outlive the future.
  return std::async(std::launch::async, [&conn] {
    std::byte buf[16];
    return conn.read(buf);
  });
}

// The system's text for a refused connect.
#ifdef _WIN32
constexpr std::string_view kRefusedText =
    "No connection could be made because the target machine actively refused it.";
#else
constexpr std::string_view kRefusedText = "connection refused";
#endif

TEST(TcpConn, DialsAndCarriesBytesBothWays) {
  connected c;
  ASSERT_TRUE(c.conn);
  EXPECT_EQ(c.conn->remoteIP(), "127.0.0.1");
  EXPECT_EQ(c.conn->remotePort(), c.l.port());

  // The five bytes are expected from a single recv, which holds on loopback for so small a write.
  // The zeroed 16-byte array supplies the terminator that the string comparison needs.
  ASSERT_TRUE(c.conn->write(bytes("hello")));
  char got[16] = {};
  ASSERT_EQ(::recv(c.peer.get(), got, sizeof got, 0), 5);
  EXPECT_STREQ(got, "hello");

  ASSERT_EQ(::send(c.peer.get(), "world!", 6, 0), 6);
  std::byte buf[16];
  auto n = c.conn->read(buf);
  ASSERT_TRUE(n.has_value()) << n.error().text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "world!");

  // Only the peer's sending side ends here. "world!" has already been taken, so the next read has
  // nothing left but the end of the stream, which is reported as an error and not as a count of 0.
  ASSERT_TRUE(netsys::shutdownSend(c.peer.get()));
  auto eof = c.conn->read(buf);
  ASSERT_FALSE(eof.has_value());
  EXPECT_EQ(eof.error().kind(), errorKind::kEndOfStream);
}

TEST(TcpConn, LargeWriteArrivesWhole) {
  connected c;
  ASSERT_TRUE(c.conn);
  std::string data(8 << 20, '\0');
  // The i * 31 part repeats every 256 bytes, and i / 4096 shifts it by one for each 4096-byte
  // block: byte 0 is 0, byte 4096 is 1. A block that is lost, doubled or swapped with its
  // neighbour therefore shows in the comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + i / 4096);
  // The reader has to run beside the write. With nobody taking bytes, 8 MiB could fill the socket
  // buffers and the write would wait for good.
  auto reader = std::async(std::launch::async, [&] {
    std::string got;
    char buf[65536];
    for (;;) {
      const auto n = ::recv(c.peer.get(), buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  });
  ASSERT_TRUE(c.conn->write(bytes(data)));
  // Ends the reader's loop: its recv returns 0 once all the data is taken. Without it,
  // reader.get() below would hang.
  ASSERT_TRUE(c.conn->closeWrite());
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of 8 MiB.
  EXPECT_TRUE(reader.get() == data);
}

TEST(TcpConn, DeadlinesEndReadsAndWritesWithTimeout) {
  connected c;
  ASSERT_TRUE(c.conn);
  std::byte buf[16];

  c.conn->setReadDeadline(steadyClock::now() + 50ms);
  auto r = c.conn->read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), errorKind::kTimeout);
  EXPECT_NE(r.error().text().find("i/o timeout"), std::string::npos) << r.error().text();

  // A passed deadline fails at once even when data is waiting; lifting it recovers.
  ASSERT_EQ(::send(c.peer.get(), "x", 1, 0), 1);
  c.conn->setReadDeadline(steadyClock::now() - 1s);
  EXPECT_EQ(c.conn->read(buf).error().kind(), errorKind::kTimeout);
  c.conn->setReadDeadline(std::nullopt);
  // The byte sent above is still there: the read that failed on its deadline took nothing from the
  // socket.
  EXPECT_EQ(c.conn->read(buf).value_or(0), 1u);

  // The peer never reads: the write fills both buffers and then times out.
  c.conn->setWriteDeadline(steadyClock::now() + 100ms);
  std::string big(64 << 20, 'x');
  auto w = c.conn->write(bytes(big));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind(), errorKind::kTimeout);
}

// readArrived tells whether the peer spoke, without waiting and whatever the deadline.
TEST(TcpConn, ReadArrivedTakesWhatCameWithoutWaiting) {
  connected c;
  ASSERT_TRUE(c.conn);
  std::byte buf[16];
  // A deadline already in the past would fail an ordinary read; readArrived must answer 0 here,
  // "nothing yet". The 99 below keeps an error from passing for that 0.
  c.conn->setReadDeadline(steadyClock::now() - 1s);
  EXPECT_EQ(c.conn->readArrived(buf).value_or(99), 0u);
  ASSERT_EQ(::send(c.peer.get(), "xy", 2, 0), 2);
  std::size_t got = 0;
  const auto deadline = steadyClock::now() + 20s;
  // The bytes may arrive late or one at a time, so the counts are added up until both are in. The
  // 20 s bound turns a lost byte into a failure instead of an endless loop.
  while (got < 2 && steadyClock::now() < deadline) {
    result<std::size_t> n = c.conn->readArrived(buf);
    ASSERT_TRUE(n.has_value()) << n.error().text();
    got += *n;
  }
  EXPECT_EQ(got, 2u);
  c.peer.reset();
  // Starts as a successful 0 so that the loop runs; it goes on while the answer is "nothing yet"
  // and stops at the error that reports the peer's close.
  result<std::size_t> end = 0;
  while (end && *end == 0 && steadyClock::now() < deadline) end = c.conn->readArrived(buf);
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().kind(), errorKind::kEndOfStream);
}

TEST(TcpConn, DeadlineSetDuringBlockedReadApplies) {
  connected c;
  ASSERT_TRUE(c.conn);
  auto pending = readInBackground(*c.conn);
  // Still pending after 50 ms means the read is blocked without a deadline, so the one set next
  // has to reach a call already waiting.
  ASSERT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  c.conn->setReadDeadline(steadyClock::now() + 20ms);
  auto r = pending.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), errorKind::kTimeout);
}

// A transfer moves its deadline later before every read: a read already waiting must
// then wait past the old deadline, although nothing wakes it for the change.
TEST(TcpConn, DeadlineMovedLaterDuringBlockedReadKeepsItWaiting) {
  connected c;
  ASSERT_TRUE(c.conn);
  c.conn->setReadDeadline(steadyClock::now() + 100ms);
  auto pending = readInBackground(*c.conn);
  ASSERT_EQ(pending.wait_for(30ms), std::future_status::timeout);
  c.conn->setReadDeadline(steadyClock::now() + 30s);
  // By now about 330 ms have passed since the first deadline was set at 100 ms. A read that kept
  // the old value would have ended with a time-out.
  ASSERT_EQ(pending.wait_for(300ms), std::future_status::timeout);
  ASSERT_EQ(::send(c.peer.get(), "x", 1, 0), 1);
  auto r = pending.get();
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, 1u);
}

TEST(TcpConn, CloseFromAnotherThreadEndsBlockedCalls) {
  connected c;
  ASSERT_TRUE(c.conn);
  auto reading = readInBackground(*c.conn);
  // The peer takes nothing until the end of the test, so 64 MiB cannot fit in the buffers and the
  // write blocks, just as the read does.
  auto writing = std::async(std::launch::async, [&] {
    std::string big(64 << 20, 'x');
    return c.conn->write(bytes(big));
  });
  ASSERT_EQ(reading.wait_for(50ms), std::future_status::timeout);
  ASSERT_EQ(writing.wait_for(0ms), std::future_status::timeout);
  ASSERT_TRUE(c.conn->close());

  auto r = reading.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), errorKind::kClosedConnection);
  auto w = writing.get();
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind(), errorKind::kClosedConnection);

  std::byte buf[4];
  EXPECT_EQ(c.conn->read(buf).error().kind(), errorKind::kClosedConnection);
  EXPECT_EQ(c.conn->write(bytes("x")).error().kind(), errorKind::kClosedConnection);
  // A second close is reported as an error, not ignored.
  EXPECT_EQ(c.conn->close().error().kind(), errorKind::kClosedConnection);
  // The peer sees the shutdown once it has taken what the writer got through.
  char drain[65536];
  while (::recv(c.peer.get(), drain, sizeof drain, 0) > 0) {
  }
  // The loop above ends on 0 and on an error alike; asking once more tells them apart, and 0 means
  // an orderly end.
  EXPECT_EQ(::recv(c.peer.get(), drain, 1, 0), 0);
}

TEST(TcpConn, WriteToResetPeerFailsWithoutSignal) {
  connected c;
  ASSERT_TRUE(c.conn);
  resetPeer(c);
  status st;
  // The first writes may still succeed if the reset has not been noticed, hence up to 100 tries of
  // 64 KiB. The temporary string lives until the end of the full expression, so the span into it
  // stays valid during the write.
  for (int i = 0; i < 100 && st; ++i) st = c.conn->write(bytes(std::string(65536, 'x')));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().kind() == errorKind::kConnectionReset ||
              st.error().kind() == errorKind::kBrokenPipe)
      << st.error().text();
}

TEST(TcpConn, DialFailuresCarryTheirCondition) {
  // Takes a port the system has just given out and lets the listener go at the end of the block,
  // so that nothing listens there when the dial comes.
  std::uint16_t closedPort;
  {
    listener l;
    closedPort = l.port();
  }
  auto refused = tcpConn::dial("127.0.0.1", closedPort);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), errorKind::kConnectionRefused);
  EXPECT_EQ(refused.error().text(),
            "dial tcp 127.0.0.1:" + std::to_string(closedPort) + ": " + std::string(kRefusedText));

  // The .invalid top-level domain is reserved and never resolves.
  auto unknown = tcpConn::dial("no-such-host.invalid", 21);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), errorKind::kNameResolution);
  EXPECT_NE(unknown.error().text().find("lookup no-such-host.invalid"), std::string::npos);

  contextPtr ctx = context::withCancel(context::background());
  ctx->cancel();
  // A live listener, so that only the cancelled context can make this dial fail.
  listener l;
  EXPECT_EQ(tcpConn::dial("127.0.0.1", l.port(), {.ctx = ctx.get()}).error().kind(),
            errorKind::kCancelled);
}

TEST(TcpConn, DialsIPv6Loopback) {
  listener l(AF_INET6);
  if (!l.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  auto c = tcpConn::dial("::1", l.port());
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_EQ((*c)->remoteIP(), "::1");
  EXPECT_EQ((*c)->remotePort(), l.port());
}

TEST(TcpConn, ReleaseHandsOverTheSocket) {
  connected c;
  ASSERT_TRUE(c.conn);
  // Takes ownership at once: after release() the connection's destructor no longer closes the
  // descriptor.
  socketHandle s(static_cast<netsys::nativeSocket>(c.conn->release()));
  std::byte buf[4];
  EXPECT_EQ(c.conn->read(buf).error().kind(), errorKind::kClosedConnection);
  c.conn.reset();
  // Still open and connected after the destructor: the new owner closes it.
  ASSERT_EQ(::send(s.get(), "ok", 2, 0), 2);
  char got[2];
  EXPECT_EQ(::recv(c.peer.get(), got, 2, 0), 2);
}

TEST(JoinHostPort, BracketsIPv6Literals) {
  EXPECT_EQ(joinHostPort("example.org", 21), "example.org:21");
  EXPECT_EQ(joinHostPort("127.0.0.1", 22), "127.0.0.1:22");
  EXPECT_EQ(joinHostPort("::1", 22), "[::1]:22");
  EXPECT_EQ(joinHostPort("h", 70000), "h:70000");  // an open request's port, not yet checked
}

}  // namespace
}  // namespace tavik::nettest
