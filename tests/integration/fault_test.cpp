// Fault recovery and factory failures, through a test plugin whose
// instance throws on demand.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <fstream>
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

// An exception that gets past the recovery step (memory running out while
// that step answers) on a call served on a fiber: the call is answered as
// the recovery step answers, and the process keeps serving.
TEST(FaultTest, ExceptionPastTheChainOnAFiberIsAnswered) {
  auto p = PluginProcess::Start(FaultPlugin());
  ASSERT_TRUE(p.ok()) << p.error().message();
  auto& plugin = **p;

  auto r = plugin.CallResource(Call(), "GET", "/fiber/oom");
  EXPECT_EQ(r.status.error_code(), grpc::StatusCode::UNKNOWN) << r.status.error_message();
  EXPECT_EQ(r.status.error_message(), "panic triggered: std::bad_alloc");
  EXPECT_TRUE(plugin.WaitForStderr("\"@message\":\"panic triggered\"", 5s));

  auto ok = plugin.CallResource(Call(), "GET", "/fiber/ping");
  ASSERT_TRUE(ok.status.ok()) << ok.status.error_message();
  EXPECT_EQ(ok.body(), "pong");
  auto status = plugin.Shutdown();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, 0);
}

// The process's mapped size in bytes, from /proc.
size_t MappedBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoul(line.substr(7)) * 1024;
  }
  return 0;
}

// When the stop cannot start its helper thread (no room left for another
// thread's stack), a call that holds on keeps the stop no longer than with
// one: the host still sees the exit well within its 2 s.
TEST(FaultTest, StopWithoutAThreadToSpareKeepsItsBound) {
  auto p = PluginProcess::Start(FaultPlugin());
  ASSERT_TRUE(p.ok()) << p.error().message();
  auto& plugin = **p;
  CallOptions c = Call();
  c.timeout = 30s;
  ResourceAnswer held;
  std::thread holder([&] { held = plugin.CallResource(c, "GET", "/hold"); });
  std::string holding;
  for (int i = 0; i < 500 && holding != "1"; ++i) {
    holding = plugin.CallResource(c, "GET", "/holding").body();
    if (holding != "1") std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(holding, "1");

  // Small allocations still fit; a thread's stack (8 MiB) does not.
  const size_t mapped = MappedBytes(plugin.pid());
  ASSERT_GT(mapped, 0u);
  const rlimit room{mapped + (2 << 20), mapped + (2 << 20)};
  ASSERT_EQ(::prlimit(plugin.pid(), RLIMIT_AS, &room, nullptr), 0) << std::strerror(errno);

  const auto begun = std::chrono::steady_clock::now();
  auto status = plugin.Shutdown(10s);
  const auto took = std::chrono::steady_clock::now() - begun;
  holder.join();
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(*status, 0) << plugin.StderrText();
  EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms";
  EXPECT_FALSE(held.status.ok()) << held.body();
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
