#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/queue.h"

namespace tavik {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelEndsDescendantsWithCancelled) {
  ContextPtr root = Context::withCancel(Context::background());
  ContextPtr child = Context::withCancel(root);
  ContextPtr grandchild = Context::withTimeout(child, 1h);
  EXPECT_FALSE(grandchild->done());
  EXPECT_FALSE(grandchild->err().has_value());
  root->cancel();
  ASSERT_TRUE(grandchild->done());
  EXPECT_EQ(grandchild->err()->kind(), ErrorKind::kCancelled);
  EXPECT_FALSE(Context::background()->done());
}

TEST(Context, ChildOfEndedParentStartsEnded) {
  ContextPtr root = Context::withCancel(Context::background());
  root->cancel();
  EXPECT_TRUE(Context::withCancel(root)->done());
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  ContextPtr ctx = Context::withTimeout(Context::background(), 20ms);
  EXPECT_TRUE(ctx->waitFor(5s));
  EXPECT_EQ(ctx->err()->kind(), ErrorKind::kDeadlineExceeded);
  // A later cancel keeps the first error.
  ctx->cancel();
  EXPECT_EQ(ctx->err()->kind(), ErrorKind::kDeadlineExceeded);
}

TEST(Context, AfterFuncRunsOnceWhenEnded) {
  ContextPtr ctx = Context::withCancel(Context::background());
  Event ran;
  Context::AfterFunc f = ctx->afterFunc([&] { ran.fire(); });
  ctx->cancel();
  ctx->cancel();
  EXPECT_TRUE(ran.waitFor(5s));
  EXPECT_FALSE(f.stop());
}

TEST(Context, AfterFuncWithdrawnNeverRuns) {
  ContextPtr ctx = Context::withCancel(Context::background());
  std::atomic<bool> ran{false};
  Context::AfterFunc f = ctx->afterFunc([&] { ran = true; });
  EXPECT_TRUE(f.stop());
  EXPECT_FALSE(f.stop());
  ctx->cancel();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(ran);
}

// stop() racing with cancel(): exactly one of "withdrawn" and "ran" happens.
TEST(Context, AfterFuncStopRacingCancelIsExclusive) {
  for (int i = 0; i < 200; ++i) {
    ContextPtr ctx = Context::withCancel(Context::background());
    auto ran = std::make_shared<Event>();
    Context::AfterFunc f = ctx->afterFunc([ran] { ran->fire(); });
    std::thread canceller([&] { ctx->cancel(); });
    const bool withdrawn = f.stop();
    canceller.join();
    if (withdrawn) {
      EXPECT_FALSE(ran->waitFor(5ms));
    } else {
      EXPECT_TRUE(ran->waitFor(5s));
    }
  }
}

TEST(Queue, TakeWaitsForElementOrContext) {
  Queue<int> q(2);
  ContextPtr ctx = Context::withCancel(Context::background());
  std::thread producer([&] {
    std::this_thread::sleep_for(10ms);
    q.tryPut(7);
  });
  EXPECT_EQ(q.take(*ctx), 7);
  producer.join();
  std::thread canceller([&] {
    std::this_thread::sleep_for(10ms);
    ctx->cancel();
  });
  EXPECT_EQ(q.take(*ctx), std::nullopt);
  canceller.join();
}

TEST(Queue, PutWaitsForRoomOrContext) {
  Queue<int> q(1);
  EXPECT_TRUE(q.tryPut(1));
  EXPECT_FALSE(q.tryPut(2));
  ContextPtr ctx = Context::withTimeout(Context::background(), 20ms);
  EXPECT_FALSE(q.put(3, *ctx));
  ContextPtr live = Context::withCancel(Context::background());
  std::thread consumer([&] {
    std::this_thread::sleep_for(10ms);
    q.tryTake();
  });
  EXPECT_TRUE(q.put(4, *live));
  consumer.join();
  EXPECT_EQ(q.tryTake(), 4);
}

TEST(WaitGroup, WaitForTimesOutWhileTasksRun) {
  WaitGroup wg;
  wg.add(2);
  EXPECT_FALSE(wg.waitFor(10ms));
  wg.done();
  wg.done();
  EXPECT_TRUE(wg.waitFor(1s));
}

}  // namespace
}  // namespace tavik
