// The plugin services served in-process on a loopback port: what a call
// gets when no thread can be started for it, and calls past the worker
// bound waiting for a worker instead of getting a thread each.
#include "sdk/server/plugin_services.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "proto/backend.grpc.pb.h"
#include "sdk/server/server.h"

namespace sdk::server {
namespace {

using namespace std::chrono_literals;

// Resource calls to "hold" wait until Release; every other call answers at once.
class HoldingInstance final : public backend::Instance {
 public:
  Error CallResource(const backend::CallContext&, const backend::CallResourceRequest& req,
                     backend::CallResourceResponseSender& sender) override {
    if (req.path == "hold") {
      std::unique_lock lock(mu_);
      ++holding_;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
    }
    return sender.Send({200, {}, "done"});
  }
  Result<backend::CheckHealthResult> CheckHealth(const backend::CallContext&,
                                                 const backend::CheckHealthRequest&) override {
    return backend::CheckHealthResult{backend::HealthStatus::kOk, "ok", ""};
  }
  bool WaitHolding(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return holding_ >= n; });
  }
  int holding() {
    std::lock_guard lock(mu_);
    return holding_;
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int holding_ = 0;        // guarded by mu_
  bool released_ = false;  // guarded by mu_
};

// Serves on 127.0.0.1:0 on a thread of its own until destroyed.
class InProcessServer {
 public:
  explicit InProcessServer(WorkerPool::Options workers) {
    ServeOptions options;
    options.lookup = [this](const backend::CallContext&, const backend::PluginContext&)
        -> Result<std::shared_ptr<backend::Instance>> {
      return std::shared_ptr<backend::Instance>(instance_);
    };
    options.workers = std::move(workers);
    thread_ = std::thread([this, options] {
      auto served = ServeTcp(options, "127.0.0.1:0", shutdown_, [this](const std::string& a) {
        std::lock_guard lock(mu_);
        address_ = a;
        cv_.notify_all();
      });
      (void)served;
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !address_.empty(); });
    channel_ = grpc::CreateChannel(address_, grpc::InsecureChannelCredentials());
  }
  ~InProcessServer() {
    instance_->Release();
    shutdown_.Request();
    thread_.join();
  }

  HoldingInstance& instance() { return *instance_; }

  grpc::Status Resource(const std::string& path, std::string* body = nullptr,
                        std::chrono::milliseconds deadline = 20s) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + deadline);
    pluginv2::CallResourceRequest req;
    req.set_path(path);
    req.set_method("GET");
    req.mutable_plugincontext()->set_pluginid("p");
    auto reader = pluginv2::Resource::NewStub(channel_)->CallResource(&ctx, req);
    pluginv2::CallResourceResponse resp;
    while (reader->Read(&resp)) {
      if (body) *body += resp.body();
    }
    return reader->Finish();
  }
  grpc::Status Health() {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    pluginv2::CheckHealthRequest req;
    req.mutable_plugincontext()->set_pluginid("p");
    pluginv2::CheckHealthResponse resp;
    return pluginv2::Diagnostics::NewStub(channel_)->CheckHealth(&ctx, req, &resp);
  }
  grpc::Status Data() {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    pluginv2::QueryDataRequest req;
    req.mutable_plugincontext()->set_pluginid("p");
    pluginv2::QueryDataResponse resp;
    return pluginv2::Data::NewStub(channel_)->QueryData(&ctx, req, &resp);
  }
  grpc::Status RunStream() {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    pluginv2::RunStreamRequest req;
    req.mutable_plugincontext()->set_pluginid("p");
    auto reader = pluginv2::Stream::NewStub(channel_)->RunStream(&ctx, req);
    pluginv2::StreamPacket packet;
    while (reader->Read(&packet)) {
    }
    return reader->Finish();
  }

 private:
  std::shared_ptr<HoldingInstance> instance_ = std::make_shared<HoldingInstance>();
  ShutdownSignal shutdown_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string address_;  // guarded by mu_
  std::shared_ptr<grpc::Channel> channel_;
};

// With no thread to be had (address space or task limit exhausted), every
// kind of call still ends, with RESOURCE_EXHAUSTED, and the server goes on.
TEST(PluginServicesTest, CallWithoutAThreadEndsResourceExhausted) {
  WorkerPool::Options workers;
  workers.startThread = [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  InProcessServer server(workers);
  const std::pair<const char*, std::function<grpc::Status()>> calls[] = {
      {"resource", [&] { return server.Resource("ping"); }},
      {"health", [&] { return server.Health(); }},
      {"data", [&] { return server.Data(); }},
      {"stream", [&] { return server.RunStream(); }},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& [name, call] : calls) {
      SCOPED_TRACE(name);
      grpc::Status s = call();
      EXPECT_EQ(s.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << s.error_message();
      EXPECT_EQ(s.error_message(), "no worker thread available for the call");
    }
  }
}

// Calls past the bound wait for a worker rather than getting a thread of
// their own, and are served once one is free.
TEST(PluginServicesTest, CallsPastTheBoundWaitForAWorker) {
  std::atomic<int> started{0};
  WorkerPool::Options workers;
  workers.maxWorkers = 3;
  workers.startThread = [&](std::function<void()> body) {
    ++started;
    std::thread(std::move(body)).detach();
  };
  InProcessServer server(workers);
  constexpr int kCalls = 6;
  std::vector<std::string> bodies(kCalls);
  std::vector<grpc::Status> statuses(kCalls);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&, i] { statuses[i] = server.Resource("hold", &bodies[i]); });
  }
  ASSERT_TRUE(server.instance().WaitHolding(3));
  // Every worker is held: a call that would answer at once waits its turn
  // too, and its caller gives up first.
  grpc::Status quick = server.Resource("ping", nullptr, 300ms);
  EXPECT_EQ(quick.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << quick.error_message();
  EXPECT_EQ(started.load(), 3);
  EXPECT_EQ(server.instance().holding(), 3);
  server.instance().Release();
  for (auto& t : callers) t.join();
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_TRUE(statuses[i].ok()) << statuses[i].error_message();
    EXPECT_EQ(bodies[i], "done");
  }
  EXPECT_EQ(started.load(), 3);
}

}  // namespace
}  // namespace sdk::server
