#include "ftp/ftp_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <thread>

namespace tavik {
namespace {

using namespace std::chrono_literals;

ftpConnPtr fakeConn() {
  auto c = std::make_shared<ftpConn>();
  c->dialer = ftpDialer::make("plain", nullptr);
  c->last = steadyClock::now();
  return c;
}

// Hooks whose connections have no client: opening follows a script of outcomes (a
// fresh connection when the script is empty), probing follows `probeOK` (or waits
// until the connection is aborted when `probeHangs`), quitting is counted.
struct fakeServer : std::enable_shared_from_this<fakeServer> {
  std::mutex mu;
  std::deque<std::optional<error>> openScript;
  std::atomic<int> opened{0}, probes{0}, quits{0};
  std::atomic<bool> probeOK{true}, probeHangs{false};

  // The hooks keep the server alive: dropped connections are quit on detached tasks
  // that may outlive the test's own reference.
  ftpPoolHooks hooks() {
    auto self = shared_from_this();
    return {
        .open = [self](const contextPtr&) -> result<ftpConnPtr> {
          std::lock_guard lock(self->mu);
          if (!self->openScript.empty()) {
            // The Error is copied out, not the optional: GCC 12 at -O1 takes a copied
            // optional<Error> for maybe uninitialized.
            if (self->openScript.front()) {
              error err = *self->openScript.front();
              self->openScript.pop_front();
              return fail(err);
            }
            self->openScript.pop_front();
          }
          ++self->opened;
          return fakeConn();
        },
        .probe = [self](ftpConn& c) -> status {
          ++self->probes;
          while (self->probeHangs && !c.dialer->isDead()) std::this_thread::sleep_for(1ms);
          if (c.dialer->isDead()) return fail(closedConnectionError());
          if (!self->probeOK) return fail(ftpReplyError(421, "Timeout."));
          return {};
        },
        .settle = nullptr,
        .quit = [self](ftpConn&) { ++self->quits; },
    };
  }
};

ftpPoolOptions fastOptions() {
  ftpPoolOptions o;
  o.probeAfter = 50ms;
  o.probeTimeout = 100ms;
  o.quitWait = 100ms;
  return o;
}

contextPtr bg() { return context::background(); }

// Waits, within a generous bound, until `n` acquire() calls wait for a connection.
bool eventuallyWaiting(const ftpPool& pool, std::size_t n) {
  for (int i = 0; i < 30'000 && pool.waiting() != n; ++i) std::this_thread::sleep_for(1ms);
  return pool.waiting() == n;
}

// Dropped connections are quit on a task of their own: wait for it to have happened.
bool eventuallyDead(const ftpConnPtr& c) {
  for (int i = 0; i < 1000 && !c->dialer->isDead(); ++i) std::this_thread::sleep_for(1ms);
  return c->dialer->isDead();
}

TEST(FtpPool, ReusesTheNewestIdleConnectionFirst) {
  auto server = std::make_shared<fakeServer>();
  ftpConnPtr first = fakeConn();
  // No probe however slow the machine: the connections never idle that long.
  ftpPoolOptions o = fastOptions();
  o.probeAfter = 30s;
  ftpPool pool(server->hooks(), first, o);
  auto a = pool.acquire(bg()).value();
  auto b = pool.acquire(bg()).value();
  EXPECT_EQ(a, first);
  EXPECT_EQ(server->opened, 1);
  pool.release(a, false);
  pool.release(b, false);
  EXPECT_EQ(pool.acquire(bg()).value(), b);
  EXPECT_EQ(pool.acquire(bg()).value(), a);
  EXPECT_EQ(server->probes, 0);
}

TEST(FtpPool, TheSeventhRequestWaitsForAConnectionToComeBack) {
  auto server = std::make_shared<fakeServer>();
  ftpPool pool(server->hooks(), fakeConn(), fastOptions());
  std::vector<ftpConnPtr> busy;
  for (int i = 0; i < 6; ++i) busy.push_back(pool.acquire(bg()).value());
  std::atomic<bool> got{false};
  ftpConnPtr seventh;
  std::thread waiter([&] {
    seventh = pool.acquire(bg()).value();
    got = true;
  });
  ASSERT_TRUE(eventuallyWaiting(pool, 1));
  EXPECT_FALSE(got);
  pool.release(busy[2], false);
  waiter.join();
  EXPECT_EQ(seventh, busy[2]);
  EXPECT_EQ(server->opened, 5);  // the first connection came with the pool
}

TEST(FtpPool, A421WhileOthersAreBusyShrinksTheLimitForGood) {
  auto server = std::make_shared<fakeServer>();
  ftpPool pool(server->hooks(), fakeConn(), fastOptions());
  auto a = pool.acquire(bg()).value();
  auto b = pool.acquire(bg()).value();
  server->openScript.push_back(ftpReplyError(421, "Too many connections from your user."));
  std::atomic<bool> got{false};
  std::thread third([&] {
    auto c = pool.acquire(bg());
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, b);
    got = true;
    pool.release(*c, false);
  });
  // The third connection's 421 comes on the waiting thread, whenever it runs.
  ASSERT_TRUE(eventuallyWaiting(pool, 1));
  EXPECT_FALSE(got);
  EXPECT_EQ(pool.limit(), 2);
  pool.release(b, false);
  third.join();
  // Later requests never try a third connection in this session.
  auto again = pool.acquire(bg()).value();
  auto ctx = context::withTimeout(bg(), 30ms);
  auto none = pool.acquire(ctx);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), errorKind::kDeadlineExceeded);
  EXPECT_EQ(server->opened, 1);
  pool.release(again, false);
  pool.release(a, false);
}

