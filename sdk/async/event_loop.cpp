#include "sdk/async/event_loop.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "sdk/async/fiber.h"

namespace sdk::async {
namespace {

using Clock = EventLoop::Clock;

struct Waiter;

// One socket of a wait; the address is what epoll hands back.
struct Registration {
  Waiter* waiter;
  int fd;
};

// A suspended fiber's wait. Lives on the fiber's stack, which stays put
// while the fiber is suspended.
struct Waiter {
  Fiber* fiber = nullptr;
  std::span<const SocketEvents> sockets;
  std::vector<Registration> regs;  // those added to epoll
  Clock::time_point until;
  std::multimap<Clock::time_point, Waiter*>::iterator timer;
  bool hasTimer = false;
  bool armed = false;
  std::vector<SocketEvents>* ready = nullptr;
  EventLoop::Impl* loop = nullptr;
};

thread_local bool tOnLoop = false;

[[gnu::noinline]] bool OnLoop() { return tOnLoop; }

int TimeoutMs(Clock::time_point now, Clock::time_point at) {
  if (at == Clock::time_point::max()) return -1;
  if (at <= now) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(at - now).count();
  return static_cast<int>(std::min<int64_t>(ms, 60'000));
}

}  // namespace

struct EventLoop::Impl {
  int epfd = -1;
  int wakefd = -1;

  std::mutex mu;
  std::multimap<Clock::time_point, Waiter*> timers;    // guarded by mu
  std::vector<Waiter*> runnable;                       // guarded by mu
  std::vector<std::function<void()>> posts;            // guarded by mu
  // When the event thread will look at the timers next; a wait armed
  // elsewhere with an earlier time wakes it.
  Clock::time_point wakeAt = Clock::time_point::max();  // guarded by mu
  bool wakePending = false;                              // guarded by mu

  void WakeLocked() {
    if (wakePending || OnLoop()) return;
    wakePending = true;
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakefd, &one, sizeof one);
  }

  // Ends a wait: its sockets leave epoll, its timer goes, and the fiber is
  // resumed after the current round. Called with mu held.
  void FireLocked(Waiter* w) {
    if (!w->armed) return;
    w->armed = false;
    // The registrations themselves stay until the wait returns: an event
    // of this round for another socket of the wait still points at one.
    for (const auto& r : w->regs) ::epoll_ctl(epfd, EPOLL_CTL_DEL, r.fd, nullptr);
    if (w->hasTimer) {
      timers.erase(w->timer);
      w->hasTimer = false;
    }
    runnable.push_back(w);
    WakeLocked();
  }

  // Right after the fiber's switch, on the thread that ran it.
  static void Arm(Fiber*, void* arg) {
    auto* w = static_cast<Waiter*>(arg);
    Impl& self = *w->loop;
    std::lock_guard lock(self.mu);
    w->armed = true;
    w->regs.reserve(w->sockets.size());
    for (const auto& s : w->sockets) {
      w->regs.push_back({w, s.fd});
    }
    for (size_t i = 0; i < w->regs.size(); ++i) {
      epoll_event ev{};
      ev.events = w->sockets[i].events | EPOLLONESHOT;
      ev.data.ptr = &w->regs[i];
      if (::epoll_ctl(self.epfd, EPOLL_CTL_ADD, w->regs[i].fd, &ev) != 0) {
        // Not a socket epoll can watch (closed meanwhile): report it as
        // failed, so that libcurl finds out for itself.
        w->regs.resize(i);
        w->ready->push_back({w->sockets[i].fd, EPOLLERR});
        self.FireLocked(w);
        return;
      }
    }
    if (w->until != Clock::time_point::max()) {
      w->timer = self.timers.emplace(w->until, w);
      w->hasTimer = true;
      if (w->until < self.wakeAt) {
        self.wakeAt = w->until;
        self.WakeLocked();
      }
    }
  }

  void Run() {
    tOnLoop = true;
    ::pthread_setname_np(::pthread_self(), "sdk-events");
    std::vector<epoll_event> events(64);
    std::vector<Waiter*> run;
    std::vector<std::function<void()>> posted;
    for (;;) {
      int timeout;
      {
        std::lock_guard lock(mu);
        const auto now = Clock::now();
        wakeAt = timers.empty() ? Clock::time_point::max() : timers.begin()->first;
        timeout = runnable.empty() && posts.empty() ? TimeoutMs(now, wakeAt) : 0;
      }
      const int n = ::epoll_wait(epfd, events.data(), static_cast<int>(events.size()), timeout);
      {
        std::lock_guard lock(mu);
        for (int i = 0; i < n; ++i) {
          if (events[i].data.ptr == nullptr) {
            uint64_t count;
            [[maybe_unused]] auto r = ::read(wakefd, &count, sizeof count);
            wakePending = false;
            continue;
          }
          auto* reg = static_cast<Registration*>(events[i].data.ptr);
          Waiter* w = reg->waiter;
          // A second socket of a wait ended in this round: already fired,
          // and still alive (it runs only below).
          if (!w->armed) continue;
          w->ready->push_back({reg->fd, events[i].events});
          FireLocked(w);
        }
        const auto now = Clock::now();
        while (!timers.empty() && timers.begin()->first <= now) {
          FireLocked(timers.begin()->second);
        }
        run.swap(runnable);
        posted.swap(posts);
      }
      for (Waiter* w : run) Resume(w->fiber);
      run.clear();
      for (auto& fn : posted) fn();
      posted.clear();
    }
  }
};

EventLoop* EventLoop::Default() {
  static EventLoop* loop = [] () -> EventLoop* {
    auto* impl = new EventLoop::Impl;
    impl->epfd = ::epoll_create1(EPOLL_CLOEXEC);
    impl->wakefd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl->epfd < 0 || impl->wakefd < 0) return nullptr;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    if (::epoll_ctl(impl->epfd, EPOLL_CTL_ADD, impl->wakefd, &ev) != 0) return nullptr;
    try {
      std::thread([impl] { impl->Run(); }).detach();
    } catch (const std::system_error&) {
      return nullptr;
    }
    auto* l = new EventLoop;
    l->impl_ = impl;
    return l;
  }();
  return loop;
}

void EventLoop::WaitFor(std::span<const SocketEvents> sockets, Clock::time_point until,
                        std::vector<SocketEvents>& ready) {
  Waiter w;
  w.fiber = Current();
  w.sockets = sockets;
  w.until = until;
  w.ready = &ready;
  w.loop = impl_;
  Suspend(&Impl::Arm, &w);
}

void EventLoop::Post(std::function<void()> fn) {
  std::lock_guard lock(impl_->mu);
  impl_->posts.push_back(std::move(fn));
  impl_->WakeLocked();
}

bool EventLoop::OnLoopThread() const { return OnLoop(); }

}  // namespace sdk::async
