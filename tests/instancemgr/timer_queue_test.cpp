#include "sdk/instancemgr/timer_queue.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <vector>

#include "test_support.h"

namespace sdk::instancemgr {
namespace {

using std::chrono::seconds;
using testing::FakeClock;

TEST(TimerQueue, RunsDueTasksInTimeThenSchedulingOrder) {
  auto clock = std::make_shared<FakeClock>();
  TimerQueue q(clock);
  std::vector<int> ran;
  const auto t0 = clock->Now();
  q.Schedule(t0 + seconds(5), [&] { ran.push_back(3); });
  q.Schedule(t0 + seconds(1), [&] { ran.push_back(1); });
  q.Schedule(t0 + seconds(1), [&] { ran.push_back(2); });
  q.Schedule(t0 + seconds(9), [&] { ran.push_back(4); });

  q.RunDue();
  EXPECT_TRUE(ran.empty());
  clock->Advance(seconds(5));
  q.RunDue();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(q.Pending(), 1u);
}

TEST(TimerQueue, BackgroundThreadRunsTasksAndSurvivesAThrowingOne) {
  testing::LogCapture logs;
  TimerQueue q(SteadyClock());
  std::promise<void> done;
  const auto now = std::chrono::steady_clock::now();
  q.Schedule(now, [] { throw std::runtime_error("boom"); });
  q.Schedule(now, [&] { done.set_value(); });
  // Bounded only as a safety net for a broken queue.
  ASSERT_EQ(done.get_future().wait_for(seconds(30)), std::future_status::ready);
  const auto failed = logs.WithMessage("Delayed task failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].at("error").as_string(), "boom");
}

TEST(TimerQueue, DestructionDropsTasksNotYetDue) {
  auto clock = std::make_shared<FakeClock>();
  auto witness = std::make_shared<int>(0);
  bool ran = false;
  {
    TimerQueue q(clock);
    q.Schedule(clock->Now() + seconds(5), [&ran, witness] { ran = true; });
  }
  EXPECT_FALSE(ran);
  EXPECT_EQ(witness.use_count(), 1);  // the task and its captures are gone
}

TEST(TimerQueue, TaskMayScheduleAnother) {
  auto clock = std::make_shared<FakeClock>();
  TimerQueue q(clock);
  int ran = 0;
  q.Schedule(clock->Now(), [&] {
    ++ran;
    q.Schedule(clock->Now() + seconds(1), [&] { ++ran; });
  });
  q.RunDue();
  EXPECT_EQ(ran, 1);
  clock->Advance(seconds(1));
  q.RunDue();
  EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace sdk::instancemgr
