// Fibers: a function run on a stack of its own, so that it can wait without
// holding a thread.
//
// A fiber starts on the thread that spawns it. When it has to wait it
// suspends, and that thread goes on with whatever it was doing; whoever sees
// the wait end resumes it, on their own thread. Code that runs on a fiber
// must therefore hold nothing bound to a thread across a wait: no lock taken
// before it and released after it, no thread-local reference kept over it.
// Between waits it is ordinary code on an ordinary thread.
#pragma once

#include <functional>

namespace sdk::async {

struct Fiber;

// Runs `body` on a new fiber, on the calling thread, until it finishes or
// suspends for the first time. False when no stack could be had; then the
// body has not run.
bool Spawn(std::function<void()> body);

// The fiber running on the calling thread, or null outside any fiber.
Fiber* Current();

// Suspends the running fiber (Current() must not be null). The thread that
// ran it returns from its Spawn or Resume, and right after the switch runs
// `arm(fiber, arg)` there, which must see to it that the fiber is resumed
// exactly once, from any thread. Returns when it has been.
void Suspend(void (*arm)(Fiber*, void*), void* arg);

// Runs a suspended fiber on the calling thread until it suspends again or
// finishes. Never from a fiber.
void Resume(Fiber* fiber);

}  // namespace sdk::async
