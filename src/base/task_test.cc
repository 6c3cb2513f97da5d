#include "base/task.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tavik {
namespace {

using namespace std::chrono_literals;

// Each test's tasks are counted by a group of its own and wait behind a gate; the
// fixture opens the gate and waits for them, so that no task outlives its test, also
// when an assertion ends the test early.
class TaskTest : public ::testing::Test {
 protected:
  ~TaskTest() override {
    gate_->fire();
    group_.wait();
  }

  // A task that returns `value` once the gate opens.
  template <class T>
  task<T> gated(T value) {
    return startTask(
               [gate = gate_, value = std::move(value)]() mutable {
                 gate->wait(*context::background());
                 return std::move(value);
               },
               group_)
        .value();
  }

  std::shared_ptr<event> gate_ = std::make_shared<event>();
  waitGroup group_;
};

TEST_F(TaskTest, CompletesWithItsResult) {
  task<std::string> t = startTask([] { return std::string("listed"); }, group_).value();
  ASSERT_TRUE(t.wait(*context::background()));
  EXPECT_TRUE(t.ready());
  EXPECT_EQ(t.value(), "listed");

  bool ran = false;
  task<void> v = startTask([&ran] { ran = true; }, group_).value();
  v.wait();
  EXPECT_TRUE(ran);  // the wait orders the task's writes before the caller's reads
  EXPECT_TRUE(group_.waitFor(1min));
}

TEST_F(TaskTest, WaitEndsWhenTheContextEnds) {
  task<int> t = gated(7);
  contextPtr ended = context::withCancel(context::background());
  ended->cancel();
  EXPECT_FALSE(t.wait(*ended));

  // Ended by another thread while the wait is under way.
  contextPtr running = context::withCancel(context::background());
  task<void> canceller = startTask([running] { running->cancel(); }, group_).value();
  EXPECT_FALSE(t.wait(*running));
  EXPECT_FALSE(t.wait(*running, steadyClock::now() + 1h));
  EXPECT_FALSE(t.ready());

  // A wait that gave up leaves the result to a later one.
  gate_->fire();
  t.wait();
  EXPECT_EQ(t.value(), 7);
}

TEST_F(TaskTest, WaitEndsWhenTheTimePasses) {
  task<int> t = gated(7);
  EXPECT_FALSE(t.waitFor(10ms));
  EXPECT_FALSE(t.wait(*context::background(), steadyClock::now() + 10ms));
  EXPECT_FALSE(t.ready());
  gate_->fire();
  EXPECT_TRUE(t.waitFor(1min));
  EXPECT_EQ(t.value(), 7);
}

TEST_F(TaskTest, ResultArrivingAfterTheWaiterLeftIsFreedByTheTask) {
  auto result = std::make_shared<int>(7);
  std::weak_ptr<int> watch = result;
  {
    task<std::shared_ptr<int>> t = gated(std::move(result));
    EXPECT_FALSE(t.waitFor(1ms));
  }
  EXPECT_FALSE(watch.expired());  // still held by the running task
  gate_->fire();
  group_.wait();
  // The count ends after the task let go of its function and of the result.
  EXPECT_TRUE(watch.expired());
}

TEST_F(TaskTest, EveryOneOfManyTasksStartedInTurnRuns) {
  // Each thread is let go of right after it is made, often before it starts: it must
  // run all the same (one system's threads lost about one in ten thousand so).
  for (int round = 0; round < 3000; ++round) {
    task<int> a = startTask([] { return 1; }, group_).value();
    task<int> b = startTask([] { return 2; }, group_).value();
    ASSERT_TRUE(a.waitFor(1min) && b.waitFor(1min)) << "a task never ran, round " << round;
  }
}

TEST_F(TaskTest, CountEndsAfterTheFunctionIsDestroyed) {
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  ASSERT_TRUE(startTask(
      [gate = gate_, held = std::move(held)] { gate->wait(*context::background()); }, group_));
  EXPECT_FALSE(group_.waitFor(1ms));
  gate_->fire();
  group_.wait();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace tavik
