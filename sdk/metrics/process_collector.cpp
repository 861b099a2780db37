#include "sdk/metrics/process_collector.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

namespace sdk::metrics {
namespace {

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::optional<double> ParseNumber(std::string_view s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The fields of a stat line after the command name, which sits in
// parentheses and may itself hold blanks and parentheses: the last ')'
// ends it. fields[0] is the process state (field 3 of proc(5)).
std::vector<std::string_view> StatFields(std::string_view stat) {
  std::vector<std::string_view> fields;
  auto close = stat.rfind(')');
  if (close == std::string_view::npos) return fields;
  std::string_view rest = stat.substr(close + 1);
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\n')) ++i;
    size_t j = i;
    while (j < rest.size() && rest[j] != ' ' && rest[j] != '\n') ++j;
    if (j > i) fields.push_back(rest.substr(i, j - i));
    i = j;
  }
  return fields;
}

std::optional<double> StatField(const std::vector<std::string_view>& fields, size_t number) {
  if (number < 3 || number - 3 >= fields.size()) return std::nullopt;
  return ParseNumber(fields[number - 3]);
}

std::optional<double> BootTime(const std::string& procStat) {
  auto text = ReadFile(procStat);
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("btime ", 0) == 0) return ParseNumber(std::string_view(line).substr(6));
  }
  return std::nullopt;
}

// The soft limit of "Max open files" in a limits file.
std::optional<double> MaxOpenFiles(const std::string& limitsPath) {
  auto text = ReadFile(limitsPath);
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(14));
    std::string soft;
    fields >> soft;
    if (soft == "unlimited") return std::nullopt;
    return ParseNumber(soft);
  }
  return std::nullopt;
}

std::optional<double> OpenFds(const std::string& fdDir) {
  DIR* dir = opendir(fdDir.c_str());
  if (!dir) return std::nullopt;
  double n = 0;
  while (dirent* e = readdir(dir)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") ++n;
  }
  closedir(dir);
  return n;
}

void Add(std::vector<prometheus::MetricFamily>& out, const char* name, const char* help,
         prometheus::MetricType type, std::optional<double> value) {
  if (!value) return;
  prometheus::MetricFamily family{name, help, type, {}};
  prometheus::ClientMetric m;
  if (type == prometheus::MetricType::Counter) {
    m.counter.value = *value;
  } else {
    m.gauge.value = *value;
  }
  family.metric.push_back(std::move(m));
  out.push_back(std::move(family));
}

}  // namespace

ProcessCollector::ProcessCollector(std::string procRoot, std::string procStat)
    : procRoot_(std::move(procRoot)), procStat_(std::move(procStat)) {}

std::vector<prometheus::MetricFamily> ProcessCollector::Collect() const {
  using prometheus::MetricType;
  static const double ticks = double(sysconf(_SC_CLK_TCK));
  static const double pageSize = double(sysconf(_SC_PAGESIZE));

  std::optional<double> cpu, rss, vsize, start;
  if (auto stat = ReadFile(procRoot_ + "/stat")) {
    auto fields = StatFields(*stat);
    auto utime = StatField(fields, 14), stime = StatField(fields, 15);
    if (utime && stime && ticks > 0) cpu = (*utime + *stime) / ticks;
    if (auto v = StatField(fields, 23)) vsize = *v;
    if (auto v = StatField(fields, 24); v && pageSize > 0) rss = *v * pageSize;
    auto startTicks = StatField(fields, 22);
    auto boot = BootTime(procStat_);
    if (startTicks && boot && ticks > 0) start = *boot + *startTicks / ticks;
  }

  std::vector<prometheus::MetricFamily> out;
  Add(out, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
      MetricType::Counter, cpu);
  Add(out, "process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
      MaxOpenFiles(procRoot_ + "/limits"));
  Add(out, "process_open_fds", "Number of open file descriptors.", MetricType::Gauge,
      OpenFds(procRoot_ + "/fd"));
  Add(out, "process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
      rss);
  Add(out, "process_start_time_seconds",
      "Start time of the process since unix epoch in seconds.", MetricType::Gauge, start);
  Add(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge,
      vsize);
  return out;
}

}  // namespace sdk::metrics