TEST(FtpPool, OpeningFailuresReachTheCaller) {
  struct testCase {
    const char* name;
    int busyBefore;
    error err;
  };
  const testCase cases[] = {
      {"421 with nothing busy", 0, ftpReplyError(421, "Too many users.")},
      {"530 while busy", 1, ftpReplyError(530, "Login incorrect.")},
      {"network error", 1, closedConnectionError()},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = std::make_shared<fakeServer>();
    ftpPool pool(server->hooks(), fakeConn(), fastOptions());
    std::vector<ftpConnPtr> held;
    // Take the first connection out of the way so the next acquire has to open.
    held.push_back(pool.acquire(bg()).value());
    if (c.busyBefore == 0) pool.release(held.back(), true), held.clear();
    server->openScript.push_back(c.err);
    auto got = pool.acquire(bg());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.err.text());
    EXPECT_EQ(pool.limit(), 6);
    for (auto& h : held) pool.release(h, false);
  }
}

TEST(FtpPool, AnIdleConnectionIsProbedOnlyAfterItIdledLong) {
  {
    // Used again well within the idle time: no probe, however slow the machine.
    auto server = std::make_shared<fakeServer>();
    ftpPoolOptions o = fastOptions();
    o.probeAfter = 30s;
    ftpPool pool(server->hooks(), fakeConn(), o);
    pool.release(pool.acquire(bg()).value(), false);
    pool.release(pool.acquire(bg()).value(), false);
    EXPECT_EQ(server->probes, 0);
  }
  auto server = std::make_shared<fakeServer>();
  ftpConnPtr first = fakeConn();
  ftpPool pool(server->hooks(), first, fastOptions());
  // Idling is time passing: a sleep past probeAfter is what makes a connection stale.
  std::this_thread::sleep_for(80ms);
  auto c = pool.acquire(bg()).value();
  EXPECT_EQ(server->probes, 1);
  EXPECT_EQ(c, first);
  pool.release(c, false);
}

