#include "sdk/core/stack_bounds.h"

namespace sdk {
namespace {

thread_local const char* tFiberStackLow = nullptr;

}  // namespace

// Out of line, so that the thread-local is looked up anew at every call
// (a fiber may go on on another thread).
[[gnu::noinline]] const char* FiberStackLow() noexcept { return tFiberStackLow; }
[[gnu::noinline]] void SetFiberStackLow(const char* low) noexcept { tFiberStackLow = low; }

}  // namespace sdk
