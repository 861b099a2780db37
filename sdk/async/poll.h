// Waiting for sockets on the calling thread, for callers that are not on a
// fiber (or must not leave their thread): poll() on the same socket sets the
// event thread watches.
#pragma once

#include <chrono>
#include <span>
#include <vector>

#include "sdk/async/event_loop.h"

namespace sdk::async {

// Blocks until one of `sockets` is ready or `timeout` has passed, however
// many sockets there are; appends the sockets found ready to `ready`
// (events as EventLoop::WaitFor reports them).
void PollSockets(std::span<const SocketEvents> sockets, std::chrono::microseconds timeout,
                 std::vector<SocketEvents>& ready);

}  // namespace sdk::async
