#include "sdk/server/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

namespace sdk::server {
namespace {

using namespace std::chrono_literals;

// Calls that wait for each other all run at once: the pool never makes a
// task wait for another one.
TEST(WorkerPoolTest, WaitingTasksEachGetAThreadAndIdleOnesAreReused) {
  WorkerPool pool;
  constexpr int kTasks = 16;
  std::latch all(kTasks);
  std::latch done(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(pool.Run([&] {
      all.arrive_and_wait();
      done.count_down();
    }));
  }
  done.wait();
  EXPECT_EQ(pool.threads(), size_t(kTasks));

  // Sequential tasks after the burst run on the threads already there.
  std::set<std::thread::id> ids;
  for (int i = 0; i < 50; ++i) {
    std::latch one(1);
    std::thread::id id;
    ASSERT_TRUE(pool.Run([&] {
      id = std::this_thread::get_id();
      one.count_down();
    }));
    one.wait();
    ids.insert(id);
  }
  EXPECT_LE(pool.threads(), size_t(kTasks));
  EXPECT_LE(ids.size(), size_t(kTasks));
}

TEST(WorkerPoolTest, IdleWorkersEndAfterTheIdleLimit) {
  WorkerPool::Options options;
  options.idleLimit = 50ms;
  WorkerPool pool(options);
  std::latch both(2);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(pool.Run([&] { both.arrive_and_wait(); }));
  for (int i = 0; i < 200 && pool.threads() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.threads(), 0u);
  // Still usable afterwards.
  std::latch ran(1);
  ASSERT_TRUE(pool.Run([&] { ran.count_down(); }));
  ran.wait();
}

TEST(WorkerPoolTest, DestructionWaitsForRunningTasks) {
  std::atomic<bool> finished{false};
  {
    WorkerPool pool;
    std::latch started(1);
    ASSERT_TRUE(pool.Run([&] {
      started.count_down();
      std::this_thread::sleep_for(100ms);
      finished = true;
    }));
    started.wait();
  }
  EXPECT_TRUE(finished);
}

// At the bound, tasks queue and run in arrival order as the worker comes
// free; no thread beyond the bound is started.
TEST(WorkerPoolTest, TasksPastTheBoundWaitInOrder) {
  WorkerPool::Options options;
  options.maxWorkers = 1;
  WorkerPool pool(options);
  std::latch release(1);
  std::latch held(1);
  ASSERT_TRUE(pool.Run([&] {
    held.count_down();
    release.wait();
  }));
  held.wait();
  std::vector<int> order;  // only touched by the one worker
  std::latch queuedDone(4);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(pool.Run([&, i] {
      order.push_back(i);
      queuedDone.count_down();
    }));
  }
  EXPECT_EQ(pool.queued(), 4u);
  EXPECT_EQ(pool.threads(), 1u);
  release.count_down();
  queuedDone.wait();
  EXPECT_EQ(pool.threads(), 1u);
  EXPECT_EQ(pool.queued(), 0u);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

// A thread that cannot be started is reported to the caller, not thrown
// through it, and leaves the pool as it was.
TEST(WorkerPoolTest, FailedThreadStartIsReported) {
  std::atomic<bool> fail{true};
  WorkerPool::Options options;
  options.startThread = [&](std::function<void()> body) {
    if (fail) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    std::thread(std::move(body)).detach();
  };
  WorkerPool pool(options);
  std::atomic<bool> ran{false};
  EXPECT_FALSE(pool.Run([&] { ran = true; }));
  EXPECT_EQ(pool.threads(), 0u);
  EXPECT_FALSE(ran);
  fail = false;
  std::latch done(1);
  EXPECT_TRUE(pool.Run([&] { done.count_down(); }));
  done.wait();
}

}  // namespace
}  // namespace sdk::server
