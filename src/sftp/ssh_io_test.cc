#include "sftp/ssh_io.h"

#include <gtest/gtest.h>


#include "net/net_testing.h"

namespace tavik {
namespace {

using nettest::connected;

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
