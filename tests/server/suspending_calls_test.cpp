// Resource calls named as suspending: served on fibers, so that calls
// waiting for their answer take no worker and no thread, and each is still
// answered once its wait ends; other calls go to workers as before.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "proto/backend.grpc.pb.h"
#include "sdk/async/event_loop.h"
#include "sdk/server/plugin_services.h"
#include "sdk/server/server.h"

namespace sdk::server {
namespace {

using namespace std::chrono_literals;

// "wait" parks until a byte arrives on the instance's socket pair (each call
// takes one byte); every other path answers at once.
class ParkingInstance final : public backend::Instance {
 public:
  ParkingInstance() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair_.data()); }
  ~ParkingInstance() override {
    ::close(pair_[0]);
    ::close(pair_[1]);
  }
  Error CallResource(const backend::CallContext&, const backend::CallResourceRequest& req,
                     backend::CallResourceResponseSender& sender) override {
    if (req.path == "wait") {
      ++waiting_;
      for (char c;;) {
        if (::read(pair_[0], &c, 1) == 1) break;
        std::vector<async::SocketEvents> ready;
        const async::SocketEvents want[] = {{pair_[0], EPOLLIN}};
        async::EventLoop::Default()->WaitFor(want, std::chrono::steady_clock::now() + 20s, ready);
      }
    }
    return sender.Send({200, {}, "done"});
  }
  void Release(int n) {
    for (int i = 0; i < n; ++i) ASSERT_EQ(::write(pair_[1], "x", 1), 1);
  }
  int waiting() const { return waiting_.load(); }

 private:
  std::array<int, 2> pair_{-1, -1};
  std::atomic<int> waiting_{0};
};

int Threads() {
  FILE* f = std::fopen("/proc/self/status", "r");
  char line[256];
  int n = -1;
  while (f && std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "Threads: %d", &n) == 1) break;
  }
  if (f) std::fclose(f);
  return n;
}

TEST(SuspendingCallsTest, WaitingCallsTakeNoWorkerAndAreAllAnswered) {
  auto instance = std::make_shared<ParkingInstance>();
  std::atomic<int> workersStarted{0};
  ShutdownSignal shutdown;
  std::mutex mu;
  std::condition_variable cv;
  std::string address;
  ServeOptions options;
  options.lookup = [instance](const backend::CallContext&, const backend::PluginContext&)
      -> Result<std::shared_ptr<backend::Instance>> { return std::shared_ptr<backend::Instance>(instance); };
  options.suspends = [](std::string_view, std::string_view path, size_t) { return path == "wait"; };
  options.workers.startThread = [&](std::function<void()> body) {
    ++workersStarted;
    std::thread(std::move(body)).detach();
  };
  std::thread server([&] {
    auto served = ServeTcp(options, "127.0.0.1:0", shutdown, [&](const std::string& a) {
      std::lock_guard lock(mu);
      address = a;
      cv.notify_all();
    });
    (void)served;
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !address.empty(); });
  }
  auto channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
  auto stub = pluginv2::Resource::NewStub(channel);
  auto call = [&](const std::string& path, std::string* body) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    pluginv2::CallResourceRequest req;
    req.set_path(path);
    req.set_method("GET");
    req.mutable_plugincontext()->set_pluginid("p");
    auto reader = stub->CallResource(&ctx, req);
    pluginv2::CallResourceResponse resp;
    while (reader->Read(&resp)) *body += resp.body();
    return reader->Finish();
  };

  // One call first, so that gRPC's and the event thread are all there.
  std::string first;
  std::thread warm([&] { EXPECT_TRUE(call("wait", &first).ok()); });
  for (int i = 0; i < 2000 && instance->waiting() < 1; ++i) std::this_thread::sleep_for(1ms);
  instance->Release(1);
  warm.join();
  EXPECT_EQ(first, "done");
  const int before = Threads();

  constexpr int kCalls = 40;
  std::vector<std::string> bodies(kCalls);
  std::vector<grpc::Status> statuses(kCalls);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&, i] { statuses[i] = call("wait", &bodies[i]); });
  }
  for (int i = 0; i < 5000 && instance->waiting() < kCalls + 1; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(instance->waiting(), kCalls + 1);
  // All waiting at once: no worker, and no thread but the callers' own.
  EXPECT_EQ(workersStarted.load(), 0);
  EXPECT_LE(Threads(), before + kCalls + 4);
  // A call that is not named answers on a worker meanwhile.
  std::string other;
  EXPECT_TRUE(call("other", &other).ok());
  EXPECT_EQ(other, "done");
  EXPECT_EQ(workersStarted.load(), 1);

  instance->Release(kCalls);
  for (auto& t : callers) t.join();
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_TRUE(statuses[i].ok()) << statuses[i].error_message();
    EXPECT_EQ(bodies[i], "done");
  }
  shutdown.Request();
  server.join();
}

}  // namespace
}  // namespace sdk::server
