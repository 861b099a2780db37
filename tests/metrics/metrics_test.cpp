#include "sdk/metrics/metrics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "sdk/metrics/process_collector.h"

namespace {

using namespace std::chrono_literals;

struct PromtoolResult {
  int status = -1;
  std::string output;
};

// Runs the Prometheus project's own parser and linter over a text.
PromtoolResult CheckWithPromtool(const std::string& text) {
  auto path = std::filesystem::temp_directory_path() /
              ("metrics-" + std::to_string(getpid()) + ".txt");
  std::ofstream(path) << text;
  PromtoolResult r;
  std::string cmd = "promtool check metrics < " + path.string() + " 2>&1";
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) r.output.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  std::filesystem::remove(path);
  return r;
}

bool HavePromtool() { return std::system("command -v promtool >/dev/null 2>&1") == 0; }

// The value of the one sample line that starts with `series` followed by a
// blank, or NaN when there is no such line.
double Sample(const std::string& text, const std::string& series) {
  size_t pos = 0;
  while ((pos = text.find(series + " ", pos)) != std::string::npos) {
    if (pos == 0 || text[pos - 1] == '\n') return std::stod(text.substr(pos + series.size() + 1));
    pos += series.size();
  }
  return std::nan("");
}

TEST(Gather, RequestAndProcessMetrics) {
  sdk::metrics::ObserveRequest("callResource", "ok", "plugin", 3ms);
  sdk::metrics::ObserveRequest("callResource", "ok", "plugin", 300ms);
  sdk::metrics::ObserveRequest("checkHealth", "error", "downstream", 1ms);
  // Label values that the text format has to escape.
  sdk::metrics::ObserveRequest("we\"ird\\end\npoint", "ok", "plugin", 1ms);
  sdk::metrics::SetActiveInstances(3);

  const std::string text = sdk::metrics::Gather();
  EXPECT_EQ(Sample(text, R"(grafana_plugin_request_total{endpoint="callResource",status="ok",status_source="plugin"})"), 2);
  EXPECT_EQ(Sample(text, R"(grafana_plugin_request_total{endpoint="checkHealth",status="error",status_source="downstream"})"), 1);
  EXPECT_EQ(Sample(text, R"(grafana_plugin_request_duration_seconds_count{endpoint="callResource",status="ok",status_source="plugin"})"), 2);
  EXPECT_NEAR(Sample(text, R"(grafana_plugin_request_duration_seconds_sum{endpoint="callResource",status="ok",status_source="plugin"})"), 0.303, 1e-9);
  EXPECT_EQ(Sample(text, R"(grafana_plugin_request_duration_seconds_bucket{endpoint="callResource",status="ok",status_source="plugin",le="0.005"})"), 1);
  EXPECT_EQ(Sample(text, "plugins_active_instances"), 3);
  EXPECT_EQ(Sample(text, R"(grafana_plugin_request_total{endpoint="we\"ird\\end\npoint",status="ok",status_source="plugin"})"), 1);

  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                           "process_virtual_memory_bytes", "process_open_fds",
                           "process_max_fds", "process_start_time_seconds"}) {
    EXPECT_GE(Sample(text, name), 0) << name;
  }
  EXPECT_GT(Sample(text, "process_resident_memory_bytes"), 0);
  const double start = Sample(text, "process_start_time_seconds");
  const double now = std::chrono::duration<double>(
      std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(start, now + 1);
  EXPECT_GT(start, now - 24 * 3600);
}

// Only the format check needs the Prometheus project's own parser.
TEST(Gather, IsValidExpositionText) {
  if (!HavePromtool()) GTEST_SKIP() << "promtool not installed (scripts/setup.sh)";
  sdk::metrics::ObserveRequest("formatCheck", "ok", "plugin", 2ms);
  // Label values that the text format has to escape.
  sdk::metrics::ObserveRequest("format\"Check\\\n", "ok", "plugin", 1ms);
  sdk::metrics::SetActiveInstances(1);
  const std::string text = sdk::metrics::Gather();
  auto check = CheckWithPromtool(text);
  EXPECT_EQ(check.status, 0) << check.output << "\n---\n" << text;
}

TEST(Gather, PromtoolRejectsBrokenText) {
  // Guards the check above: a parser that accepted anything would prove nothing.
  if (!HavePromtool()) GTEST_SKIP() << "promtool not installed";
  EXPECT_NE(CheckWithPromtool("# TYPE a_total counter\na_total{x=\"1} 1\n").status, 0);
}

