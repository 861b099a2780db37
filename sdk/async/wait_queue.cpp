#include "sdk/async/wait_queue.h"

#include <atomic>
#include <condition_variable>

#include "sdk/async/event_loop.h"
#include "sdk/async/fiber.h"

namespace sdk::async {

namespace {
constexpr int kWaiting = 0, kParked = 1, kNotified = 2;
}  // namespace

struct WaitQueue::Node {
  Fiber* fiber = nullptr;                 // a suspended fiber, or
  std::condition_variable* cv = nullptr;  // a blocked thread
  bool woken = false;                     // for a thread, under the caller's mutex
  // For a fiber: kWaiting until it has switched away (kParked) or has been
  // notified (kNotified); whichever side comes second resumes it. The
  // caller's mutex is released by the fiber itself, so that the thread that
  // took it also releases it.
  std::atomic<int> state{kWaiting};
};

namespace {

void ResumeLater(Fiber* f) { EventLoop::Default()->Post([f] { Resume(f); }); }

// After the fiber's switch.
void Park(Fiber* f, void* arg) {
  auto* node = static_cast<WaitQueue::Node*>(arg);
  if (node->state.exchange(kParked, std::memory_order_acq_rel) == kNotified) ResumeLater(f);
}

}  // namespace

void WaitQueue::Wait(std::unique_lock<std::mutex>& lock) {
  Node node;
  EventLoop* loop = Current() ? EventLoop::Default() : nullptr;
  if (loop) {
    node.fiber = Current();
    waiters_.push_back(&node);
    lock.unlock();
    Suspend(&Park, &node);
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
      if (n->state.exchange(kNotified, std::memory_order_acq_rel) == kParked) ResumeLater(f);
    } else {
      n->woken = true;
      n->cv->notify_one();
    }
  }
  waiters_.clear();
}

}  // namespace sdk::async
