// The login exchange against a scripted client: what goes out, which
// answers give a token, and what reaches the log on each way out.
#include "pkg/plugin/resources/auth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/plugin/resources/http_client.h"
#include "tests/upstream/fake_client.h"
#include "tests/upstream/log_capture.h"

namespace upstream_test {
namespace {

using ::testing::ElementsAre;

const std::string kLoginURL = "https://auth.example.test/frontegg/identity/resources/auth/v2/api-token";
// The secret has a value that occurs nowhere else, so finding it in the log can only mean that
// credentials were written there.
const std::map<std::string, std::string> kCreds = {{"clientId", "client-7"},
                                                   {"secret", "s3cr3t-value"}};

TEST(Authenticate, RequestCarriesCredentialsAsJSON) {
  LogCapture log;
  auto fake = InstallFake([](auto&) { return Status(200, R"({"access_token":"tok-1"})"); });
  auto got = plugin::authenticate(kLoginURL, kCreds);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "tok-1");

  auto reqs = fake->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].url, kLoginURL);
  // Compares the whole header map, so an additional header fails the test just as a missing one
  // does.
  EXPECT_EQ(reqs[0].header.raw(),
            (sdk::http::Header::Map{{"Accept", {"application/json"}},
                                    {"Content-Type", {"application/json"}}}));
  ASSERT_TRUE(reqs[0].body.has_value());
  EXPECT_EQ(*reqs[0].body, R"({"clientId":"client-7","secret":"s3cr3t-value"})");
  // Counts response bodies that were handed out and not closed; it must be back at zero on success
  // and on failure alike.
  EXPECT_EQ(fake->openBodies(), 0);
  // Success is silent, and neither credentials nor token show up anywhere.
  EXPECT_TRUE(log.lines().empty());
}

TEST(Authenticate, LoginBodyBytes) {
  struct Case {
    // The map sorts by name itself, so the first row yields email before password although it
    // lists them the other way round.
    std::map<std::string, std::string> creds;
    std::string want;
  };
  const Case cases[] = {
      // Members in byte order of their names, whatever order they came in.
      {{{"password", "pw"}, {"email", "a@b.c"}}, R"({"email":"a@b.c","password":"pw"})"},
      // HTML-sensitive characters are escaped, other text goes out as UTF-8.
      {{{"email", "x"}, {"password", "<a>&b"}}, R"({"email":"x","password":"\u003ca\u003e\u0026b"})"},
      {{{"email", "x"}, {"password", "pässwörd✓"}}, "{\"email\":\"x\",\"password\":\"pässwörd✓\"}"},
      {{{"email", "x"}, {"password", "q\"\\\n\x01"}},
       R"({"email":"x","password":"q\"\\\n\u0001"})"},
      // Bytes that are not UTF-8 become U+FFFD rather than breaking the JSON.
      {{{"email", "x"}, {"password", "a\xff"}}, "{\"email\":\"x\",\"password\":\"a\xEF\xBF\xBD\"}"},
  };
  for (const auto& c : cases) {
    // A new fake for each row keeps the request count at 1 and makes requests()[0] belong to this
    // row.
    auto fake = InstallFake([](auto&) { return Status(200, R"({"access_token":"t"})"); });
    ASSERT_TRUE(plugin::authenticate(kLoginURL, c.creds).ok());
    ASSERT_EQ(fake->requestCount(), 1u);
    EXPECT_EQ(fake->requests()[0].body.value_or("<none>"), c.want);
  }
}

struct AnswerCase {
  std::string name;
  std::string body;
  std::string wantToken;  // empty: the login fails with wantError
  std::string wantError;
  std::string wantLog;  // the one Error entry expected, if any
};

// Leaves both failure fields empty; the non-empty token is what sends the row down the success
// branch of the test.
AnswerCase Good(std::string name, std::string body, std::string token) {
  return AnswerCase{std::move(name), std::move(body), std::move(token), "", ""};
}
// Leaves the token empty, which selects the failure branch, so the error and the log text must
// both be given.
AnswerCase Bad(std::string name, std::string body, std::string error, std::string log) {
  return AnswerCase{std::move(name), std::move(body), "", std::move(error), std::move(log)};
}

// Tells apart two kinds of failure. The parse error covers text that is not one JSON object and
// members of the wrong type; the other covers answers that decode well but hold no usable token,
// such as {} or null.
const std::string kParseFail = "failed to parse response, see Grafana server log for details";
const std::string kNoToken = "no access token found in response";

class AnswerTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(AnswerTest, TokenFromStatus200Answer) {
  const auto& c = GetParam();
  LogCapture log;
  auto fake = InstallFake([&](auto&) { return Status(200, c.body); });
  auto got = plugin::authenticate(kLoginURL, kCreds);
  if (!c.wantToken.empty()) {
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.wantToken);
    EXPECT_TRUE(log.lines().empty());
  } else {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.wantError);
    EXPECT_FALSE(got.error().cause()) << "the login's own errors carry no cause";
    // ElementsAre demands exactly one entry, so a failure that was logged twice, or with an extra
    // debug line, would show up here.
    EXPECT_THAT(log.Summary(), ElementsAre("error " + c.wantLog));
    // A parse failure has an underlying reason to log under "error"; a missing token has none, so
    // the field is checked for this message alone.
    if (c.wantLog == "Failed to parse response") {
      EXPECT_FALSE(log.entries()[0].Text("error").empty());
    }
  }
  EXPECT_FALSE(log.Contains("s3cr3t-value"));
  // Several rejected answers do contain a token, for example the truncated one with "tok-t". The
  // parse failure must therefore be logged without quoting the body.
  EXPECT_FALSE(log.Contains("tok-"));
  EXPECT_EQ(fake->openBodies(), 0);
}

// The rows fix how the answer is decoded. Names match regardless of case, but a hyphen is not an
// underscore. access_token is preferred and accessToken steps in when it is empty or null. A
// member of the wrong type fails the login even if the token itself is fine, as with refresh_token
// being an object. expiresIn must be a plain signed 64-bit integer: 9223372036854775807 passes,
// one more fails, and so does 1e3. Row names become test names, so they have to be unique and
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerTest,
    ::testing::Values(
        Good("SnakeCase", R"({"access_token":"tok-a"})", "tok-a"),
        Good("CamelCase", R"({"accessToken":"tok-c"})", "tok-c"),
        Good("SnakeWinsOverCamel", R"({"accessToken":"tok-c","access_token":"tok-a"})", "tok-a"),
        Good("EmptySnakeFallsBackToCamel", R"({"access_token":"","accessToken":"tok-c"})", "tok-c"),
        Good("NullSnakeFallsBackToCamel", R"({"access_token":null,"accessToken":"tok-c"})", "tok-c"),
        Good("UpperCaseName", R"({"ACCESS_TOKEN":"tok-u"})", "tok-u"),
        Good("PascalCaseName", R"({"AccessToken":"tok-p"})", "tok-p"),
        Good("LastOccurrenceWins", R"({"access_token":"tok-1","access_token":"tok-2"})", "tok-2"),
        Good("FullAnswer",
             R"({"access_token":"tok-f","refresh_token":"r","accessToken":"x",)"
             R"("refreshToken":"r2","expiresIn":86400,"user":{"id":[1,2]}})",
             "tok-f"),
        Good("LargestExpiresIn", R"({"access_token":"tok-m","expiresIn":9223372036854775807})", "tok-m"),
        Good("NegativeExpiresIn", R"({"access_token":"tok-n","expiresIn":-5})", "tok-n"),
        Good("WhitespaceAround", " \n{\"access_token\":\"tok-w\"}\n ", "tok-w"),
        Bad("HyphenNameMatchesNothing", R"({"access-token":"tok-h"})", kNoToken,
                   "No access token found in response"),
        Bad("NullBody", "null", kNoToken, "No access token found in response"),
        Bad("EmptyObject", "{}", kNoToken, "No access token found in response"),
        Bad("BothEmpty", R"({"access_token":"","accessToken":""})", kNoToken,
                   "No access token found in response"),
        Bad("EmptyBody", "", kParseFail, "Failed to parse response"),
        Bad("Html", "<html>502 Bad Gateway</html>", kParseFail,
                   "Failed to parse response"),
        Bad("Truncated", R"({"access_token":"tok-t")", kParseFail,
                   "Failed to parse response"),
        Bad("TrailingData", R"({"access_token":"tok-t"} {})", kParseFail,
                   "Failed to parse response"),
        Bad("TopLevelArray", R"([{"access_token":"tok-t"}])", kParseFail,
                   "Failed to parse response"),
        Bad("TopLevelString", R"("tok-t")", kParseFail, "Failed to parse response"),
        Bad("TokenIsNumber", R"({"access_token":12345})", kParseFail,
                   "Failed to parse response"),
        Bad("RefreshIsObject", R"({"access_token":"tok-t","refresh_token":{}})",
                   kParseFail, "Failed to parse response"),
        Bad("ExpiresInQuoted", R"({"access_token":"tok-t","expiresIn":"3600"})",
                   kParseFail, "Failed to parse response"),
        Bad("ExpiresInFraction", R"({"access_token":"tok-t","expiresIn":1.5})",
                   kParseFail, "Failed to parse response"),
        Bad("ExpiresInExponent", R"({"access_token":"tok-t","expiresIn":1e3})",
                   kParseFail, "Failed to parse response"),
        Bad("ExpiresInTooLarge",
                   R"({"access_token":"tok-t","expiresIn":9223372036854775808})", kParseFail,
                   "Failed to parse response")),
    [](const auto& info) { return info.param.name; });

TEST(Authenticate, HugeAnswerIsReadWhole) {
  // A token buried after several MiB of other members is still found.
  std::string body = R"({"padding":")" + std::string(5 << 20, 'p') + R"(","access_token":"tok-big"})";
  // The padding is 5 << 20 = 5,242,880 characters and the token follows it, so any cap on the body
  // below that size would lose the token.
  auto fake = InstallFake([&](auto&) { return Status(200, body); });
  auto got = plugin::authenticate(kLoginURL, kCreds);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "tok-big");
}

