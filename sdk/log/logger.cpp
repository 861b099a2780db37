#include "sdk/log/logger.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <iterator>
#include <mutex>
#include <variant>

#include "sdk/json/escape.h"
#include "sdk/json/utf8.h"

namespace sdk::log {
namespace {

constexpr std::string_view kExtraKey = "EXTRA_VALUE_AT_END";
constexpr std::string_view kWarnText = "logging contained values that don't serialize to json";

std::mutex g_sink_mu;
Sink g_sink;  // guarded by g_sink_mu; empty means standard error

void WriteStderr(std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(2, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report to
    }
    p += n;
    left -= size_t(n);
  }
}

void AppendTwo(std::string& out, int v) {
  out += char('0' + v / 10);
  out += char('0' + v % 10);
}

void AppendTimestamp(std::string& out, std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto us = duration_cast<microseconds>(when.time_since_epoch()).count();
  time_t secs = time_t(us / 1000000);
  long frac = long(us % 1000000);
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  struct tm tm;
  localtime_r(&secs, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ld", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  out.append(buf, size_t(n));
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
    return;
  }
  out += off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  AppendTwo(out, int(off / 3600));
  out += ':';
  AppendTwo(out, int(off / 60 % 60));
}

struct Member {
  std::string name;
  std::string json;
};

}  // namespace

std::string_view LevelName(Level level) noexcept {
  switch (level) {
    case Level::kTrace: return "trace";
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
  }
  return "info";
}

std::string FormatLine(Level level, std::string_view msg, std::span<const Value> attrs,
                       std::span<const Value> items, std::chrono::system_clock::time_point when) {
  std::vector<Member> members;
  members.reserve(3 + (attrs.size() + items.size() + 1) / 2);
  bool serializable = true;

  // The fields of an error given as a value, and of the errors it wraps:
  // they come first, so that a pair given with the entry wins over them,
  // and the outermost error's over an inner one's.
  std::vector<Member> errorFields;
  auto addErrorFields = [&](const Error& err) {
    std::vector<Member> chain;
    for (Error e = err; e; e = e.cause()) {
      for (const auto& [key, value] : e.fields()) {
        Member m;
        json::AppendSanitizedUtf8(m.name, key);
        json::AppendQuoted(m.json, value);
        chain.push_back(std::move(m));
      }
    }
    errorFields.insert(errorFields.begin(), std::make_move_iterator(chain.rbegin()),
                       std::make_move_iterator(chain.rend()));
  };
  auto add_pairs = [&](std::span<const Value> kv) {
    for (size_t i = 0; i < kv.size(); i += 2) {
      Member m;
      const Value* v;
      if (i + 1 < kv.size()) {
        // Sorted and compared as written: two keys whose bad bytes both
        // become U+FFFD are one name, not two members of the same name.
        json::AppendSanitizedUtf8(m.name, kv[i].Text());
        v = &kv[i + 1];
      } else {
        m.name = kExtraKey;
        v = &kv[i];
      }
      if (!v->AppendJson(m.json)) serializable = false;
      members.push_back(std::move(m));
      if (const auto* err = std::get_if<Error>(&v->storage())) addErrorFields(*err);
    }
  };
  // Attributes and items form one list, as if the items were appended to
  // the attributes; an odd attribute list pairs with the first item.
  if (attrs.size() % 2 == 0) {
    add_pairs(attrs);
    add_pairs(items);
  } else {
    std::vector<Value> all(attrs.begin(), attrs.end());
    all.insert(all.end(), items.begin(), items.end());
    add_pairs(all);
  }

  members.insert(members.begin(), std::make_move_iterator(errorFields.begin()),
                 std::make_move_iterator(errorFields.end()));

  std::string levelJson, msgJson, tsJson;
  json::AppendQuoted(levelJson, LevelName(level));
  json::AppendQuoted(msgJson, msg);
  tsJson += '"';
  AppendTimestamp(tsJson, when);
  tsJson += '"';

  if (!serializable) {
    members.clear();
    std::string w;
    json::AppendQuoted(w, kWarnText);
    members.push_back({"@warn", std::move(w)});
  }
  members.push_back({"@level", std::move(levelJson)});
  members.push_back({"@message", std::move(msgJson)});
  members.push_back({"@timestamp", std::move(tsJson)});

  // Byte order of names; for a repeated name the last one given wins. The
  // framework's own members were added last, so they win over pairs that
  // reuse their names.
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.name < b.name; });
  std::string out;
  size_t size = 2;
  for (const auto& m : members) size += m.name.size() + m.json.size() + 8;
  out.reserve(size);
  out += '{';
  bool first = true;
  for (size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].name == members[i].name) continue;
    if (!first) out += ',';
    first = false;
    json::AppendQuoted(out, members[i].name);
    out += ':';
    out += members[i].json;
  }
  out += "}\n";
  return out;
}

Logger Logger::With(std::initializer_list<Value> items) const {
  return With(std::span<const Value>(items.begin(), items.size()));
}

Logger Logger::With(std::span<const Value> items) const {
  auto attrs = std::make_shared<std::vector<Value>>();
  if (attrs_) *attrs = *attrs_;
  attrs->insert(attrs->end(), items.begin(), items.end());
  Logger l;
  l.attrs_ = std::move(attrs);
  return l;
}

const std::vector<Value>& Logger::attributes() const {
  static const std::vector<Value> none;
  return attrs_ ? *attrs_ : none;
}

void Logger::Log(Level level, std::string_view msg, std::span<const Value> items) const {
  if (level < Level::kDebug) return;
  const std::string line =
      FormatLine(level, msg, attributes(), items, std::chrono::system_clock::now());
  std::lock_guard lock(g_sink_mu);
  if (g_sink) {
    g_sink(line);
  } else {
    WriteStderr(line);
  }
}

const Logger& Default() {
  static const Logger logger;
  return logger;
}

void SetSink(Sink sink) {
  std::lock_guard lock(g_sink_mu);
  g_sink = std::move(sink);
}

}  // namespace sdk::log
