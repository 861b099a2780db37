// The JSON writer, on maps and records of arbitrary texts (the login body,
// the echo answer).
//
// Checks: the output is valid UTF-8 and compact, holds no byte below 0x20
// and none of "<", ">", "&", U+2028 or U+2029 unescaped; an independent
// parser reads it back to the sanitised texts, map keys in ascending byte
// order; a record written to a stream ends in one line feed and our own
// reader takes it back from the stream.
#include <fuzzer/FuzzedDataProvider.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "sdk/json/reader.h"
#include "sdk/json/utf8.h"
#include "sdk/json/writer.h"
#include "tests/fuzz/check.h"

namespace {

std::string Sanitized(std::string_view s) {
  std::string out;
  sdk::json::AppendSanitizedUtf8(out, s);
  return out;
}

// Outside strings nothing but structure; inside them nothing a browser or
// a log reader could trip over.
void CheckEscaping(const std::string& out) {
  Check(sdk::json::IsValidUtf8(out));
  bool inString = false;
  for (size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    Check(c >= 0x20 && c != '<' && c != '>' && c != '&');
    if (c == 0xE2 && i + 2 < out.size() && static_cast<unsigned char>(out[i + 1]) == 0x80) {
      const auto c2 = static_cast<unsigned char>(out[i + 2]);
      Check(c2 != 0xA8 && c2 != 0xA9);
    }
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else {
      Check(c != ' ' && c != '\t' && c != '\n' && c != '\r');
      if (c == '"') inString = true;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::map<std::string, std::string> members;
  const size_t n = in.ConsumeIntegralInRange<size_t>(0, 6);
  for (size_t i = 0; i < n && in.remaining_bytes() > 0; ++i) {
    // Keys are our own names, valid UTF-8; values come from anywhere.
    std::string key = Sanitized(in.ConsumeRandomLengthString(64));
    members[std::move(key)] = in.ConsumeRandomLengthString(256);
  }
  const std::string message = in.ConsumeRemainingBytesAsString();

  // A map: keys in ascending byte order.
  const std::string written = sdk::json::WriteStringMap(members);
  CheckEscaping(written);
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(written, ec);
  Check(!ec && v.is_object());
  std::map<std::string, std::string> want;
  for (const auto& [k, val] : members) want[k] = Sanitized(val);
  const auto& obj = v.as_object();
  Check(obj.size() == want.size());
  auto expected = want.begin();
  for (const auto& m : obj) {
    Check(m.key() == expected->first);
    Check(m.value().is_string() && m.value().as_string() == expected->second);
    ++expected;
  }

  // A record written to a stream, as the echo answer is.
  const std::string line = sdk::json::WriteStringRecord({{"message", message}}, true);
  Check(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1);
  CheckEscaping(line.substr(0, line.size() - 1));
  std::string back;
  const std::string stream = line + line;  // a second value must not disturb the first
  Check(!sdk::json::ReadStream(stream, {sdk::json::Field("message", &back)}));
  Check(back == Sanitized(message));
  return 0;
}
