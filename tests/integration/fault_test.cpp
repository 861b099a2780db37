// Fault recovery and factory failures, through a test plugin whose
// instance throws on demand.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "sdk/hostclient/plugin_process.h"

namespace sdk::hostclient {
namespace {

using namespace std::chrono_literals;

StartOptions FaultPlugin() {
  StartOptions o;
  o.executable = FAULT_PLUGIN_EXE;
  o.startTimeout = 20s;
  return o;
}

CallOptions Call() {
  CallOptions c;
  c.pluginId = "fault-test-app";
  return c;
}

TEST(FaultTest, ThrowingCallFailsWithPanicAndServingGoesOn) {
  auto p = PluginProcess::Start(FaultPlugin());
  ASSERT_TRUE(p.ok()) << p.error().message();
  auto& plugin = **p;

  auto r = plugin.CallResource(Call(), "GET", "/panic");
  EXPECT_EQ(r.status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(r.status.error_message(), "panic triggered: boom");
  ASSERT_TRUE(plugin.WaitForStderr("\"@message\":\"panic triggered\"", 5s));
  EXPECT_NE(plugin.StderrText().find("\"stack\":"), std::string::npos);

  auto ok = plugin.CallResource(Call(), "GET", "/ping");
  ASSERT_TRUE(ok.status.ok());
  EXPECT_EQ(ok.code(), 200);
  EXPECT_EQ(ok.body(), "pong");
  EXPECT_EQ(ok.headers()["Content-Type"], "text/plain");

  // A body just under the limit arrives whole.
  auto size = plugin.CallResource(Call(), "POST", "/size", std::string(16 * 1024 * 1024 - 1024, 'x'));
  ASSERT_TRUE(size.status.ok()) << size.status.error_message();
  EXPECT_EQ(size.body(), std::to_string(16 * 1024 * 1024 - 1024));

  auto status = plugin.Shutdown();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, 0);
}

TEST(FaultTest, FailingFactoryIsRetriedOnEveryCall) {
  auto p = PluginProcess::Start(FaultPlugin());
  ASSERT_TRUE(p.ok()) << p.error().message();
  auto& plugin = **p;
  CallOptions c = Call();
  c.settingsJson = "fail";
  for (int i = 0; i < 2; ++i) {
    pluginv2::CheckHealthResponse resp;
    ASSERT_TRUE(plugin.CheckHealth(c, &resp).ok());
    EXPECT_EQ(resp.status(), pluginv2::CheckHealthResponse::ERROR);
    EXPECT_EQ(resp.message(), "factory failed");
    auto r = plugin.CallResource(c, "GET", "/ping");
    EXPECT_EQ(r.status.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(r.status.error_message(), "factory failed");
  }
  // Every call tried to build the instance again (log lines arrive
  // asynchronously, so wait for the fourth).
  EXPECT_TRUE(plugin.WaitForStderr("factory failed", 5s));
  auto created = [&] {
    std::string log = plugin.StderrText();
    size_t n = 0;
    for (size_t pos = 0; (pos = log.find("App instance created", pos)) != std::string::npos; ++pos) {
      ++n;
    }
    return n;
  };
  for (int i = 0; i < 500 && created() < 4; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(created(), 4u);
  EXPECT_EQ(*plugin.Shutdown(), 0);
}

TEST(FaultTest, StreamedAnswersAndWaitingCallsDoNotHoldOtherCalls) {
  auto p = PluginProcess::Start(FaultPlugin());
  ASSERT_TRUE(p.ok()) << p.error().message();
  auto& plugin = **p;

  // Several messages of one call arrive in order.
  auto chunks = plugin.CallResource(Call(), "GET", "/chunks");
  ASSERT_TRUE(chunks.status.ok()) << chunks.status.error_message();
  ASSERT_EQ(chunks.messages.size(), 3u);
  EXPECT_EQ(chunks.body(), "part1;part2;part3;");

  // More waiting calls than gRPC has threads of its own: the call that
  // releases them still gets through, then every one of them answers.
  CallOptions c = Call();
  c.timeout = 15s;
  std::vector<ResourceAnswer> held(8);
  std::vector<std::thread> callers;
  for (auto& answer : held) {
    callers.emplace_back([&] { answer = plugin.CallResource(c, "GET", "/hold"); });
  }
  // Every one of them is waiting before the release is sent; otherwise a
  // late one would find the release already done and prove nothing.
  std::string holding;
  for (int i = 0; i < 1000 && holding != "8"; ++i) {
    auto count = plugin.CallResource(c, "GET", "/holding");
    ASSERT_TRUE(count.status.ok()) << count.status.error_message();
    holding = count.body();
    if (holding != "8") std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(holding, "8");
  auto release = plugin.CallResource(c, "GET", "/release");
  EXPECT_TRUE(release.status.ok()) << release.status.error_message();
  for (auto& t : callers) t.join();
  for (const auto& answer : held) {
    ASSERT_TRUE(answer.status.ok()) << answer.status.error_message();
    EXPECT_EQ(answer.body(), "released");
  }

  auto status = plugin.Shutdown();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, 0);
}

}  // namespace
}  // namespace sdk::hostclient
