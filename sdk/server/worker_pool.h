// Threads that run host calls off gRPC's own callback threads.
//
// gRPC's callback API runs its reactions on a couple of shared threads; a
// handler that waits (an upstream request may take seconds) must not hold
// one. Each call is therefore handed to a worker: an idle one when there is
// one (the most recently idle first, its stack and caches still warm),
// otherwise a new thread. There is no upper bound, as with one thread per
// call; workers idle longer than the idle limit end, so a burst leaves no
// threads behind.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace sdk::server {

class WorkerPool {
 public:
  using Task = std::function<void()>;

  explicit WorkerPool(std::chrono::milliseconds idleLimit = std::chrono::seconds(10));
  // Waits for every running task and ends every worker.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs the task on a worker. Never blocks on other tasks.
  void Run(Task task);

  // Workers alive now (running or idle).
  size_t threads() const;

 private:
  struct Worker;
  void Loop(Worker* self, Task first);

  const std::chrono::milliseconds idleLimit_;
  mutable std::mutex mu_;
  std::condition_variable allGone_;
  std::vector<Worker*> idle_;  // guarded by mu_; most recently idle last
  size_t alive_ = 0;           // guarded by mu_
  bool stopping_ = false;      // guarded by mu_
};

}  // namespace sdk::server
