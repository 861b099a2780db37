// Load through the real executable: many organisations at once while their
// settings are saved again (instances replaced, old ones disposed later),
// a shutdown in the middle of it, interrupts during it.
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <latch>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "sdk/core/sanitizers.h"
#include "tests/faults/upstream_world.h"

namespace faults {
namespace {

using namespace std::chrono_literals;

// The host waits 2 s for a plugin to exit after Shutdown. A sanitizer build
// of the plugin does several times the work at exit (leak scan, slower
// teardown of hundreds of calls: 1.6–1.9 s on a quiet machine, 5 s with
// another suite running beside it), which the shipped executable does not
// do; the 2 s bound is checked in the ordinary build, the sanitizer build
// checks that the exit comes, clean.
#if defined(SDK_ASAN) || defined(SDK_TSAN)
constexpr auto kExitBound = 10s;
#else
constexpr auto kExitBound = 2s;
#endif

constexpr int kOrgs = 50;

// Resource calls across kOrgs organisations, all started at once, while a
// saver thread keeps saving the organisations' settings again.
class Load {
 public:
  Load(sdk::hostclient::PluginProcess& plugin, int calls) : plugin_(plugin), answers_(calls) {
    for (auto& t : saved_) t = 1;
  }

  void Start() {
    saver_ = std::thread([this] {
      std::mt19937 rng(7);
      while (!stop_) {
        ++saved_[rng() % kOrgs];
        ++saves_;
        std::this_thread::sleep_for(5ms);
      }
    });
    callers_.reserve(answers_.size());
    for (size_t i = 0; i < answers_.size(); ++i) {
      callers_.emplace_back([this, i] {
        ready_.arrive_and_wait();
        answers_[i] = Call(i);
      });
    }
  }

  void Join() {
    for (auto& t : callers_) t.join();
    stop_ = true;
    saver_.join();
  }

  int Org(size_t i) const { return int(i % kOrgs) + 1; }
  const char* Kind(size_t i) const {
    static const char* kKinds[] = {"query", "query", "query", "ping", "echo"};
    return kKinds[i % 5];
  }

  // Whether call i got the answer meant for its organisation.
  ::testing::AssertionResult Right(size_t i) const {
    const auto& a = answers_[i];
    const std::string org = std::to_string(Org(i));
    if (!a.status.ok()) return ::testing::AssertionFailure() << a.status.error_message();
    if (a.code() != 200) return ::testing::AssertionFailure() << a.code() << " " << a.body();
    const std::string kind = Kind(i);
    const std::string body = a.body();
    if (kind == "query" && body.find("\"auth\":\"Bearer tok-client-" + org + "-") == std::string::npos) {
      return ::testing::AssertionFailure() << "org " << org << " got " << body;
    }
    if (kind == "ping" && body != R"({"message": "ok"})") return ::testing::AssertionFailure() << body;
    if (kind == "echo" && body != EchoMessage(i) + "\n") {
      return ::testing::AssertionFailure() << "org " << org << " got " << body;
    }
    return ::testing::AssertionSuccess();
  }

  const std::vector<sdk::hostclient::ResourceAnswer>& answers() const { return answers_; }
  int saves() const { return saves_; }

 private:
  std::string EchoMessage(size_t i) const {
    return R"({"message":"org )" + std::to_string(Org(i)) + " call " + std::to_string(i) + "\"}";
  }

  sdk::hostclient::ResourceAnswer Call(size_t i) {
    auto call = OrgCall(Org(i), "example.test");
    call.lastUpdatedMS = saved_[Org(i) - 1].load();
    const std::string kind = Kind(i);
    if (kind == "query") return plugin_.CallResource(call, "POST", "/query", R"({"query":"{ me }"})");
    if (kind == "ping") return plugin_.CallResource(call, "GET", "/ping");
    return plugin_.CallResource(call, "POST", "/echo", EchoMessage(i));
  }

