#include "sdk/server/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <set>
#include <thread>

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
    pool.Run([&] {
      all.arrive_and_wait();
      done.count_down();
    });
  }
  done.wait();
  EXPECT_EQ(pool.threads(), size_t(kTasks));

  // Sequential tasks after the burst run on the threads already there.
  std::set<std::thread::id> ids;
  for (int i = 0; i < 50; ++i) {
    std::latch one(1);
    std::thread::id id;
    pool.Run([&] {
      id = std::this_thread::get_id();
      one.count_down();
    });
    one.wait();
    ids.insert(id);
  }
  EXPECT_LE(pool.threads(), size_t(kTasks));
  EXPECT_LE(ids.size(), size_t(kTasks));
}

TEST(WorkerPoolTest, IdleWorkersEndAfterTheIdleLimit) {
  WorkerPool pool(50ms);
  std::latch both(2);
  for (int i = 0; i < 2; ++i) pool.Run([&] { both.arrive_and_wait(); });
  for (int i = 0; i < 200 && pool.threads() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.threads(), 0u);
  // Still usable afterwards.
  std::latch ran(1);
  pool.Run([&] { ran.count_down(); });
  ran.wait();
}

TEST(WorkerPoolTest, DestructionWaitsForRunningTasks) {
  std::atomic<bool> finished{false};
  {
    WorkerPool pool;
    std::latch started(1);
    pool.Run([&] {
      started.count_down();
      std::this_thread::sleep_for(100ms);
      finished = true;
    });
    started.wait();
  }
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace sdk::server
