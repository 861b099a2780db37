// The real executable against an identity endpoint that takes connections
// and never answers: the host's calls give up, the process still stops in
// time, and a flood of calls waits for a bounded set of workers.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sdk/hostclient/plugin_process.h"
#include "tests/fixtures/connect_proxy.h"
#include "tests/fixtures/silent_server.h"

namespace {

using namespace std::chrono_literals;
using sdk::hostclient::CallOptions;
using sdk::hostclient::PluginProcess;

// A number from /proc/<pid>/status ("Threads", "VmRSS" in kB, ...).
long StatusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

class SilentUpstreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    proxy_.Map("auth.example.test", silent_.port());
    proxy_.Map("api.example.test", silent_.port());
    proxy_.Start();
    sdk::hostclient::StartOptions start;
    start.executable = PLUGIN_EXECUTABLE;
    start.startTimeout = 20s;
    start.env = {{"HTTPS_PROXY", proxy_.Url()}};
    start.unsetEnv = {"https_proxy", "NO_PROXY", "no_proxy", "GF_INSTANCE_OTLP_ADDRESS"};
    auto p = PluginProcess::Start(start);
    ASSERT_TRUE(p.ok()) << p.error().message();
    plugin_ = std::move(p.value());
  }

  // Calls "/query" `n` times at once, each given up by the host after
  // `timeout`; returns when every one has ended.
  std::vector<grpc::Status> Queries(int n, std::chrono::milliseconds timeout) {
    CallOptions call;
    call.settingsJson = R"({"vantrelDomain":"example.test","vantrelClientId":"client-7"})";
    call.secure = {{"vantrelSecret", "s"}};
    call.timeout = timeout;
    std::vector<grpc::Status> statuses(n);
    std::vector<std::thread> callers;
    for (int i = 0; i < n; ++i) {
      callers.emplace_back(
          [&, i] { statuses[i] = plugin_->CallResource(call, "POST", "query", "{}").status; });
    }
    for (auto& t : callers) t.join();
    return statuses;
  }

  fixtures::SilentServer silent_;
  fixtures::ConnectProxy proxy_;
  std::unique_ptr<PluginProcess> plugin_;
};

// Three calls stuck behind one login (10 s client limit), given up by the
// host after 1 s; then the host's stop, with the 2 s the host waits plus
// some room for a loaded machine. The process must get through its closing
// lines and exit 0 instead of being killed.
TEST_F(SilentUpstreamTest, StopIsBoundedWhileHandlersWaitUpstream) {
  for (const auto& s : Queries(3, 1s)) {
    EXPECT_EQ(s.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << s.error_message();
  }
  const auto start = std::chrono::steady_clock::now();
  auto status = plugin_->Shutdown(4s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(*status, 0) << "killed after "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                        << " ms";
  EXPECT_TRUE(plugin_->WaitForStderr("Plugin server exited", 5s));
  EXPECT_TRUE(plugin_->WaitForStderr("Closing tracing", 5s));
  std::printf("stop with stuck handlers took %lld ms\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

// 150 calls waiting upstream at once: the process does not start a thread
// per call. The workers are bounded at 64; gRPC, tracing and the rest add
// a handful (measured about 10 at rest), counted with room to spare.
TEST_F(SilentUpstreamTest, FloodOfWaitingCallsSharesBoundedWorkers) {
  const pid_t pid = plugin_->pid();
  const long atRest = StatusField(pid, "Threads");
  const long rssAtRest = StatusField(pid, "VmRSS"), vmAtRest = StatusField(pid, "VmSize");
  ASSERT_GT(atRest, 0);
  for (const auto& s : Queries(150, 3s)) {
    EXPECT_EQ(s.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << s.error_message();
  }
  // The handlers are still waiting (the login's own limit is 10 s): their
  // threads are all there now.
  const long busy = StatusField(pid, "Threads");
  std::printf("with 150 waiting calls: threads %ld -> %ld, RSS %ld -> %ld kB, VM %ld -> %ld kB\n",
              atRest, busy, rssAtRest, StatusField(pid, "VmRSS"), vmAtRest,
              StatusField(pid, "VmSize"));
  EXPECT_LE(busy, atRest + 64 + 16);
  auto status = plugin_->Shutdown(4s);
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(*status, 0);
}

}  // namespace
