#include "sdk/profiling/profiling.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "sdk/log/logger.h"

namespace {

using sdk::Error;
using namespace std::chrono_literals;

const char* const kEnv[] = {"GF_PLUGIN_PROFILING_ENABLED", "GF_PLUGINS_PROFILER",
                            "GF_PLUGIN_PROFILING_PORT", "GF_PLUGINS_PROFILER_PORT"};

class ProfilingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : kEnv) unsetenv(n);
    sdk::log::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      logs_ += line;
    });
  }
  void TearDown() override {
    sdk::profiling::Stop();
    for (const char* n : kEnv) unsetenv(n);
    sdk::log::SetSink(nullptr);
  }
  std::string Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }

  std::mutex mu_;
  std::string logs_;  // guarded by mu_
};

// The local address of the listening TCP socket on `port`, from the
// kernel's table, as hex "AABBCCDD" (0100007F is 127.0.0.1).
std::string ListenAddressOf(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state;
    f >> slot >> local >> remote >> state;
    if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == want) {
      return local.substr(0, local.size() - 5);
    }
  }
  return "";
}

TEST_F(ProfilingTest, SwitchRules) {
  struct Case {
    const char* enabled;   // GF_PLUGIN_PROFILING_ENABLED, nullptr = unset
    const char* profiler;  // GF_PLUGINS_PROFILER, nullptr = unset
    bool on;
  } cases[] = {
      {nullptr, nullptr, false},
      {"true", nullptr, true},
      {"false", nullptr, false},
      {"1", nullptr, false},
      {"true", "other-plugin", false},  // the older switch alone decides
      {nullptr, "my-plugin", true},
      {"false", "my-plugin", true},
      {"true", "", false},
  };
  for (const auto& c : cases) {
    for (const char* n : kEnv) unsetenv(n);
    if (c.enabled) setenv("GF_PLUGIN_PROFILING_ENABLED", c.enabled, 1);
    if (c.profiler) setenv("GF_PLUGINS_PROFILER", c.profiler, 1);
    setenv("GF_PLUGIN_PROFILING_PORT", "0", 1);
    Error err = sdk::profiling::StartFromEnvironment("my-plugin");
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(sdk::profiling::Port() != 0, c.on)
        << (c.enabled ? c.enabled : "-") << " / " << (c.profiler ? c.profiler : "-");
    sdk::profiling::Stop();
  }
}

TEST_F(ProfilingTest, ServesPagesOnLoopbackOnly) {
  setenv("GF_PLUGIN_PROFILING_ENABLED", "true", 1);
  setenv("GF_PLUGIN_PROFILING_PORT", "0", 1);
  ASSERT_FALSE(sdk::profiling::StartFromEnvironment("my-plugin"));
  const int port = sdk::profiling::Port();
  ASSERT_GT(port, 0);
  EXPECT_NE(Logs().find("\"@message\":\"Profiling enabled\""), std::string::npos) << Logs();
  EXPECT_NE(Logs().find("\"port\":" + std::to_string(port)), std::string::npos) << Logs();
  EXPECT_EQ(ListenAddressOf(port), "0100007F");

  httplib::Client client("127.0.0.1", port);
  struct Page {
    const char* path;
    const char* contains;
  } pages[] = {
      {"/debug/pprof/", "href=\"threads\""},
      {"/debug/pprof/cmdline", "metrics_tests"},
      {"/debug/pprof/status", "VmRSS:"},
      {"/debug/pprof/threads", "threads: "},
      {"/debug/pprof/metrics", "process_open_fds"},
  };
  for (const auto& p : pages) {
    auto res = client.Get(p.path);
    ASSERT_TRUE(res) << p.path;
    EXPECT_EQ(res->status, 200) << p.path;
    EXPECT_NE(res->body.find(p.contains), std::string::npos) << p.path << ":\n" << res->body;
  }
  auto missing = client.Get("/debug/pprof/heap");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  // The bare prefix moves to the index; HEAD has the headers only; nothing
  // else than GET and HEAD is served.
  auto bare = client.Get("/debug/pprof");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 301);
  EXPECT_EQ(bare->get_header_value("Location"), "/debug/pprof/");
  auto head = client.Head("/debug/pprof/status");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
  auto post = client.Post("/debug/pprof/status", "x", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
}

