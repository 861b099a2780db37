// The host-log line writer with arbitrary keys and values.
//
// Checks: every entry is exactly one line of valid UTF-8 holding one JSON
// object; "@level", "@message" and "@timestamp" are always there; member
// names are unique and in ascending byte order; "<", ">" and "&" never
// appear unescaped; each pair's value is there under its key (text values
// sanitised), a lone last value under "EXTRA_VALUE_AT_END", and a value
// without a JSON form (a non-finite number) leaves only "@warn" and the
// three fixed members.
#include <fuzzer/FuzzedDataProvider.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "sdk/json/utf8.h"
#include "sdk/log/logger.h"
#include "tests/fuzz/check.h"

namespace {

using sdk::log::Value;

std::string Sanitized(std::string_view s) {
  std::string out;
  sdk::json::AppendSanitizedUtf8(out, s);
  return out;
}

Value MakeValue(FuzzedDataProvider& in, bool& serializable) {
  switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0: return Value();
    case 1: return Value(in.ConsumeBool());
    case 2: return Value(in.ConsumeIntegral<int64_t>());
    case 3: return Value(in.ConsumeIntegral<uint64_t>());
    case 4: {
      const double d = in.ConsumeFloatingPoint<double>();
      if (!std::isfinite(d)) serializable = false;
      return Value(d);
    }
    case 5: {
      std::vector<std::string> list(in.ConsumeIntegralInRange<size_t>(0, 3));
      for (auto& s : list) s = in.ConsumeRandomLengthString(32);
      return Value(std::move(list));
    }
    case 6: return Value(sdk::Error::New(in.ConsumeRandomLengthString(64)));
    default: return Value(in.ConsumeRandomLengthString(64));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const auto level = static_cast<sdk::log::Level>(in.ConsumeIntegralInRange<int>(1, 4));
  const std::string msg = in.ConsumeRandomLengthString(128);
  bool serializable = true;
  std::vector<Value> attrs(in.ConsumeIntegralInRange<size_t>(0, 3));
  for (auto& v : attrs) v = in.ConsumeBool() ? MakeValue(in, serializable)
                                             : Value(in.ConsumeRandomLengthString(16));
  std::vector<Value> items(in.ConsumeIntegralInRange<size_t>(0, 7));
  for (auto& v : items) v = in.ConsumeBool() ? MakeValue(in, serializable)
                                             : Value(in.ConsumeRandomLengthString(16));
  const auto when = std::chrono::system_clock::time_point(
      std::chrono::microseconds(in.ConsumeIntegralInRange<int64_t>(0, 4102444800'000000)));

  const std::string line = sdk::log::FormatLine(level, msg, attrs, items, when);
  Check(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1);
  Check(sdk::json::IsValidUtf8(line));
  Check(line.find_first_of("<>&") == std::string::npos);

  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(line, ec);
  Check(!ec && v.is_object());
  const auto& obj = v.as_object();
  std::string last;
  bool first = true;
  for (const auto& m : obj) {
    const std::string name(m.key());
    Check(first || last < name);
    first = false;
    last = name;
  }
  Check(obj.contains("@level") && obj.contains("@message") && obj.contains("@timestamp"));
  Check(obj.at("@level").as_string() == sdk::log::LevelName(level));
  Check(obj.at("@message").as_string() == Sanitized(msg));

  if (!serializable) {
    Check(obj.size() == 4 && obj.contains("@warn"));
    return 0;
  }
  Check(!obj.contains("@warn") || obj.size() >= 4);

  // Each key's last value (the fixed members win over pairs of their names).
  std::vector<Value> all(attrs);
  all.insert(all.end(), items.begin(), items.end());
  std::map<std::string, const Value*> want;
  for (size_t i = 0; i < all.size(); i += 2) {
    if (i + 1 < all.size()) {
      want[Sanitized(all[i].Text())] = &all[i + 1];
    } else {
      want["EXTRA_VALUE_AT_END"] = &all[i];
    }
  }
  for (const auto& [key, value] : want) {
    if (key == "@level" || key == "@message" || key == "@timestamp") continue;
    Check(obj.contains(key));
    if (const auto* s = std::get_if<std::string>(&value->storage())) {
      Check(obj.at(key).as_string() == Sanitized(*s));
    }
  }
  Check(obj.size() == want.size() + 3 - (want.count("@level") + want.count("@message") +
                                          want.count("@timestamp")));
  return 0;
}