TEST(Authenticate, OnlyStatus200Counts) {
  // 201 and 204 are successes in HTTP terms, but they are refused here as well. The body holds a
  // valid token to show that the status is decided on before the content.
  for (int code : {201, 204, 302, 401, 403, 500}) {
    SCOPED_TRACE(code);
    LogCapture log;
    const std::string body = R"({"access_token":"tok-x","error":"no"})";
    auto fake = InstallFake([&](auto&) { return Status(code, body); });
    auto got = plugin::authenticate(kLoginURL, kCreds);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "authentication failed, see Grafana server log for details");
    EXPECT_FALSE(got.error().cause());
    auto entries = log.entries();
    // The order matters: the error entry gives status and length, and the body itself appears in
    // the debug entry alone, so it stays out of a log kept at a higher level.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].level, "error");
    EXPECT_EQ(entries[0].message, "Authentication failed");
    EXPECT_EQ(entries[0].Text("status"), Status(code).statusText);
    EXPECT_EQ(entries[0].Text("responseLength"), std::to_string(body.size()));
    EXPECT_EQ(entries[1].level, "debug");
    EXPECT_EQ(entries[1].message, "Authentication failed response body (DEBUG only)");
    EXPECT_EQ(entries[1].Text("response"), body);
    EXPECT_EQ(fake->openBodies(), 0);
  }
}

TEST(Authenticate, FailedAnswerCutShortStillReported) {
  LogCapture log;
  auto fake = InstallFake([](auto&) {
    Answer a = Status(500, std::string(12345, 'e'));
    // The answer announces 20000 bytes, delivers 12345 and then reports a read error.
    a.contentLength = 20000;
    a.readError = sdk::Error::New("unexpected EOF");
    return a;
  });
  auto got = plugin::authenticate(kLoginURL, kCreds);
  ASSERT_FALSE(got.ok());
  // The read error does not replace the login failure: the caller gets the same message as for a
  // complete answer with a bad status.
  EXPECT_EQ(got.error().message(), "authentication failed, see Grafana server log for details");
  auto failed = log.With("Authentication failed");
  ASSERT_EQ(failed.size(), 1u);
  // The logged length is what was actually read, not the 20000 that were announced.
  EXPECT_EQ(failed[0].Text("responseLength"), "12345");
  EXPECT_EQ(log.With("Authentication failed response body (DEBUG only)").size(), 1u);
  EXPECT_EQ(fake->openBodies(), 0);
}

TEST(Authenticate, ReadErrorOnGoodAnswer) {
  LogCapture log;
  const auto readErr = sdk::Error::New("connection reset by peer");
  auto fake = InstallFake([&](auto&) {
    // The text breaks off inside the token and would not parse. Because one entry is expected
    // below, and it names the read error, the partial body must not be handed to the parser.
    Answer a = Status(200, R"({"access_token":"tok-)");
    a.readError = readErr;
    return a;
  });
  auto got = plugin::authenticate(kLoginURL, kCreds);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "error reading response bod, see Grafana server log for details");
  auto entries = log.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "Error reading response body");
  EXPECT_EQ(entries[0].Text("error"), "connection reset by peer");
  EXPECT_EQ(fake->openBodies(), 0);
}

TEST(Authenticate, CloseFailureKeepsResult) {
  LogCapture log;
  auto fake = InstallFake([](auto&) {
    Answer a = Status(200, R"({"access_token":"tok-k"})");
    // By the time the close fails the token has been read, so the failure is logged as an error
    // but does not cost the caller the login.
    a.closeError = sdk::Error::New("close: bad file descriptor");
    return a;
  });
  auto got = plugin::authenticate(kLoginURL, kCreds);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "tok-k");
  auto entries = log.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, "error");
  EXPECT_EQ(entries[0].message, "Error closing response body");
  EXPECT_EQ(entries[0].Text("error"), "close: bad file descriptor");
}

TEST(Authenticate, TransportErrorPassesUnchanged) {
  LogCapture log;
  const auto sendErr = sdk::Error::New(
      "Post \"https://auth.example.test/x\": dial tcp: connection refused");
  auto fake = InstallFake([&](auto&) {
    Answer a;
    a.sendError = sendErr;
    return a;
  });
  auto got = plugin::authenticate(kLoginURL, kCreds);
  ASSERT_FALSE(got.ok());
  // The error comes back as the client gave it, without a prefix and without a log entry, unlike
  // failures that arise from the answer.
  EXPECT_TRUE(got.error() == sendErr);
  EXPECT_TRUE(log.lines().empty());
}

TEST(Authenticate, ClientCreationErrorComesFirst) {
  LogCapture log;
  const auto createErr = sdk::Error::New("creating client: no trust store");
  // There is no client to send with, so the creation error has to be returned before any request
  // is attempted. Like a transport error, it is passed on unchanged and not logged.
  plugin::setHTTPClientForTesting(nullptr, createErr);
  auto got = plugin::authenticate(kLoginURL, kCreds);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error() == createErr);
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace upstream_test
