// Reading JSON texts into records: member matching, kinds, strings, the
// whole-text and stream forms, and deep nesting.
#include "sdk/json/reader.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>

namespace sdk::json {
namespace {

// A record with a field of each kind, named like the plugin's own members.
struct Rec {
  std::string domain;
  std::string clientId;
  int64_t expiresIn = 0;
  int32_t retries = 0;

  Error Read(std::string_view text, bool stream = false) {
    const Field fields[] = {Field("vantrelDomain", &domain), Field("vantrelClientId", &clientId),
                            Field("expiresIn", &expiresIn), Field("retries", &retries)};
    return stream ? ReadStream(text, fields) : ReadWhole(text, fields);
  }
};

constexpr std::string_view kFFFD = "\xEF\xBF\xBD";

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ReaderMembers, MatchingAndSkipping) {
  struct Case {
    const char* name;
    std::string text;
    std::string domain;
    std::string clientId;
  };
  const Case cases[] = {
      {"exact", R"({"vantrelDomain":"d","vantrelClientId":"c"})", "d", "c"},
      {"other letter case", R"({"VANTRELDOMAIN":"d","VantrelClientID":"c"})", "d", "c"},
      {"underscore is significant", R"({"vantrel_domain":"d"})", "", ""},
      {"hyphen is significant", R"({"vantrel-domain":"d"})", "", ""},
      {"last occurrence wins", R"({"vantrelDomain":"a","VANTRELDOMAIN":"b"})", "b", ""},
      {"null keeps earlier value", R"({"vantrelDomain":"a","vantrelDomain":null})", "a", ""},
      {"null member", R"({"vantrelDomain":null})", "", ""},
      {"empty object", "{}", "", ""},
      {"top-level null", "null", "", ""},
      {"top-level null with space", " \t\r\nnull\n", "", ""},
      {"unknown members of every kind skipped",
       R"({"s":"x","n":-1.5e+3,"t":true,"f":false,"z":null,"a":[1,[2,{"k":"v"}]],)"
       R"("o":{"p":{"q":[]}},"vantrelDomain":"d"})",
       "d", ""},
      {"nested member of the same name not taken",
       R"({"o":{"vantrelDomain":"inner"},"a":[{"vantrelDomain":"x"}]})", "", ""},
      {"member name with escapes", R"({"vantrel\u0044omain":"d"})", "d", ""},
      {"whitespace everywhere", " { \"vantrelDomain\" : \"d\" , \"x\" : [ 1 , 2 ] } ", "d", ""},
      {"values kept as they are", R"({"vantrelDomain":" d "})", " d ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rec r;
    const Error err = r.Read(c.text);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(r.domain, c.domain);
    EXPECT_EQ(r.clientId, c.clientId);
  }
}

TEST(ReaderMembers, ExactMatchBeatsFoldedMatch) {
  std::string upper, lower;
  const Field fields[] = {Field("Token", &upper), Field("token", &lower)};
  ASSERT_FALSE(ReadWhole(R"({"token":"l"})", fields));
  EXPECT_EQ(upper, "");
  EXPECT_EQ(lower, "l");
  ASSERT_FALSE(ReadWhole(R"({"TOKEN":"u"})", fields));
  EXPECT_EQ(upper, "u");  // no exact match: the first folded one
}

TEST(ReaderMembers, UnicodeCaseFolding) {
  struct Case {
    std::string member;
    bool matches;
  };
  // The field is named "kiss"; folding joins K with U+212A KELVIN SIGN and
  // s with U+017F LONG S, but not i with U+0130 or U+0131.
  const Case cases[] = {
      {"KISS", true},
      {"\u212Aiss", true},
      {R"(\u212Aiss)", true},
      {"ki\u017F\u017F", true},
      {"KI\u017Fs", true},
      {"k\u0130ss", false},
      {"k\u0131ss", false},
      {"kis", false},
      {"kisss", false},
      {"k_iss", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    std::string v;
    ASSERT_FALSE(ReadWhole("{\"" + c.member + "\":\"x\"}", {Field("kiss", &v)}));
    EXPECT_EQ(v, c.matches ? "x" : "");
  }
}

TEST(ReaderMembers, InvalidUtf8InNameIsReplaced) {
  std::string v;
  ASSERT_FALSE(ReadWhole("{\"a\xFF\":\"x\"}", {Field("a\uFFFD", &v)}));
  EXPECT_EQ(v, "x");
}

TEST(ReaderKinds, WrongKindFailsWholeReading) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"vantrelDomain":1})", "cannot unmarshal number into field vantrelDomain of type string"},
      {R"({"vantrelDomain":true})", "cannot unmarshal bool into field vantrelDomain of type string"},
      {R"({"vantrelDomain":{}})", "cannot unmarshal object into field vantrelDomain of type string"},
      {R"({"vantrelDomain":["a"]})", "cannot unmarshal array into field vantrelDomain of type string"},
      {R"({"expiresIn":"3600"})", "cannot unmarshal string into field expiresIn of type int64"},
      {R"({"expiresIn":1.0})", "cannot unmarshal number 1.0 into field expiresIn of type int64"},
      {R"({"expiresIn":1e3})", "cannot unmarshal number 1e3 into field expiresIn of type int64"},
      {R"({"expiresIn":1E+2})", "cannot unmarshal number 1E+2 into field expiresIn of type int64"},
      {R"({"expiresIn":9223372036854775808})",
       "cannot unmarshal number 9223372036854775808 into field expiresIn of type int64"},
      {R"({"expiresIn":-9223372036854775809})",
       "cannot unmarshal number -9223372036854775809 into field expiresIn of type int64"},
      {R"({"expiresIn":true})", "cannot unmarshal bool into field expiresIn of type int64"},
      {R"({"retries":2147483648})",
       "cannot unmarshal number 2147483648 into field retries of type int32"},
      {R"({"retries":-2147483649})",
       "cannot unmarshal number -2147483649 into field retries of type int32"},
      {R"("text")", "cannot unmarshal string into record"},
      {"12", "cannot unmarshal number into record"},
      {"true", "cannot unmarshal bool into record"},
      {R"([{"vantrelDomain":"d"}])", "cannot unmarshal array into record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Rec r;
    EXPECT_EQ(r.Read(c.text).message(), c.error);
    EXPECT_EQ(r.Read(c.text, true).message(), c.error);
  }
}

