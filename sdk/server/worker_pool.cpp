#include "sdk/server/worker_pool.h"

#include <algorithm>
#include <thread>

namespace sdk::server {

// A worker waits on its own condition variable, so that handing it a task
// wakes exactly that thread.
struct WorkerPool::Worker {
  std::condition_variable wake;
  Task task;  // guarded by the pool's mutex; set while the worker is idle
};

WorkerPool::WorkerPool(std::chrono::milliseconds idleLimit) : idleLimit_(idleLimit) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  for (Worker* w : idle_) w->wake.notify_one();
  allGone_.wait(lock, [this] { return alive_ == 0; });
}

void WorkerPool::Run(Task task) {
  std::unique_lock lock(mu_);
  if (!idle_.empty()) {
    Worker* w = idle_.back();
    idle_.pop_back();
    w->task = std::move(task);
    lock.unlock();
    w->wake.notify_one();
    return;
  }
  ++alive_;
  lock.unlock();
  auto* w = new Worker;
  try {
    std::thread([this, w, t = std::move(task)]() mutable { Loop(w, std::move(t)); }).detach();
  } catch (...) {
    delete w;
    std::lock_guard relock(mu_);
    --alive_;
    allGone_.notify_all();
    throw;
  }
}

size_t WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return alive_;
}

void WorkerPool::Loop(Worker* self, Task task) {
  std::unique_lock lock(mu_);
  for (;;) {
    lock.unlock();
    task();
    task = nullptr;  // captured state goes with the call, not with the idle worker
    lock.lock();
    if (stopping_) break;
    idle_.push_back(self);
    bool woken = self->wake.wait_for(lock, idleLimit_, [&] { return self->task || stopping_; });
    if (self->task) {
      task = std::move(self->task);
      continue;
    }
    // Idle too long, or the pool is going: leave the idle list unless a task
    // was handed over in the meantime (checked above, under the same lock).
    (void)woken;
    idle_.erase(std::find(idle_.begin(), idle_.end(), self));
    break;
  }
  --alive_;
  delete self;
  // Notified under the lock: the pool may be destroyed as soon as it sees
  // alive_ reach zero.
  allGone_.notify_all();
}

}  // namespace sdk::server
