#include "net/raw_socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "net/tcp_conn_testing.h"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using nettest::connected;

constexpr auto kLong = std::chrono::milliseconds(20'000);

result<socketWait> waitOn(connected& c, bool wantWrite, loopWaker& waker,
                          std::chrono::milliseconds timeout) {
  return socketWait::wait(c.conn->nativeHandle(), wantWrite, waker, timeout);
}

TEST(SocketWait, ReportsEachReadinessAndLooksEvenWithNoTimeLeft) {
  connected c;
  auto waker = loopWaker::make();
  ASSERT_TRUE(waker) << waker.error().text();

  auto idle = waitOn(c, false, *waker, 0ms);
  ASSERT_TRUE(idle);
  EXPECT_FALSE(idle->readable || idle->writable || idle->woken);

  auto writable = waitOn(c, true, *waker, kLong);
  ASSERT_TRUE(writable);
  EXPECT_TRUE(writable->writable);
  EXPECT_FALSE(writable->readable);

  const std::string hello = "x";
  ASSERT_EQ(::send(c.peer.get(), hello.data(), 1, 0), 1);
  // The byte may take a moment on the loopback; once it is there, a wait with no
  // time left must still see it.
  ASSERT_TRUE(waitOn(c, false, *waker, kLong)->readable);
  auto readable = waitOn(c, false, *waker, 0ms);
  ASSERT_TRUE(readable);
  EXPECT_TRUE(readable->readable);
  EXPECT_FALSE(readable->writable);
}

TEST(SocketWait, ASignalWakesOnceAndIsThenSpent) {
  connected c;
  auto waker = loopWaker::make();
  ASSERT_TRUE(waker);
  std::jthread signaller([&] { waker->signal(); });
  auto woken = waitOn(c, false, *waker, kLong);
  ASSERT_TRUE(woken);
  EXPECT_TRUE(woken->woken);
  signaller.join();
  waker->signal();
  waker->signal();
  EXPECT_TRUE(waitOn(c, false, *waker, kLong)->woken);
  EXPECT_FALSE(waitOn(c, false, *waker, 0ms)->woken);
}

TEST(SocketWait, AResetCountsAsReadable) {
  connected c;
  auto waker = loopWaker::make();
  ASSERT_TRUE(waker);
  nettest::resetPeer(c);
  auto w = waitOn(c, false, *waker, kLong);
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->readable);
}

enum class peerDoes { sendsThenCloses, closes, resets };

// What the witness says once the peer's last act has reached this side: none while
// bytes wait in front of the end, else the end of the stream or the reset.
TEST(SocketWitness, TellsHowThePeerEndedTheLink) {
  const struct {
    peerDoes what;
    std::optional<errorKind> want;
  } cases[] = {
      {peerDoes::sendsThenCloses, std::nullopt},
      {peerDoes::closes, errorKind::kEndOfStream},
      {peerDoes::resets, errorKind::kConnectionReset},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.what));
    connected link;
    auto witness = socketWitness::watch(link.conn->nativeHandle());
    ASSERT_TRUE(witness) << witness.error().text();
    EXPECT_FALSE(witness->ended()) << "the link still stands";
    switch (c.what) {
      case peerDoes::sendsThenCloses:
        ASSERT_EQ(::send(link.peer.get(), "x", 1, 0), 1);
        link.peer.reset();
        break;
      case peerDoes::closes:
        link.peer.reset();
        break;
      case peerDoes::resets:
        nettest::resetPeer(link);
        break;
    }
    auto waker = loopWaker::make();
    ASSERT_TRUE(waker);
    auto w = socketWait::wait(link.conn->nativeHandle(), false, *waker, std::chrono::seconds(30));
    ASSERT_TRUE(w && w->readable) << "the peer's act never arrived";
    if (!c.want) {
      EXPECT_FALSE(witness->ended()) << "a byte still waits in front of the end";
      continue;
    }
    // The wait has seen the end; the witness reads it from its own descriptor.
    std::optional<error> ended = witness->ended();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->connectionLost()) << ended->text();
#ifdef _WIN32
    // Wine reads a reset as the end of the stream; either is a lost connection.
    if (c.what == peerDoes::resets) continue;
#endif
    EXPECT_EQ(ended->kind(), *c.want) << ended->text();
  }
}

}  // namespace
}  // namespace tavik
