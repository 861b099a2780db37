// Exchanges made on fibers: the thread that starts them is free while they
// wait, each goes on on the event thread, and the deadline over the headers
// and the body holds there as on a plain thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/async/event_loop.h"
#include "sdk/async/fiber.h"
#include "tests/httpclient/client_test_support.h"

namespace httpclient_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using sdk::httpclient::ReadAll;

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// What one exchange on a fiber ended with.
struct Outcome {
  std::string body;
  std::string error;
  bool onEventThread = false;
  Clock::duration took{};
};

class FiberExchangeTest : public ClientTest {
 protected:
  // Starts `n` exchanges, each on a fiber of its own; returns once every
  // fiber has been started (and has parked at its first wait).
  void StartAll(std::shared_ptr<sdk::httpclient::Client> client, int n,
                std::function<sdk::httpclient::Request()> make) {
    outcomes_.resize(n);
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(sdk::async::Spawn([this, client, make, i] {
        const auto start = Clock::now();
        Outcome o;
        auto r = client->Send(make());
        if (!r.ok()) {
          o.error = r.error().message();
        } else {
          auto read = ReadAll(*r->body, r->contentLength);
          o.body = std::move(read.bytes);
          if (read.error) o.error = read.error.message();
          r->body->Close().ok();
        }
        o.took = Clock::now() - start;
        o.onEventThread = sdk::async::EventLoop::Default()->OnLoopThread();
        std::lock_guard lock(mu_);
        outcomes_[i] = std::move(o);
        ++done_;
        cv_.notify_all();
      }));
    }
  }
  bool WaitAll(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return done_ == n; });
  }
  int done() {
    std::lock_guard lock(mu_);
    return done_;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int done_ = 0;                   // guarded by mu_
  std::vector<Outcome> outcomes_;  // guarded by mu_ once started
};

TEST_F(FiberExchangeTest, WaitingExchangesLeaveTheStartingThreadFree) {
  srv_.On("/q", srv_.DelayHeaders(300ms, [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("answer to " + req.body, "application/json");
  }));
  srv_.Start();
  auto client = NewClient(ViaProxy());
  constexpr int kCalls = 8;
  std::atomic<int> n{0};
  const auto start = Clock::now();
  StartAll(client, kCalls, [&] { return Post("https://api.example.test/q", std::to_string(n++)); });
  // Every exchange has been sent and is waiting; none of them holds this thread.
  EXPECT_LT(Clock::now() - start, 250ms);
  EXPECT_EQ(done(), 0);
  ASSERT_TRUE(WaitAll(kCalls));
  std::vector<std::string> bodies;
  for (const auto& o : outcomes_) {
    EXPECT_EQ(o.error, "");
    EXPECT_TRUE(o.onEventThread);
    EXPECT_GE(o.took, 300ms);
    bodies.push_back(o.body);
  }
  std::sort(bodies.begin(), bodies.end());
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(bodies[i], "answer to " + std::to_string(i));
}

TEST_F(FiberExchangeTest, LargeBodyReadWholeOnTheEventThread) {
  const std::string big(3 * 1024 * 1024 + 17, 'b');
  srv_.On("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/octet-stream");
  });
  srv_.Start();
  StartAll(NewClient(ViaProxy()), 2, [] { return Get("https://api.example.test/big"); });
  ASSERT_TRUE(WaitAll(2));
  for (const auto& o : outcomes_) {
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.body.size(), big.size());
    EXPECT_TRUE(o.body == big);
  }
}

TEST_F(FiberExchangeTest, DeadlineHoldsForHeadersAndBody) {
  srv_.On("/late", srv_.DelayHeaders(3s, [](const httplib::Request&, httplib::Response&) {}));
  srv_.On("/trickle", [this](const httplib::Request&, httplib::Response& res) {
    srv_.TrickleBody(res, 100, 5, 100ms);  // 2 s in all
  });
  srv_.Start();
  // A limit with room for a slow TLS handshake (sanitizer builds), well
  // short of the trickle's 2 s.
  sdk::httpclient::Options o;
  o.timeout = 1s;
  auto client = NewClient(o);
  std::atomic<int> n{0};
  StartAll(client, 2, [&] { return Get(srv_.Url(n++ == 0 ? "/late" : "/trickle")); });
  ASSERT_TRUE(WaitAll(2));
  EXPECT_TRUE(EndsWith(outcomes_[0].error, "(Client.Timeout exceeded while awaiting headers)"))
      << outcomes_[0].error;
  EXPECT_TRUE(EndsWith(outcomes_[1].error,
                       "(Client.Timeout or context cancellation while reading body)"))
      << outcomes_[1].error;
  EXPECT_FALSE(outcomes_[1].body.empty());
  for (const auto& out : outcomes_) {
    EXPECT_GE(out.took, 1s);
    EXPECT_LT(out.took, 1900ms);
  }
}

}  // namespace
}  // namespace httpclient_test
