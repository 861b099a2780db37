// Where the stack the calling code runs on ends, for code that bounds its
// recursion by the room left: a fiber runs on a stack of its own, not the
// thread's.
#pragma once

namespace sdk {

// The lowest usable address of the fiber stack the calling code runs on, or
// null when it runs on its thread's own stack.
const char* FiberStackLow() noexcept;

// Set by the code that switches to a fiber (sdk/async) and back: null again
// when the thread returns to its own stack.
void SetFiberStackLow(const char* low) noexcept;

}  // namespace sdk