TEST(ReaderKinds, FailedReadingLeavesRecordUntouched) {
  Rec r;
  r.domain = "before";
  const Error err = r.Read(R"({"vantrelDomain":"after","vantrelClientId":"c","expiresIn":"x"})");
  ASSERT_TRUE(err);
  EXPECT_EQ(r.domain, "before");
  EXPECT_EQ(r.clientId, "");
}

TEST(ReaderKinds, SyntaxErrorWinsOverEarlierKindError) {
  Rec r;
  EXPECT_EQ(r.Read(R"({"vantrelDomain":1,"x":tru})").message(),
            "invalid character '}' at offset 26");
}

TEST(ReaderKinds, IntegerLiterals) {
  struct Case {
    const char* text;
    int64_t expiresIn;
    int32_t retries;
  };
  const Case cases[] = {
      {R"({"expiresIn":3600,"retries":3})", 3600, 3},
      {R"({"expiresIn":-0,"retries":-0})", 0, 0},
      {R"({"expiresIn":9223372036854775807,"retries":2147483647})", INT64_MAX, INT32_MAX},
      {R"({"expiresIn":-9223372036854775808,"retries":-2147483648})", INT64_MIN, INT32_MIN},
      {R"({"expiresIn":null,"retries":null})", 0, 0},
      {R"({"EXPIRESIN":7})", 7, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Rec r;
    const Error err = r.Read(c.text);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(r.expiresIn, c.expiresIn);
    EXPECT_EQ(r.retries, c.retries);
  }
}

TEST(ReaderStrings, EscapesAndUtf8) {
  struct Case {
    const char* name;
    std::string json;  // the string literal, quotes included
    std::string want;
  };
  const std::string r = std::string(kFFFD);
  const Case cases[] = {
      {"simple escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"unicode escapes", R"("\u0041\u00e9\u20AC")", "A\u00e9\u20ac"},
      {"surrogate pair", R"("\ud83d\ude00")", "\U0001F600"},
      {"lone high surrogate", R"("a\ud800b")", "a" + r + "b"},
      {"lone low surrogate", R"("\udc00")", r},
      {"high then non-surrogate escape", R"("\ud800\u0041")", r + "A"},
      {"high then high then low", R"("\ud800\ud83d\ude00")", r + "\U0001F600"},
      {"high at end of string", R"("\udbff")", r},
      {"escaped backslash before u", R"("\\ud800")", "\\ud800"},
      {"raw non-ASCII", "\"\u00e9\u4e2d\U0001F600\"", "\u00e9\u4e2d\U0001F600"},
      {"invalid byte", "\"a\xFF" "b\"", "a" + r + "b"},
      {"lone continuation", "\"\x80\"", r},
      {"overlong", "\"\xC0\xAF\"", r + r},
      {"encoded surrogate", "\"\xED\xA0\x80\"", r + r + r},
      {"four-byte cut after third byte", "\"\xF0\x9F\x98\"", r + r + r},
      {"above U+10FFFF", "\"\xF4\x90\x80\x80\"", r + r + r + r},
      {"invalid byte beside escape", "\"\xC3\\u00e9\"", r + "\u00e9"},
      {"empty", R"("")", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rec rec;
    const Error err = rec.Read("{\"vantrelDomain\":" + c.json + "}");
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(rec.domain, c.want);
  }
}

TEST(ReaderWhole, Errors) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {R"({"vantrelDomain":"d")", "unexpected end of JSON input"},
      {"nul", "unexpected end of JSON input"},
      {"1.", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"nulL", "invalid character 'L' at offset 3"},
      {R"({"a":[fals]})", "invalid character ']' at offset 10"},
      {R"({"a":1 true})", "invalid character 't' at offset 7"},
      {R"({"a":1,null})", "invalid character 'n' at offset 7"},
      {R"([1f])", "invalid character 'f' at offset 2"},
      {R"({"a" nul})", "invalid character 'n' at offset 5"},
      {R"({"vantrelDomain":"d"} x)", "invalid character 'x' after top-level value at offset 22"},
      {"{}{}", "invalid character '{' after top-level value at offset 2"},
      {"null null", "invalid character 'n' after top-level value at offset 5"},
      {"x", "invalid character 'x' at offset 0"},
      {R"({"a" 1})", "invalid character '1' at offset 5"},
      {"{'a':1}", "invalid character '\\'' at offset 1"},
      {R"({"a":1,})", "invalid character '}' at offset 7"},
      {R"({"a":01})", "invalid character '1' at offset 6"},
      {R"({"a":-})", "invalid character '}' at offset 6"},
      {R"({"a":"\q"})", "invalid character 'q' at offset 7"},
      {R"({"a":"\u12G4"})", "invalid character 'G' in \\u escape at offset 10"},
      {"{\"a\":\"x\ny\"}", "invalid character '\\n' at offset 7"},
      {"{\"a\":\"\x01\"}", "invalid character '\\x01' at offset 6"},
      {"\xEF\xBB\xBF{}", "invalid character '\\xef' at offset 0"},
      {"/* c */{}", "invalid character '/' at offset 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Rec r;
    EXPECT_EQ(r.Read(c.text).message(), c.error);
  }
}

TEST(ReaderStream, FirstValueOnly) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads, with domain "d" when the text has it
    std::string domain;
  };
  const Case cases[] = {
      {"", "EOF", ""},
      {"  \n\t\r ", "EOF", ""},
      {"{", "unexpected EOF", ""},
      {" {\"vantrelDomain\":", "unexpected EOF", ""},
      {"{\"vantrelDomain\":\"d", "unexpected EOF", ""},
      {"{\"vantrelDomain\":\"d\"", "unexpected EOF", ""},
      {"{\"vantrelDomain\":\"d\\u00", "unexpected EOF", ""},
      {"[1,", "unexpected EOF", ""},
      {"nu", "unexpected EOF", ""},
      {"\"abc", "unexpected EOF", ""},
      // Numbers and literals cut off by the end are cut off, not malformed.
      {"1.", "unexpected EOF", ""},
      {"1e+", "unexpected EOF", ""},
      {"-1e", "unexpected EOF", ""},
      {"-", "unexpected EOF", ""},
      {"1e", "unexpected EOF", ""},
      {"tr", "unexpected EOF", ""},
      {"nul", "unexpected EOF", ""},
      {" fals", "unexpected EOF", ""},
      {"{\"message\":-1.", "unexpected EOF", ""},
      {"[1.e", "invalid character 'e' at offset 3", ""},
      {R"({"vantrelDomain":"d"})", "", "d"},
      {"{\"vantrelDomain\":\"d\"}\n", "", "d"},
      {R"({"vantrelDomain":"d"} trailing garbage ][)", "", "d"},
      {R"({"vantrelDomain":"d"}{"vantrelDomain":"e"})", "", "d"},
      {R"({"vantrelDomain":"d"}{)", "", "d"},
      {"{\"vantrelDomain\":\"d\"}\xFF\xFE", "", "d"},
      {"null{", "", ""},
      {"null garbage", "", ""},
      {R"({"vantrelDomain" "d"})", "invalid character '\"' at offset 17", ""},
      {"x{}", "invalid character 'x' at offset 0", ""},
      {"tru e", "invalid character ' ' at offset 3", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Rec r;
    EXPECT_EQ(r.Read(c.text, true).message(), c.error);
    EXPECT_EQ(r.domain, c.domain);
  }
}

// Runs fn on a thread with the given stack size.
void OnThread(size_t stack_bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, &attr, body, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(ReaderDepth, TenThousandLevelsInSkippedMember) {
  const std::string text = R"({"skip":)" + Repeat("[{\"a\":", 5000) + "1" + Repeat("}]", 5000) +
                           R"(,"vantrelDomain":"d"})";
  // A generous stack so that unoptimised and sanitiser builds get the full depth.
  OnThread(64 << 20, [&] {
    Rec r;
    const Error err = r.Read(text);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(r.domain, "d");
  });
}

TEST(ReaderDepth, TooDeepIsAnErrorNotACrash) {
  const size_t deep = 200000;
  const std::string text = "{\"skip\":" + std::string(deep, '[') + std::string(deep, ']') + "}";
  Rec r;
  const Error err = r.Read(text);
  EXPECT_NE(err.message().find("nesting deeper than"), std::string::npos) << err.message();

  // A small stack reads the full depth all the same, and refuses one more
  // level with the same words.
  const std::string tenk = "{\"skip\":" + std::string(10000, '[') + std::string(10000, ']') +
                           ",\"vantrelDomain\":\"d\"}";
  const std::string more = "{\"skip\":" + std::string(10001, '[') + std::string(10001, ']') + "}";
  OnThread(128 << 10, [&] {
    Rec small;
    const Error e = small.Read(tenk);
    EXPECT_FALSE(e) << e.message();
    EXPECT_EQ(small.domain, "d");
    EXPECT_EQ(small.Read(more).message(), "nesting deeper than 10001 levels at offset 10008");
  });
}

TEST(ReaderLarge, GarbageStopsAtFirstBadByteAndBigSkippedMemberReads) {
  const std::string garbage(16 << 20, '\x01');
  Rec r;
  EXPECT_EQ(r.Read(garbage).message(), "invalid character '\\x01' at offset 0");

  std::string big = R"({"blob":")";
  big += std::string(16 << 20, 'x');
  big += R"(","list":[)" + Repeat("\"a\\u00e9\",", 100000) + R"(1],"vantrelDomain":"d"})";
  const Error err = r.Read(big);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(r.domain, "d");
}

}  // namespace
}  // namespace sdk::json
