// Compact JSON writing and the string escaping shared with the host log.
#include "sdk/json/writer.h"

#include <gtest/gtest.h>

#include "sdk/json/escape.h"
#include "sdk/json/reader.h"
#include "sdk/json/utf8.h"

namespace sdk::json {
namespace {

TEST(Escape, Table) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;  // without the surrounding quotes
  };
  const Case cases[] = {
      {"plain", "hello world", "hello world"},
      {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
      {"short escapes", "\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {"other controls lower-case hex", std::string("\x00\x01\x0b\x1f", 4),
       "\\u0000\\u0001\\u000b\\u001f"},
      {"html-sensitive", "<a href=x&y>", "\\u003ca href=x\\u0026y\\u003e"},
      {"line and paragraph separators", "a\u2028b\u2029c", "a\\u2028b\\u2029c"},
      {"slash and DEL raw", "/\x7f", "/\x7f"},
      {"non-ASCII raw", "\u00e9\u4e2d\U0001F600\u2027\u202a", "\u00e9\u4e2d\U0001F600\u2027\u202a"},
      {"invalid byte", "a\xff" "b", "a\uFFFDb"},
      {"lone continuation", "\x80", "\uFFFD"},
      {"overlong slash", "\xc0\xaf", "\uFFFD\uFFFD"},
      {"encoded surrogate", "\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"four-byte cut after third byte", "\xf0\x9f\x98", "\uFFFD\uFFFD\uFFFD"},
      {"cut sequence then ASCII", "\xe2\x82<", "\uFFFD\uFFFD\\u003c"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "prefix";
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, "prefix\"" + c.want + "\"");
  }
}

TEST(Writer, StringMapIsCompactInByteOrder) {
  EXPECT_EQ(WriteStringMap({}), "{}");
  EXPECT_EQ(WriteStringMap({{"secret", "s<&>"}, {"clientId", "c"}}),
            R"({"clientId":"c","secret":"s\u003c\u0026\u003e"})");
  EXPECT_EQ(WriteStringMap({{"password", "p\u00e4ss"}, {"email", "a@b"}}),
            "{\"email\":\"a@b\",\"password\":\"p\u00e4ss\"}");
  // Upper case before lower case, non-ASCII (high bytes) last.
  EXPECT_EQ(WriteStringMap({{"\u00e9", "4"}, {"b", "3"}, {"a", "2"}, {"B", "1"}}),
            "{\"B\":\"1\",\"a\":\"2\",\"b\":\"3\",\"\u00e9\":\"4\"}");
}

TEST(Writer, RecordInFieldOrder) {
  EXPECT_EQ(WriteStringRecord({{"zeta", "1"}, {"alpha", "2"}}), R"({"zeta":"1","alpha":"2"})");
  EXPECT_EQ(WriteStringRecord({{"message", "hi"}}, true), "{\"message\":\"hi\"}\n");
  EXPECT_EQ(WriteStringRecord({{"message", "<b> & \"q\"\n"}}, true),
            "{\"message\":\"\\u003cb\\u003e \\u0026 \\\"q\\\"\\n\"}\n");
  EXPECT_EQ(WriteStringRecord({}), "{}");
}

TEST(Writer, OutputReadsBack) {
  const std::string all_bytes = [] {
    std::string s;
    for (int c = 0; c < 256; ++c) s += char(c);
    return s;
  }();
  const std::string cases[] = {
      "plain",
      std::string("\0\x01\x1f\x7f\b\t\n\f\r\"\\/", 12),
      "<script>&amp;</script>",
      "\u2028\u2029\u00e9\U0001F600",
      all_bytes,
  };
  for (const auto& in : cases) {
    std::string want;
    AppendSanitizedUtf8(want, in);
    std::string got;
    const Error err = ReadWhole(WriteStringRecord({{"v", in}}), {Field("v", &got)});
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(got, want);
    EXPECT_EQ(WriteStringRecord({{"v", got}}), WriteStringRecord({{"v", in}}));
  }
}

}  // namespace
}  // namespace sdk::json