TEST(Gather, ActiveInstancesFromASourceAskedAtEachGather) {
  int64_t live = 2;
  sdk::metrics::SetActiveInstancesSource([&live] { return live; });
  EXPECT_EQ(Sample(sdk::metrics::Gather(), "plugins_active_instances"), 2);
  live = 5;
  EXPECT_EQ(Sample(sdk::metrics::Gather(), "plugins_active_instances"), 5);
  sdk::metrics::SetActiveInstancesSource(nullptr);
  sdk::metrics::SetActiveInstances(1);
  EXPECT_EQ(Sample(sdk::metrics::Gather(), "plugins_active_instances"), 1);
}

TEST(ObserveRequest, ConcurrentCallsAreAllCounted) {
  constexpr int kThreads = 8, kCalls = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Half the threads share a label set, the rest race to create new ones.
      const std::string endpoint = t % 2 ? "concurrent" : "concurrent" + std::to_string(t);
      for (int i = 0; i < kCalls; ++i) {
        sdk::metrics::ObserveRequest(endpoint, "ok", "plugin", 1ms);
      }
    });
  }
  for (auto& th : threads) th.join();
  const std::string text = sdk::metrics::Gather();
  EXPECT_EQ(Sample(text, R"(grafana_plugin_request_total{endpoint="concurrent",status="ok",status_source="plugin"})"),
            kThreads / 2 * kCalls);
  EXPECT_EQ(Sample(text, R"(grafana_plugin_request_total{endpoint="concurrent0",status="ok",status_source="plugin"})"),
            kCalls);
}

class ProcessCollectorFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("proc-" + std::to_string(getpid()));
    std::filesystem::create_directories(root_ / "fd");
    for (int i = 0; i < 3; ++i) std::ofstream(root_ / "fd" / std::to_string(i)) << "";
    std::ofstream(root_ / "limits")
        << "Limit                     Soft Limit           Hard Limit           Units\n"
        << "Max cpu time              unlimited            unlimited            seconds\n"
        << "Max open files            1024                 524288               files\n";
    std::ofstream(root_ / "procstat") << "cpu  1 2 3\nbtime 1700000000\nprocesses 5\n";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::map<std::string, double> Collect(const std::string& stat) {
    std::ofstream(root_ / "stat") << stat;
    sdk::metrics::ProcessCollector c(root_.string(), (root_ / "procstat").string());
    std::map<std::string, double> values;
    for (const auto& f : c.Collect()) {
      const auto& m = f.metric.at(0);
      values[f.name] = f.type == prometheus::MetricType::Counter ? m.counter.value : m.gauge.value;
    }
    return values;
  }

  std::filesystem::path root_;
};

TEST_F(ProcessCollectorFixture, ReadsStatFieldsPastAnAwkwardCommandName) {
  const double ticks = double(sysconf(_SC_CLK_TCK));
  const double page = double(sysconf(_SC_PAGESIZE));
  // The command name holds blanks and parentheses; fields are counted from
  // the last ')'.
  auto v = Collect(
      "4242 (a) b (c 1 2) S 1 4242 4242 0 -1 4194560 100 0 0 0 " +
      std::to_string(int(ticks * 3)) + " " + std::to_string(int(ticks)) +
      " 0 0 20 0 7 0 " + std::to_string(int(ticks * 50)) + " 123456789 300 "
      "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n");
  EXPECT_DOUBLE_EQ(v["process_cpu_seconds_total"], 4.0);
  EXPECT_DOUBLE_EQ(v["process_virtual_memory_bytes"], 123456789);
  EXPECT_DOUBLE_EQ(v["process_resident_memory_bytes"], 300 * page);
  EXPECT_DOUBLE_EQ(v["process_start_time_seconds"], 1700000050);
  EXPECT_DOUBLE_EQ(v["process_max_fds"], 1024);
  EXPECT_DOUBLE_EQ(v["process_open_fds"], 3);
}

TEST_F(ProcessCollectorFixture, LeavesOutWhatCannotBeRead) {
  auto v = Collect("garbage without parentheses\n");
  EXPECT_FALSE(v.contains("process_cpu_seconds_total"));
  EXPECT_FALSE(v.contains("process_start_time_seconds"));
  EXPECT_TRUE(v.contains("process_open_fds"));
}

}  // namespace
