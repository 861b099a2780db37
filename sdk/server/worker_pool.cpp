#include "sdk/server/worker_pool.h"

#include <algorithm>
#include <system_error>
#include <thread>

namespace sdk::server {
namespace {

void StartStdThread(std::function<void()> body) { std::thread(std::move(body)).detach(); }

}  // namespace

// A worker waits on its own condition variable, so that handing it a task
// wakes exactly that thread.
struct WorkerPool::Worker {
  std::condition_variable wake;
  Task task;  // guarded by the pool's mutex; set while the worker is idle
};

WorkerPool::WorkerPool(Options options)
    : maxWorkers_(std::max<size_t>(options.maxWorkers, 1)),
      idleLimit_(options.idleLimit),
      startThread_(options.startThread ? std::move(options.startThread) : &StartStdThread) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  for (Worker* w : idle_) w->wake.notify_one();
  allGone_.wait(lock, [this] { return alive_ == 0; });
}

bool WorkerPool::Run(Task task) {
  std::unique_lock lock(mu_);
  if (!idle_.empty()) {
    Worker* w = idle_.back();
    idle_.pop_back();
    w->task = std::move(task);
    // Notified under the lock: once the lock is released, the worker may run
    // the task, go idle, time out and delete itself, condition variable and
    // all, before a notification made afterwards would reach it.
    w->wake.notify_one();
    return true;
  }
  if (alive_ >= maxWorkers_) {
    queue_.push_back(std::move(task));
    return true;
  }
  ++alive_;
  lock.unlock();
  Worker* w = nullptr;
  try {
    w = new Worker;
    startThread_([this, w, t = std::move(task)]() mutable { Loop(w, std::move(t)); });
    return true;
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  delete w;
  lock.lock();
  --alive_;
  allGone_.notify_all();
  return false;
}

size_t WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return alive_;
}

size_t WorkerPool::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void WorkerPool::Loop(Worker* self, Task task) {
  std::unique_lock lock(mu_);
  for (;;) {
    lock.unlock();
    task();
    task = nullptr;  // captured state goes with the call, not with the idle worker
    lock.lock();
    // Calls that waited for a worker come first, even while the pool stops:
    // each of them still has a host call to answer.
    if (!queue_.empty()) {
      task = std::move(queue_.front());
      queue_.pop_front();
      continue;
    }
    if (stopping_) break;
    idle_.push_back(self);
    self->wake.wait_for(lock, idleLimit_, [&] { return self->task || stopping_; });
    if (self->task) {
      task = std::move(self->task);
      continue;
    }
    // Idle too long, or the pool is going: leave the idle list. A task handed
    // over in the meantime was seen above, under the same lock.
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
