#include "tools/check/log_format.h"

#include <boost/json.hpp>

namespace check {
namespace {

std::string Text(const boost::json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// "2024-05-01T12:34:56.123456+02:00" -> "12:34:56.123"
std::string TimeOfDay(const std::string& ts) {
  auto t = ts.find('T');
  if (t == std::string::npos) return ts;
  return ts.substr(t + 1, 12);
}

std::string Value(const boost::json::value& v) {
  if (v.is_string()) {
    std::string s(v.as_string());
    bool plain = !s.empty() && s.find_first_of(" \t\n\"=") == std::string::npos;
    return plain ? s : boost::json::serialize(v);
  }
  return boost::json::serialize(v);
}

}  // namespace

std::string FormatLogLine(std::string_view line) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(line, ec);
  if (ec || !v.is_object()) return std::string(line);
  const auto& o = v.as_object();
  std::string level = Text(o, "@level");
  for (char& c : level) c = char(std::toupper(static_cast<unsigned char>(c)));
  level.resize(std::max<size_t>(level.size(), 5), ' ');
  std::string out = TimeOfDay(Text(o, "@timestamp")) + " " + level + " " + Text(o, "@message");
  bool first = true;
  for (const auto& [key, value] : o) {
    if (key == "@level" || key == "@message" || key == "@timestamp") continue;
    out += first ? "  " : " ";
    first = false;
    out += std::string(key) + "=" + Value(value);
  }
  return out;
}

}  // namespace check