  sdk::hostclient::PluginProcess& plugin_;
  std::vector<sdk::hostclient::ResourceAnswer> answers_;
  std::array<std::atomic<int64_t>, kOrgs> saved_;
  std::atomic<int> saves_{0};
  std::atomic<bool> stop_{false};
  std::latch ready_{ptrdiff_t(answers_.size())};
  std::thread saver_;
  std::vector<std::thread> callers_;
};

// Waits until the count falls to at most `limit`; the last count seen.
size_t Settle(const std::function<size_t()>& count, size_t limit, std::chrono::seconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  size_t n = count();
  while (n > limit && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
    n = count();
  }
  return n;
}

// The first `n` error lines of the plugin's log.
std::string ErrorLines(const sdk::hostclient::PluginProcess& p, size_t n) {
  std::istringstream in(p.StderrText());
  std::string line, out;
  while (n > 0 && std::getline(in, line)) {
    if (line.find(R"("@level":"error")") == std::string::npos) continue;
    out += line + "\n";
    --n;
  }
  return out;
}

TEST(Load, ThousandCallsAcrossFiftyOrganisationsWhileSettingsAreSavedAgain) {
  UpstreamWorld world({"example.test"});
  auto plugin = world.StartPlugin();
  ASSERT_TRUE(plugin);
  const pid_t pid = plugin->pid();

  // Two rounds of the same load. The first grows what the process keeps
  // for good: gRPC's executor threads (up to twice the cores) and the
  // client's idle connections. After the second, once replaced instances
  // are disposed (5 s) and idle workers have ended (10 s), the process
  // holds no more threads or descriptors than after the first: nothing
  // grows with the calls served.
  size_t threadsAfterFirst = 0, fdsAfterFirst = 0;
  std::string afterFirst;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    Load load(*plugin, 1000);
    load.Start();
    load.Join();
    bool allRight = true;
    for (size_t i = 0; i < load.answers().size(); ++i) {
      EXPECT_TRUE(load.Right(i)) << "call " << i << " (" << load.Kind(i) << ")";
      allRight = allRight && load.Right(i);
    }
    if (!allRight) ADD_FAILURE() << "the plugin's errors:\n" << ErrorLines(*plugin, 10);
    EXPECT_GT(load.saves(), 0);
    if (round == 0) {
      std::this_thread::sleep_for(16s);
      threadsAfterFirst = ThreadCount(pid);
      fdsAfterFirst = OpenFdCount(pid);
      afterFirst = DescribeProcess(pid);
      continue;
    }
    const size_t threads = Settle([&] { return ThreadCount(pid); }, threadsAfterFirst, 30s);
    const size_t fds = Settle([&] { return OpenFdCount(pid); }, fdsAfterFirst, 30s);
    EXPECT_LE(threads, threadsAfterFirst) << "first: " << afterFirst << "\nnow: " << DescribeProcess(pid);
    EXPECT_LE(fds, fdsAfterFirst) << "first: " << afterFirst << "\nnow: " << DescribeProcess(pid);
  }

  auto status = plugin->Shutdown(kExitBound);
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(*status, 0) << plugin->StderrText().substr(0, 8192);
  const std::string log = plugin->StderrText();
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(log.find("tok-client"), std::string::npos);
}

TEST(Load, ShutdownInTheMiddleOfLoadEndsWithinTheGraceTime) {
  UpstreamWorld world({"example.test"});
  // Slow answers keep calls in flight when the shutdown comes.
  world.ScriptQuery("example.test", world.server().DelayHeaders(300ms,
      [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); }));
  auto plugin = world.StartPlugin();
  ASSERT_TRUE(plugin);

  Load load(*plugin, 300);
  load.Start();
  std::this_thread::sleep_for(500ms);
  const auto begun = std::chrono::steady_clock::now();
  auto status = plugin->Shutdown(kExitBound);
  const auto took = std::chrono::steady_clock::now() - begun;
  load.Join();  // every caller returns: answered, or failed by the transport
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(*status, 0) << plugin->StderrText().substr(0, 8192);
  EXPECT_LT(took, kExitBound);
  size_t answered = 0;
  for (const auto& a : load.answers()) {
    if (a.status.ok()) {
      ++answered;
      EXPECT_TRUE(a.code() == 200 || a.code() == 500) << a.code();
    }
  }
  std::printf("%zu of %zu calls answered before the shutdown, which took %lld ms\n", answered,
              load.answers().size(),
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

// A call whose upstream answers only after several seconds gets the drain
// time and no more: the exit still comes well within the host's 2 s, and
// that call fails instead of being answered.
TEST(Load, ShutdownDoesNotWaitForASlowUpstream) {
  UpstreamWorld world({"example.test"});
  std::atomic<bool> arrived{false};
  auto slow = world.server().DelayHeaders(5s, [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  world.ScriptQuery("example.test", [&](const httplib::Request& req, httplib::Response& res) {
    arrived = true;
    slow(req, res);
  });
  auto plugin = world.StartPlugin();
  ASSERT_TRUE(plugin);

  sdk::hostclient::ResourceAnswer answer;
  std::thread caller([&] {
    answer = plugin->CallResource(OrgCall(1, "example.test"), "POST", "/query", R"({"query":"{ me }"})");
  });
  for (int i = 0; i < 1000 && !arrived; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(arrived) << "the query never reached the upstream";
  const auto begun = std::chrono::steady_clock::now();
  auto status = plugin->Shutdown(kExitBound + 5s);
  const auto took = std::chrono::steady_clock::now() - begun;
  caller.join();
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(*status, 0);
  EXPECT_LT(took, kExitBound) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                              << " ms";
  EXPECT_FALSE(answer.status.ok() && answer.code() == 200)
      << "the slow call was answered: " << answer.code() << " " << answer.body();
}

TEST(Load, InterruptsDuringLoadAreIgnored) {
  UpstreamWorld world({"example.test"});
  auto plugin = world.StartPlugin();
  ASSERT_TRUE(plugin);

  Load load(*plugin, 300);
  load.Start();
  // One signal at a time: two sent before the first is handled arrive as
  // one, which a loaded machine shows.
  for (size_t i = 1; i <= 5; ++i) {
    plugin->Interrupt();
    ASSERT_EQ(WaitForLines(*plugin, "plugin received interrupt signal, ignoring", i), i);
  }
  load.Join();
  for (size_t i = 0; i < load.answers().size(); ++i) {
    EXPECT_TRUE(load.Right(i)) << "call " << i << " (" << load.Kind(i) << ")";
  }
  auto status = plugin->Shutdown(kExitBound);
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(*status, 0);
}

}  // namespace
}  // namespace faults
