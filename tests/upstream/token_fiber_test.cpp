// The token cache with callers on fibers, as "/query" calls are served: while
// one caller's login waits for its answer, the callers behind it wait
// suspended, so that starting them all never blocks the starting thread; one
// login serves them all.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/plugin/app/app.h"
#include "sdk/async/event_loop.h"
#include "sdk/async/fiber.h"
#include "tests/upstream/fake_client.h"

namespace upstream_test {
namespace {

using namespace std::chrono_literals;

TEST(TokenCacheOnFibers, WaitersHoldNoThreadAndShareOneLogin) {
  sdk::async::EventLoop* loop = sdk::async::EventLoop::Default();
  ASSERT_NE(loop, nullptr);
  // The login's answer waits until a byte arrives on this pair.
  std::array<int, 2> gate{};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, gate.data()), 0);
  auto fake = InstallFake([&](const sdk::httpclient::Request&) {
    std::vector<sdk::async::SocketEvents> ready;
    const sdk::async::SocketEvents want[] = {{gate[0], EPOLLIN}};
    loop->WaitFor(want, std::chrono::steady_clock::now() + 20s, ready);
    return Status(200, R"({"access_token":"tok-1"})");
  });

  plugin::App app;
  app.domain = "example.test";
  app.clientId = "client-7";
  app.secret = "s3cr3t";

  constexpr int kCallers = 10;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  for (int i = 0; i < kCallers; ++i) {
    ASSERT_TRUE(sdk::async::Spawn([&] {
      auto t = app.getValidToken();
      std::lock_guard lock(mu);
      got.push_back(t.ok() ? *t : "error: " + t.error().message());
      cv.notify_all();
    }));
  }
  // Every caller has started and is waiting, none on this thread.
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(got.empty());
  }
  ASSERT_EQ(::write(gate[1], "x", 1), 1);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return got.size() == kCallers; }));
  }
  for (const auto& t : got) EXPECT_EQ(t, "tok-1");
  EXPECT_EQ(fake->requestCount(), 1u);
  ::close(gate[0]);
  ::close(gate[1]);
}

}  // namespace
}  // namespace upstream_test
