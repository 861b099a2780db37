// Waiting for sockets on a plain thread: every socket counts, however many
// a wait watches.
#include "sdk/async/poll.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <vector>

namespace sdk::async {
namespace {

using namespace std::chrono_literals;

TEST(PollSocketsTest, OnlyTheLastOfManySocketsReady) {
  constexpr size_t kSockets = 12;
  std::vector<std::array<int, 2>> pairs(kSockets);
  std::vector<SocketEvents> watch;
  for (auto& p : pairs) {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, p.data()), 0);
    watch.push_back({p[0], EPOLLIN});
  }
  ASSERT_EQ(::write(pairs.back()[1], "x", 1), 1);

  std::vector<SocketEvents> ready;
  PollSockets(watch, 5s, ready);
  ASSERT_EQ(ready.size(), 1u) << "a socket past the eighth was not watched";
  EXPECT_EQ(ready[0].fd, pairs.back()[0]);
  EXPECT_TRUE(ready[0].events & EPOLLIN);

  // Nothing ready: the time ends the wait, with nothing reported.
  char c;
  ASSERT_EQ(::read(pairs.back()[0], &c, 1), 1);
  ready.clear();
  PollSockets(watch, 10ms, ready);
  EXPECT_TRUE(ready.empty());
  for (auto& p : pairs) {
    ::close(p[0]);
    ::close(p[1]);
  }
}

}  // namespace
}  // namespace sdk::async
