#include "sdk/async/wait_queue.h"

#include <condition_variable>

#include "sdk/async/event_loop.h"
#include "sdk/async/fiber.h"

namespace sdk::async {

struct WaitQueue::Node {
  Fiber* fiber = nullptr;                    // a suspended fiber, or
  std::condition_variable* cv = nullptr;     // a blocked thread
  std::unique_lock<std::mutex>* lock = nullptr;
  bool woken = false;
};

namespace {

// After the fiber's switch: only now may a notifier see it.
void Unlock(Fiber*, void* arg) { static_cast<WaitQueue::Node*>(arg)->lock->unlock(); }

}  // namespace

void WaitQueue::Wait(std::unique_lock<std::mutex>& lock) {
  Node node;
  node.lock = &lock;
  EventLoop* loop = Current() ? EventLoop::Default() : nullptr;
  if (loop) {
    node.fiber = Current();
    waiters_.push_back(&node);
    Suspend(&Unlock, &node);
    lock.lock();  // on the event thread now
    return;
  }
  std::condition_variable cv;
  node.cv = &cv;
  waiters_.push_back(&node);
  cv.wait(lock, [&] { return node.woken; });
}

void WaitQueue::NotifyAll() {
  for (Node* n : waiters_) {
    if (n->fiber) {
      Fiber* f = n->fiber;
      EventLoop::Default()->Post([f] { Resume(f); });
    } else {
      n->woken = true;
      n->cv->notify_one();
    }
  }
  waiters_.clear();
}

}  // namespace sdk::async
