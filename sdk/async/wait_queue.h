// Waiting until another caller says so, from a fiber or a plain thread
// alike: a fiber is suspended (and goes on on the event thread), a thread
// blocks. The condition itself is the caller's, guarded by the caller's mutex.
#pragma once

#include <mutex>
#include <vector>

namespace sdk::async {

class WaitQueue {
 public:
  // Called with `lock` held; gives it up while waiting and holds it again on
  // return, which comes after a NotifyAll made after this call started.
  // Check the condition again on return.
  void Wait(std::unique_lock<std::mutex>& lock);
  // Wakes every waiter. Called with the waiters' mutex held.
  void NotifyAll();

  struct Node;

 private:
  std::vector<Node*> waiters_;  // guarded by the caller's mutex
};

}  // namespace sdk::async
