// Delayed tasks run on one background thread, started on first use.
//
// Times are read from the injected Clock. The thread sleeps in real time for
// the gap the clock reports, so with a fake clock that jumps ahead the thread
// does not notice; RunDue() runs what has become due on the calling thread.
//
// Tasks run one at a time, in order of due time, whichever thread runs them.
// Destruction stops and joins the thread; tasks not yet due are dropped
// without running (a task that is running is waited for).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "sdk/instancemgr/clock.h"

namespace sdk::instancemgr {

class TimerQueue {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Task = std::function<void()>;

  explicit TimerQueue(std::shared_ptr<Clock> clock);
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Runs task at or after `due`. Tasks due at the same time run in the order
  // they were scheduled. A task may schedule further tasks.
  void Schedule(TimePoint due, Task task);

  // Runs every task that is due now, on the calling thread unless the
  // background thread has already taken it; returns once none of them is
  // still running.
  void RunDue();

  size_t Pending() const;

 private:
  void Loop();
  // Takes the first task and runs it outside the lock. Requires !busy_ and
  // a due first task; a task that throws is logged, not fatal.
  void RunFirst(std::unique_lock<std::mutex>& lk);

  const std::shared_ptr<Clock> clock_;

  mutable std::mutex mu_;
  // Signalled on a new earliest task, the end of a task run, and stop.
  std::condition_variable changed_;
  std::multimap<TimePoint, Task> tasks_;  // guarded by mu_
  bool busy_ = false;                     // guarded by mu_; a task is running
  bool stop_ = false;                     // guarded by mu_
  std::thread thread_;                    // guarded by mu_; started by the first Schedule
};

}  // namespace sdk::instancemgr
