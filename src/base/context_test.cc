#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/queue.h"

namespace tavik {
namespace {

using namespace std::chrono_literals;

TEST(context, CancelEndsDescendantsWithCancelled) {
  contextPtr root = context::withCancel(context::background());
  contextPtr child = context::withCancel(root);
  contextPtr grandchild = context::withTimeout(child, 1h);
  EXPECT_FALSE(grandchild->done());
  EXPECT_FALSE(grandchild->err().has_value());
  root->cancel();
  ASSERT_TRUE(grandchild->done());
  EXPECT_EQ(grandchild->err()->kind(), errorKind::kCancelled);
  EXPECT_FALSE(context::background()->done());
}

TEST(context, ChildOfEndedParentStartsEnded) {
  contextPtr root = context::withCancel(context::background());
  root->cancel();
  EXPECT_TRUE(context::withCancel(root)->done());
}

TEST(context, DeadlineEndsWithDeadlineExceeded) {
  contextPtr ctx = context::withTimeout(context::background(), 20ms);
  EXPECT_TRUE(ctx->waitFor(5s));
  EXPECT_EQ(ctx->err()->kind(), errorKind::kDeadlineExceeded);
  // A later cancel keeps the first error.
  ctx->cancel();
  EXPECT_EQ(ctx->err()->kind(), errorKind::kDeadlineExceeded);
}

TEST(context, AfterFuncRunsOnceWhenEnded) {
  contextPtr ctx = context::withCancel(context::background());
  event ran;
  context::afterFuncHandle f = ctx->afterFunc([&] { ran.fire(); });
  ctx->cancel();
  ctx->cancel();
  EXPECT_TRUE(ran.waitFor(5s));
  EXPECT_FALSE(f.stop());
}

// cancel() decides on its own thread which after-functions start: once it has returned
// and the handle is gone, a function that was handed on would still be held (and so
// would `alive`) or would have run. Neither is what a withdrawn one may do.
TEST(context, AfterFuncWithdrawnNeverRuns) {
  contextPtr ctx = context::withCancel(context::background());
  auto ran = std::make_shared<event>();
  {
    context::afterFuncHandle f = ctx->afterFunc([ran] { ran->fire(); });
    EXPECT_TRUE(f.stop());
    EXPECT_FALSE(f.stop());
    ctx->cancel();
  }
  EXPECT_EQ(ran.use_count(), 1);
  EXPECT_FALSE(ran->fired());
}

// stop() racing with cancel(): exactly one of "withdrawn" and "ran" happens.
TEST(context, AfterFuncStopRacingCancelIsExclusive) {
  for (int i = 0; i < 200; ++i) {
    contextPtr ctx = context::withCancel(context::background());
    auto ran = std::make_shared<event>();
    context::afterFuncHandle f = ctx->afterFunc([ran] { ran->fire(); });
    std::thread canceller([&] { ctx->cancel(); });
    const bool withdrawn = f.stop();
    canceller.join();
    if (withdrawn) {
      f = {};  // as in AfterFuncWithdrawnNeverRuns: nothing holds the function now
      EXPECT_EQ(ran.use_count(), 1);
      EXPECT_FALSE(ran->fired());
    } else {
      EXPECT_TRUE(ran->waitFor(5s));
    }
  }
}

TEST(queue, TakeWaitsForElementOrContext) {
  queue<int> q(2);
  contextPtr ctx = context::withCancel(context::background());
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

TEST(queue, PutWaitsForRoomOrContext) {
  queue<int> q(1);
  EXPECT_TRUE(q.tryPut(1));
  EXPECT_FALSE(q.tryPut(2));
  contextPtr ctx = context::withTimeout(context::background(), 20ms);
  EXPECT_FALSE(q.put(3, *ctx));
  contextPtr live = context::withCancel(context::background());
  std::thread consumer([&] {
    std::this_thread::sleep_for(10ms);
    q.tryTake();
  });
  EXPECT_TRUE(q.put(4, *live));
  consumer.join();
  EXPECT_EQ(q.tryTake(), 4);
}

TEST(waitGroup, WaitForTimesOutWhileTasksRun) {
  waitGroup wg;
  wg.add(2);
  EXPECT_FALSE(wg.waitFor(10ms));
  wg.done();
  wg.done();
  EXPECT_TRUE(wg.waitFor(1s));
}

}  // namespace
}  // namespace tavik
