// The host log's line format, its sink and its behaviour under concurrency.
#include "sdk/log/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace sdk::log {
namespace {

using namespace std::chrono;

// Sets TZ for the duration of a test and restores it afterwards.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// 2026-03-04 05:06:07.000123 UTC.
const system_clock::time_point kWhen =
    sys_days{year{2026} / 3 / 4} + hours{5} + minutes{6} + seconds{7} + microseconds{123};

std::string Line(Level level, std::string_view msg, std::initializer_list<Value> items,
                 std::initializer_list<Value> attrs = {}) {
  return FormatLine(level, msg, std::span<const Value>(attrs.begin(), attrs.size()),
                    std::span<const Value>(items.begin(), items.size()), kWhen);
}

TEST(HostLogFormat, Timestamp) {
  struct Case {
    const char* tz;  // POSIX form, so no time zone database is needed
    system_clock::time_point when;
    const char* want;
  };
  const Case cases[] = {
      {"UTC0", kWhen, "2026-03-04T05:06:07.000123Z"},
      {"IST-5:30", kWhen, "2026-03-04T10:36:07.000123+05:30"},
      {"NST3:30", kWhen, "2026-03-04T01:36:07.000123-03:30"},
      {"XYZ-14", kWhen, "2026-03-04T19:06:07.000123+14:00"},
      {"UTC0", kWhen + nanoseconds{999}, "2026-03-04T05:06:07.000123Z"},  // truncated
      {"UTC0", system_clock::time_point{} - milliseconds{500}, "1969-12-31T23:59:59.500000Z"},
      {"GMT0BST,M3.5.0/1,M10.5.0", sys_days{year{2026} / 7 / 1} + hours{12},
       "2026-07-01T13:00:00.000000+01:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedTz tz(c.tz);
    const std::string line = FormatLine(Level::kInfo, "m", {}, {}, c.when);
    EXPECT_EQ(line, std::string(R"({"@level":"info","@message":"m","@timestamp":")") + c.want +
                        "\"}\n");
  }
}

TEST(HostLogFormat, MembersInByteOrderAndEscaped) {
  ScopedTz tz("UTC0");
  EXPECT_EQ(Line(Level::kError, "Failed <a> & <b>",
                 {"zeta", 1, "Alpha", "x<y>&z", "_u", true, "1st", nullptr, "\u00e9", "raw \u00e9"}),
            "{\"1st\":null,\"@level\":\"error\",\"@message\":\"Failed \\u003ca\\u003e \\u0026 "
            "\\u003cb\\u003e\",\"@timestamp\":\"2026-03-04T05:06:07.000123Z\",\"Alpha\":"
            "\"x\\u003cy\\u003e\\u0026z\",\"_u\":true,\"zeta\":1,\"\u00e9\":\"raw \u00e9\"}\n");
}

TEST(HostLogFormat, Values) {
  ScopedTz tz("UTC0");
  struct Case {
    Value value;
    const char* json;
  };
  const Case cases[] = {
      {Value("text\n\"q\""), R"("text\n\"q\"")"},
      {Value(std::string("a\xff")), "\"a\uFFFD\""},
      {Value(-42), "-42"},
      {Value(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Value(false), "false"},
      {Value(1.5), "1.5"},
      {Value(100.0), "100"},
      {Value(-0.0), "-0"},
      {Value(1e21), "1e+21"},
      {Value(1e-7), "1e-7"},
      {Value(0.000001), "0.000001"},
      {Value(std::vector<std::string>{"a", "<b>"}), R"(["a","\u003cb\u003e"])"},
      {Value(Error::Wrap("login: %w", Error::New("refused <403>"))),
       R"("login: refused \u003c403\u003e")"},
      {Value(Error()), "null"},
      {Value(), "null"},
      {Value(static_cast<const char*>(nullptr)), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const std::string line = FormatLine(Level::kDebug, "m", {}, {{"v", c.value}}, kWhen);
    const std::string want = std::string(",\"v\":") + c.json + "}\n";
    ASSERT_GE(line.size(), want.size());
    EXPECT_EQ(line.substr(line.size() - want.size()), want) << line;
  }
}

TEST(HostLogFormat, OddItemListAndAttributes) {
  ScopedTz tz("UTC0");
  const std::string head = R"({"@level":"warn","@message":"m","@timestamp":"2026-03-04T05:06:07.000123Z")";
  EXPECT_EQ(Line(Level::kWarn, "m", {"a", 1, "lonely"}),
            head + R"(,"EXTRA_VALUE_AT_END":"lonely","a":1})" "\n");
  EXPECT_EQ(Line(Level::kWarn, "m", {"only"}), head + R"(,"EXTRA_VALUE_AT_END":"only"})" "\n");
  // Attributes come first; an item with the same key wins over them.
  EXPECT_EQ(Line(Level::kWarn, "m", {"k", "item", "b", 2}, {"k", "attr", "c", 3}),
            head + R"(,"b":2,"c":3,"k":"item"})" "\n");
  // An odd attribute list pairs its last value with the first item.
  EXPECT_EQ(Line(Level::kWarn, "m", {"v", "x", "y"}, {"k"}), head + R"(,"k":"v","x":"y"})" "\n");
  // The entry's own members are not replaced by pairs of the same name.
  EXPECT_EQ(Line(Level::kWarn, "m", {"@message", "other"}), head + "}\n");
}

// Keys are written with bad bytes replaced; they are ordered and told apart
// as written, so the line never holds one name twice or out of order.
TEST(HostLogFormat, KeysWithBadBytesAreOrderedAndMergedAsWritten) {
  ScopedTz tz("UTC0");
  const std::string head = R"({"@level":"info","@message":"m","@timestamp":"2026-03-04T05:06:07.000123Z")";
  EXPECT_EQ(Line(Level::kInfo, "m", {"\xff", 1, "\xef\xbf\xbe", 2, "\xfe", 3}),
            head + ",\"\uFFFD\":3,\"\uFFFE\":2}\n");
}

TEST(HostLogFormat, UnserialisableValueDropsPairs) {
  ScopedTz tz("UTC0");
  const std::string want =
      R"({"@level":"error","@message":"m","@timestamp":"2026-03-04T05:06:07.000123Z",)"
      R"("@warn":"logging contained values that don't serialize to json"})"
      "\n";
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(Line(Level::kError, "m", {"ok", "fine", "bad", bad}), want);
    EXPECT_EQ(Line(Level::kError, "m", {"ok", "fine"}, {"bad", bad}), want);
  }
}

// Captures lines through the sink while alive.
class Capture {
 public:
  Capture() {
    SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~Capture() { SetSink(nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

TEST(HostLogger, LevelsWithAndSink) {
  Capture cap;
  const Logger& log = Default();
  log.Trace("Dropped");
  log.Debug("Debug line", {"k", 1});
  log.Info("Info line");
  log.Warn("Warn line");
  log.Error("Error line", {"error", Error::New("boom")});
  log.With({"pluginId", "p"}).Info("With line", {"n", 2});
  const auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 5u);
  const char* want[][2] = {{"debug", "Debug line"},
                           {"info", "Info line"},
                           {"warn", "Warn line"},
                           {"error", "Error line"},
                           {"info", "With line"}};
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].rfind(std::string(R"({"@level":")") + want[i][0] +
                                 R"(","@message":")" + want[i][1] + "\",",
                             0),
              0u)
        << lines[i];
    EXPECT_EQ(lines[i].back(), '\n');
    EXPECT_EQ(lines[i].find('\n'), lines[i].size() - 1);
  }
  EXPECT_NE(lines[0].find(R"("k":1)"), std::string::npos);
  EXPECT_NE(lines[3].find(R"("error":"boom")"), std::string::npos);
  EXPECT_NE(lines[4].find(R"("n":2,"pluginId":"p")"), std::string::npos);
}

// Lines larger than a pipe's buffer, written from several threads to the
// real standard error (a pipe here), arrive whole and one after another.
TEST(HostLogger, ConcurrentLinesToStandardErrorNeverInterleave) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int saved = dup(2);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(fds[1], 2), 2);
  close(fds[1]);

  std::string received;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) received.append(buf, size_t(n));
  });

  constexpr int kThreads = 4, kLines = 20;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      const std::string payload(100000, char('a' + t));
      for (int i = 0; i < kLines; ++i) Default().Info("Line", {"t", t, "i", i, "p", payload});
    });
  }
  for (auto& w : writers) w.join();
  dup2(saved, 2);  // closes the pipe's last write end, so the reader sees EOF
  close(saved);
  reader.join();
  close(fds[0]);

  std::set<std::pair<int, int>> seen;
  size_t start = 0;
  while (start < received.size()) {
    const size_t end = received.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = received.substr(start, end - start);
    start = end + 1;
    const size_t p = line.find(R"("p":")");
    ASSERT_NE(p, std::string::npos);
    const char c = line[p + 5];
    EXPECT_EQ(line.substr(p + 5, 100000), std::string(100000, c));
    EXPECT_EQ(line.substr(p + 5 + 100000), "\",\"t\":" + std::to_string(c - 'a') + "}");
    const size_t i = line.find(R"("i":)");
    ASSERT_NE(i, std::string::npos);
    seen.emplace(c - 'a', std::stoi(line.substr(i + 4)));
  }
  EXPECT_EQ(seen.size(), size_t(kThreads * kLines));
}

}  // namespace
}  // namespace sdk::log
