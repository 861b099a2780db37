#include "sdk/async/fiber.h"

#include "sdk/core/stack_bounds.h"

#include <sys/mman.h>
#include <unistd.h>

#include <boost/context/fiber.hpp>
#include <boost/context/stack_context.hpp>

#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "sdk/core/sanitizers.h"
#if defined(SDK_ASAN)
#include <sanitizer/asan_interface.h>
#define SDK_FIBER_ASAN 1
#endif
#if defined(SDK_TSAN)
#include <sanitizer/tsan_interface.h>
#define SDK_FIBER_TSAN 1
#endif

namespace sdk::async {
namespace ctx = boost::context;

namespace {

// Room for the request chain, libcurl and a TLS handshake, with a guard page
// below. Only the pages a call touches become resident; stacks are reused,
// so a steady load touches the same pages again.
constexpr size_t kStackSize = 256 * 1024;
// Stacks kept for reuse beyond the fibers alive.
constexpr size_t kKeptStacks = 64;

class StackPool {
 public:
  static StackPool& Get() {
    static auto* pool = new StackPool;  // used until the process ends
    return *pool;
  }

  // The top of a stack of kStackSize usable bytes, or null.
  void* Take() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        void* top = free_.back();
        free_.pop_back();
        return top;
      }
    }
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    void* base = ::mmap(nullptr, kStackSize + page, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    if (::mprotect(base, page, PROT_NONE) != 0) {
      ::munmap(base, kStackSize + page);
      return nullptr;
    }
    return static_cast<char*>(base) + page + kStackSize;
  }

  void Give(void* top) {
    {
      std::lock_guard lock(mu_);
      if (free_.size() < kKeptStacks) {
        free_.push_back(top);
        return;
      }
    }
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    ::munmap(static_cast<char*>(top) - kStackSize - page, kStackSize + page);
  }

 private:
  std::mutex mu_;
  std::vector<void*> free_;  // guarded by mu_
};

// The stack allocator boost::context asks; the stack is taken before the
// fiber is made, so that running out of stacks is an answer, not an exception.
struct TakenStack {
  void* top;
  ctx::stack_context allocate() {
    ctx::stack_context sc;
    sc.size = kStackSize;
    sc.sp = top;
    return sc;
  }
  void deallocate(ctx::stack_context& sc) noexcept { StackPool::Get().Give(sc.sp); }
};

thread_local Fiber* tCurrent = nullptr;

// The slot is looked up anew at every use: a fiber that was suspended on one
// thread may go on on another, and an address of the thread-local computed
// before the switch would be the old thread's.
[[gnu::noinline]] Fiber* LoadCurrent() { return tCurrent; }
[[gnu::noinline]] void StoreCurrent(Fiber* f) { tCurrent = f; }

}  // namespace

struct Fiber {
  ctx::fiber self;    // the fiber's own context while it does not run
  ctx::fiber caller;  // where it goes back to while it runs
  std::function<void()> body;
  void (*arm)(Fiber*, void*) = nullptr;
  void* armArg = nullptr;
  bool finished = false;
  void* stackTop = nullptr;
#ifdef SDK_FIBER_ASAN
  const void* callerBottom = nullptr;
  size_t callerSize = 0;
  void* fakeStack = nullptr;
#endif
#ifdef SDK_FIBER_TSAN
  void* tsanFiber = nullptr;
  void* tsanCaller = nullptr;
#endif
};

namespace {

// Sanitizer bookkeeping around the two kinds of switch.
void BeforeSwitchIn([[maybe_unused]] Fiber* f, [[maybe_unused]] void** fake) {
#ifdef SDK_FIBER_ASAN
  __sanitizer_start_switch_fiber(fake, static_cast<char*>(f->stackTop) - kStackSize, kStackSize);
#endif
#ifdef SDK_FIBER_TSAN
  f->tsanCaller = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(f->tsanFiber, 0);
#endif
}
void AfterSwitchBack([[maybe_unused]] void* fake) {
#ifdef SDK_FIBER_ASAN
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
}
void OnFiberEntered([[maybe_unused]] Fiber* f) {
#ifdef SDK_FIBER_ASAN
  __sanitizer_finish_switch_fiber(f->fakeStack, &f->callerBottom, &f->callerSize);
#endif
}
void BeforeSwitchOut([[maybe_unused]] Fiber* f, [[maybe_unused]] bool last) {
#ifdef SDK_FIBER_ASAN
  __sanitizer_start_switch_fiber(last ? nullptr : &f->fakeStack, f->callerBottom, f->callerSize);
#endif
#ifdef SDK_FIBER_TSAN
  __tsan_switch_to_fiber(f->tsanCaller, 0);
#endif
}

// Runs f on this thread until it suspends or finishes; then arms its wait
// or frees it.
void RunUntilSwitch(Fiber* f) {
  Fiber* outer = LoadCurrent();
  StoreCurrent(f);
  // Code bounding its recursion by the room left looks at the fiber's stack
  // (the guard page is below the usable part).
  const char* outerLow = FiberStackLow();
  SetFiberStackLow(static_cast<const char*>(f->stackTop) - kStackSize);
  [[maybe_unused]] void* fake = nullptr;
  BeforeSwitchIn(f, &fake);
  f->self = std::move(f->self).resume();
  AfterSwitchBack(fake);
  StoreCurrent(outer);
  SetFiberStackLow(outerLow);
  if (f->finished) {
#ifdef SDK_FIBER_TSAN
    __tsan_destroy_fiber(f->tsanFiber);
#endif
    delete f;  // its context has ended and given its stack back
    return;
  }
  auto arm = std::exchange(f->arm, nullptr);
  // From here on the fiber may be running elsewhere.
  arm(f, f->armArg);
}

}  // namespace

bool Spawn(std::function<void()> body) {
  void* top = StackPool::Get().Take();
  if (!top) return false;
  auto* f = new (std::nothrow) Fiber;
  if (!f) {
    StackPool::Get().Give(top);
    return false;
  }
  f->body = std::move(body);
  f->stackTop = top;
#ifdef SDK_FIBER_TSAN
  f->tsanFiber = __tsan_create_fiber(0);
#endif
  f->self = ctx::fiber(std::allocator_arg, TakenStack{top}, [f](ctx::fiber&& caller) {
    f->caller = std::move(caller);
    OnFiberEntered(f);
    f->body();
    f->body = nullptr;  // what it holds goes with the call, on this stack
    f->finished = true;
    BeforeSwitchOut(f, true);
    return std::move(f->caller);
  });
  RunUntilSwitch(f);
  return true;
}

Fiber* Current() { return LoadCurrent(); }

void Suspend(void (*arm)(Fiber*, void*), void* arg) {
  Fiber* f = LoadCurrent();
  f->arm = arm;
  f->armArg = arg;
  BeforeSwitchOut(f, false);
  f->caller = std::move(f->caller).resume();
  OnFiberEntered(f);
}

void Resume(Fiber* f) { RunUntilSwitch(f); }

}  // namespace sdk::async
