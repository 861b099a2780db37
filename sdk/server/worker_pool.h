// Threads that run host calls off gRPC's own callback threads.
//
// gRPC's callback API runs its reactions on a couple of shared threads; a
// handler that waits (an upstream request may take seconds) must not hold
// one. Each call is therefore handed to a worker: an idle one when there is
// one (the most recently idle first, its stack and caches still warm),
// otherwise a new thread, up to `maxWorkers`. Past that bound a call waits
// in a queue, first come first served, until a worker finishes its call:
// every thread costs its stack's address space and a kernel task, and a
// flood of calls against a silent upstream would otherwise start one thread
// per waiting call. Workers idle longer than the idle limit end, so a burst
// leaves no threads behind.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace sdk::server {

class WorkerPool {
 public:
  using Task = std::function<void()>;
  // Starts `body` on a new detached thread; throws std::system_error when
  // no thread can be started (out of memory or address space, the task
  // limit reached), as std::thread does.
  using ThreadStarter = std::function<void(std::function<void()> body)>;

  // 64 workers: see the README's limits for the figures behind it.
  static constexpr size_t kDefaultMaxWorkers = 64;

  struct Options {
    size_t maxWorkers = kDefaultMaxWorkers;  // at least 1
    std::chrono::milliseconds idleLimit = std::chrono::seconds(10);
    ThreadStarter startThread;  // tests only; empty: std::thread
  };

  WorkerPool() : WorkerPool(Options{}) {}
  explicit WorkerPool(Options options);
  // Waits for every running and queued task and ends every worker.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Hands the task to an idle worker, to a new one, or (at the bound) to the
  // queue. False when a new worker was needed and its thread could not be
  // started: the task has been dropped without running, and the caller must
  // answer for what it would have done.
  [[nodiscard]] bool Run(Task task);

  // Workers alive now (running or idle).
  size_t threads() const;
  // Tasks waiting for a worker now.
  size_t queued() const;

 private:
  struct Worker;
  void Loop(Worker* self, Task first);

  const size_t maxWorkers_;
  const std::chrono::milliseconds idleLimit_;
  const ThreadStarter startThread_;
  mutable std::mutex mu_;
  std::condition_variable allGone_;
  std::vector<Worker*> idle_;  // guarded by mu_; most recently idle last
  std::deque<Task> queue_;     // guarded by mu_; only while every worker is busy
  size_t alive_ = 0;           // guarded by mu_
  bool stopping_ = false;      // guarded by mu_
};

}  // namespace sdk::server
