// Starting the event thread when the process is short of descriptors: no
// event loop, and nothing left open behind it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include "sdk/async/event_loop.h"

namespace sdk::async {
namespace {

// With room for one more descriptor only, the first (the epoll set) can be
// had and the second (the wake-up) cannot.
void StartWithOneDescriptorLeft() {
  const int lowest = ::dup(0);
  if (lowest < 0) ::_exit(2);
  ::close(lowest);
  const rlimit one{rlim_t(lowest) + 1, rlim_t(lowest) + 1};
  if (::setrlimit(RLIMIT_NOFILE, &one) != 0) ::_exit(3);
  if (EventLoop::Default() != nullptr) ::_exit(4);
  // The epoll set it made is closed again.
  ::_exit(::fcntl(lowest, F_GETFD) == -1 ? 0 : 5);
}

TEST(EventLoopStartTest, PartialFailureLeaksNoDescriptor) {
  // A process of its own, where nothing started the event thread yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(StartWithOneDescriptorLeft(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace sdk::async
