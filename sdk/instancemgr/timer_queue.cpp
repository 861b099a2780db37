#include "sdk/instancemgr/timer_queue.h"

#include <exception>
#include <string>
#include <utility>

#include "sdk/log/logger.h"

namespace sdk::instancemgr {

TimerQueue::TimerQueue(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

TimerQueue::~TimerQueue() {
  std::thread thread;
  std::multimap<TimePoint, Task> dropped;
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    thread = std::move(thread_);
    // Dropped outside the lock: a task's captures may run arbitrary
    // destructors.
    dropped.swap(tasks_);
  }
  changed_.notify_all();
  // A task must not destroy its own queue: this would join itself.
  if (thread.joinable()) thread.join();
}

void TimerQueue::Schedule(TimePoint due, Task task) {
  bool earliest;
  {
    std::lock_guard lk(mu_);
    if (stop_) return;
    auto it = tasks_.emplace(due, std::move(task));
    earliest = it == tasks_.begin();
    if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
  }
  if (earliest) changed_.notify_all();
}

void TimerQueue::RunDue() {
  std::unique_lock lk(mu_);
  while (true) {
    changed_.wait(lk, [this] { return !busy_; });
    if (tasks_.empty() || tasks_.begin()->first > clock_->Now()) return;
    RunFirst(lk);
  }
}

size_t TimerQueue::Pending() const {
  std::lock_guard lk(mu_);
  return tasks_.size();
}

void TimerQueue::Loop() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    if (busy_ || tasks_.empty()) {
      changed_.wait(lk);
      continue;
    }
    const auto now = clock_->Now();
    const auto first = tasks_.begin()->first;
    if (first > now) {
      changed_.wait_for(lk, first - now);
      continue;
    }
    RunFirst(lk);
  }
}

void TimerQueue::RunFirst(std::unique_lock<std::mutex>& lk) {
  Task task = std::move(tasks_.begin()->second);
  tasks_.erase(tasks_.begin());
  busy_ = true;
  lk.unlock();
  try {
    task();
  } catch (const std::exception& e) {
    log::Default().Error("Delayed task failed", {"error", std::string(e.what())});
  } catch (...) {
    log::Default().Error("Delayed task failed", {"error", "unknown exception"});
  }
  task = nullptr;  // release captures before taking the lock again
  lk.lock();
  busy_ = false;
  changed_.notify_all();
}

}  // namespace sdk::instancemgr