// A client that connects and sends nothing does not hold up the others.
TEST_F(ProfilingTest, SilentClientDoesNotBlockOthers) {
  setenv("GF_PLUGIN_PROFILING_ENABLED", "true", 1);
  setenv("GF_PLUGIN_PROFILING_PORT", "0", 1);
  ASSERT_FALSE(sdk::profiling::StartFromEnvironment("my-plugin"));
  const int port = sdk::profiling::Port();
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(5, 0);
  auto res = client.Get("/debug/pprof/status");
  ::close(silent);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// Clients that trickle a request head a byte at a time, one more than
// there are serving threads, are cut off when the head's time is up; a
// normal request is answered after that.
TEST_F(ProfilingTest, TricklingClientsAreCutOffAtTheHeadDeadline) {
  setenv("GF_PLUGIN_PROFILING_ENABLED", "true", 1);
  setenv("GF_PLUGIN_PROFILING_PORT", "0", 1);
  ASSERT_FALSE(sdk::profiling::StartFromEnvironment("my-plugin"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(sdk::profiling::Port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> slow;
  for (int i = 0; i < 5; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    slow.push_back(fd);
  }
  // A byte every half second: well within any one read's time limit.
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::thread trickle([&] {
    const std::string head = "GET /debug/pprof/status HTTP/1.1\r\nX-Long: ";
    std::unique_lock lock(mu);
    for (size_t i = 0; !cv.wait_for(lock, 500ms, [&] { return stop; }); ++i) {
      for (int fd : slow) ::send(fd, &head[std::min(i, head.size() - 1)], 1, MSG_NOSIGNAL);
    }
  });

  httplib::Client client("127.0.0.1", sdk::profiling::Port());
  client.set_read_timeout(20, 0);
  auto res = client.Get("/debug/pprof/status");
  {
    std::lock_guard lock(mu);
    stop = true;
  }
  cv.notify_all();
  trickle.join();
  // Each trickling client finds its connection closed, with no answer.
  for (int fd : slow) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, res ? 10000 : 0), 1);
    char c;
    EXPECT_LE(::recv(fd, &c, 1, MSG_DONTWAIT), 0);
    ::close(fd);
  }
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(ProfilingTest, PortChoiceAndFailures) {
  setenv("GF_PLUGIN_PROFILING_ENABLED", "true", 1);
  // The older port variable is read first.
  setenv("GF_PLUGINS_PROFILER_PORT", "0", 1);
  setenv("GF_PLUGIN_PROFILING_PORT", "not-a-port", 1);
  ASSERT_FALSE(sdk::profiling::StartFromEnvironment("my-plugin"));
  const int taken = sdk::profiling::Port();
  EXPECT_GT(taken, 0);

  // A port in use is an error the caller can log and go past.
  sdk::profiling::Stop();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  unsetenv("GF_PLUGINS_PROFILER_PORT");
  setenv("GF_PLUGIN_PROFILING_PORT", std::to_string(ntohs(addr.sin_port)).c_str(), 1);
  Error busy = sdk::profiling::StartFromEnvironment("my-plugin");
  close(fd);
  ASSERT_TRUE(busy);
  EXPECT_NE(busy.message().find("cannot listen"), std::string::npos) << busy.message();
  EXPECT_EQ(sdk::profiling::Port(), 0);

  for (const char* bad : {"70000", "-1", "60 60", "abc"}) {
    setenv("GF_PLUGIN_PROFILING_PORT", bad, 1);
    Error err = sdk::profiling::StartFromEnvironment("my-plugin");
    ASSERT_TRUE(err) << bad;
    EXPECT_NE(err.message().find("invalid port"), std::string::npos) << err.message();
  }
}

}  // namespace