TEST(FtpPool, AStaleIdleConnectionIsReplacedWithoutAnError) {
  struct testCase {
    const char* name;
    bool probeOK, probeHangs, dead;
  };
  for (const testCase& c : {testCase{"NOOP refused", false, false, false},
                            testCase{"NOOP never answered", true, true, false},
                            testCase{"dialer dead", true, false, true}}) {
    SCOPED_TRACE(c.name);
    auto server = std::make_shared<fakeServer>();
    server->probeOK = c.probeOK;
    server->probeHangs = c.probeHangs;
    ftpConnPtr first = fakeConn();
    ftpPool pool(server->hooks(), first, fastOptions());
    if (c.dead) first->dialer->abort();
    // Idling is time passing: a sleep past probeAfter is what makes a connection stale.
    std::this_thread::sleep_for(80ms);
    auto got = pool.acquire(bg());
    ASSERT_TRUE(got);
    EXPECT_NE(*got, first);
    EXPECT_TRUE(eventuallyDead(first));
    EXPECT_EQ(server->opened, 1);
    pool.release(*got, false);
  }
}

TEST(FtpPool, CloseFailsWaitersAndQuitsConnectionsAsTheyComeBack) {
  auto server = std::make_shared<fakeServer>();
  ftpPool pool(server->hooks(), fakeConn(), fastOptions());
  std::vector<ftpConnPtr> busy;
  for (int i = 0; i < 6; ++i) busy.push_back(pool.acquire(bg()).value());
  pool.release(busy.back(), false);
  busy.pop_back();
  auto waiting = std::async(std::launch::async, [&] {
    // Takes the idle one, then waits for a seventh.
    auto a = pool.acquire(bg());
    return pool.acquire(bg());
  });
  ASSERT_TRUE(eventuallyWaiting(pool, 1));
  pool.close();
  auto got = waiting.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "The connection was closed.");
  EXPECT_EQ(pool.acquire(bg()).error().text(), "The connection was closed.");
  pool.release(busy[0], false);
  EXPECT_TRUE(eventuallyDead(busy[0]));
  EXPECT_GE(server->quits, 1);
  pool.close();
}

TEST(FtpPool, WithDropsTheConnectionUnlessTheServerMerelyRefused) {
  struct testCase {
    const char* name;
    std::optional<error> outcome;
    bool kept;
  };
  const testCase cases[] = {
      {"success", std::nullopt, true},
      {"550 refusal", ftpReplyError(550, "No such file."), true},
      {"421", ftpReplyError(421, "Bye."), false},
      {"our own error", error("the folder is nested too deeply"), false},
      {"end of stream", endOfStreamError(), false},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = std::make_shared<fakeServer>();
    ftpConnPtr first = fakeConn();
    ftpPool pool(server->hooks(), first, fastOptions());
    status st = pool.with(bg(), [&](ftpConn&) -> status {
      if (c.outcome) return fail(*c.outcome);
      return {};
    });
    EXPECT_EQ(st.has_value(), !c.outcome.has_value());
    EXPECT_EQ(pool.idleCount(), c.kept ? 1u : 0u);
  }
}

TEST(FtpPool, WithAbortsTheCommandWhenTheContextEnds) {
  auto server = std::make_shared<fakeServer>();
  ftpConnPtr first = fakeConn();
  ftpPool pool(server->hooks(), first, fastOptions());
  auto ctx = context::withCancel(bg());
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx->cancel();
  });
  status st = pool.with(ctx, [](ftpConn& c) -> status {
    // Stands for a command blocked on the network until its sockets close.
    while (!c.dialer->isDead()) std::this_thread::sleep_for(1ms);
    return fail(closedConnectionError());
  });
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), errorKind::kCancelled);
  EXPECT_EQ(pool.idleCount(), 0u);
}

TEST(FtpPool, IsBroken) {
  EXPECT_FALSE(isBroken(status{}));
  EXPECT_FALSE(isBroken(ftpReplyError(550, "x")));
  EXPECT_FALSE(isBroken(ftpReplyError(450, "x")));
  EXPECT_FALSE(isBroken(wrapError("listing: ", ftpReplyError(553, "x"))));
  EXPECT_TRUE(isBroken(ftpReplyError(421, "x")));
  EXPECT_TRUE(isBroken(cancelledError()));
  EXPECT_TRUE(isBroken(error("malformed reply")));
}

}  // namespace
}  // namespace tavik
