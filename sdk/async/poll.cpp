#include "sdk/async/poll.h"

#include <poll.h>
#include <sys/epoll.h>

#include <algorithm>
#include <ctime>

namespace sdk::async {

void PollSockets(std::span<const SocketEvents> sockets, std::chrono::microseconds timeout,
                 std::vector<SocketEvents>& ready) {
  // An exchange watches one or two sockets; only more than that allocates.
  pollfd small[8];
  std::vector<pollfd> large;
  pollfd* fds = small;
  if (sockets.size() > std::size(small)) {
    large.resize(sockets.size());
    fds = large.data();
  }
  for (size_t i = 0; i < sockets.size(); ++i) {
    fds[i] = {sockets[i].fd,
              static_cast<short>(((sockets[i].events & EPOLLIN) ? POLLIN : 0) |
                                 ((sockets[i].events & EPOLLOUT) ? POLLOUT : 0)),
              0};
  }
  const int64_t us = std::max<int64_t>(timeout.count(), 0);
  const timespec ts{static_cast<time_t>(us / 1'000'000), static_cast<long>(us % 1'000'000) * 1000};
  if (::ppoll(fds, sockets.size(), &ts, nullptr) <= 0) return;
  for (size_t i = 0; i < sockets.size(); ++i) {
    if (!fds[i].revents) continue;
    uint32_t ev = 0;
    if (fds[i].revents & POLLIN) ev |= EPOLLIN;
    if (fds[i].revents & POLLOUT) ev |= EPOLLOUT;
    if (fds[i].revents & (POLLERR | POLLNVAL)) ev |= EPOLLERR;
    if (fds[i].revents & POLLHUP) ev |= EPOLLHUP;
    ready.push_back({fds[i].fd, ev});
  }
}

}  // namespace sdk::async
