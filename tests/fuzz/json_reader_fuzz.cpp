// The JSON reader, on whole texts (settings, login answers) and on streams
// (the echo input), and the writer's output read back.
//
// Checks, besides the sanitizers: strings read are valid UTF-8; a stream
// reading agrees with a whole reading whenever the whole reading succeeds;
// whatever the writer writes reads back as the sanitised input.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sdk/json/reader.h"
#include "sdk/json/utf8.h"
#include "sdk/json/writer.h"
#include "tests/fuzz/check.h"

namespace {

struct Rec {
  std::string a, b;
  int64_t n = 0;
  int32_t m = 0;

  sdk::Error Read(std::string_view text, bool stream) {
    const sdk::json::Field fields[] = {sdk::json::Field("message", &a),
                                       sdk::json::Field("Kelvin_s", &b),
                                       sdk::json::Field("expiresIn", &n),
                                       sdk::json::Field("retries", &m)};
    return stream ? sdk::json::ReadStream(text, fields) : sdk::json::ReadWhole(text, fields);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  Rec whole, stream;
  const sdk::Error werr = whole.Read(text, false);
  const sdk::Error serr = stream.Read(text, true);
  Check(sdk::json::IsValidUtf8(whole.a) && sdk::json::IsValidUtf8(whole.b));
  Check(sdk::json::IsValidUtf8(stream.a) && sdk::json::IsValidUtf8(stream.b));
  if (!werr) {
    Check(!serr);
    Check(whole.a == stream.a && whole.b == stream.b && whole.n == stream.n && whole.m == stream.m);
  }

  Rec back;
  const std::string written = sdk::json::WriteStringRecord({{"message", text}});
  Check(!back.Read(written, false));
  std::string want;
  sdk::json::AppendSanitizedUtf8(want, text);
  Check(back.a == want);
  return 0;
}
