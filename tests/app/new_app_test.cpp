// Building an instance from the app settings, and the health check.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pkg/plugin/app/app.h"
#include "tests/resource/log_capture.h"

namespace plugin {
namespace {

using sdk::backend::AppInstanceSettings;
using testing_support::LogCapture;

AppInstanceSettings Settings(std::string json, std::map<std::string, std::string> secure = {}) {
  AppInstanceSettings s;
  s.jsonData = std::move(json);
  s.decryptedSecureJsonData = std::move(secure);
  return s;
}

std::shared_ptr<App> Build(const AppInstanceSettings& s) {
  auto inst = NewApp(sdk::backend::CallContext{}, s);
  if (!inst.ok()) {
    ADD_FAILURE() << "NewApp failed: " << inst.error().message();
    return nullptr;
  }
  auto app = std::dynamic_pointer_cast<App>(inst.value());
  EXPECT_NE(app, nullptr);
  return app;
}

TEST(NewApp, PlainSettingsFillTheirFields) {
  struct Case {
    const char* name;
    std::string json;
    std::string domain, username, clientId;
  } cases[] = {
      {"all three",
       R"({"vantrelDomain":"example.test","vantrelUsername":"u@example.test","vantrelClientId":"cid"})",
       "example.test", "u@example.test", "cid"},
      {"domain only", R"({"vantrelDomain":"example.test"})", "example.test", "", ""},
      {"empty object", "{}", "", "", ""},
      {"null", "null", "", "", ""},
      {"null members", R"({"vantrelDomain":null,"vantrelUsername":null})", "", "", ""},
      {"other letter case fills, underscores and hyphens do not",
       R"({"VANTRELDOMAIN":"d","VantrelClientId":"c","vantrel_client_id":"x","vantrel-username":"y"})",
       "d", "", "c"},
      {"unknown members of any kind ignored",
       R"({"apiUrl":5,"nested":{"vantrelDomain":"inner"},"list":[true,null],"vantrelUsername":"u"})",
       "", "u", ""},
      {"last occurrence wins", R"({"vantrelDomain":"a","vantrelDomain":"b"})", "b", "", ""},
      {"values are not trimmed", R"({"vantrelDomain":" example.test "})", " example.test ", "",
       ""},
      {"escapes decoded, invalid UTF-8 replaced",
       "{\"vantrelDomain\":\"\\u00e9x\\n\",\"vantrelUsername\":\"a\xff\"}", "\xC3\xA9x\n",
       "a\xEF\xBF\xBD", ""},
      {"huge value", R"({"vantrelDomain":")" + std::string(8 << 20, 'd') + R"("})",
       std::string(8 << 20, 'd'), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = Build(Settings(c.json));
    if (!app) continue;
    EXPECT_EQ(app->domain, c.domain);
    EXPECT_EQ(app->username, c.username);
    EXPECT_EQ(app->clientId, c.clientId);
    EXPECT_EQ(app->password, "");
    EXPECT_EQ(app->secret, "");
    EXPECT_EQ(app->token, "");
    EXPECT_EQ(app->tokenExpiry, TokenClock::time_point{});
    EXPECT_NE(app->resourceHandler, nullptr);
  }
}

TEST(NewApp, UnreadableSettingsFailWithTheReadersError) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {R"({"vantrelDomain":"a",})", "invalid character '}' at offset 21"},
      {R"({"vantrelDomain":1})", "cannot unmarshal number into field vantrelDomain of type string"},
      {R"({"vantrelDomain":"a","vantrelClientId":true})",
       "cannot unmarshal bool into field vantrelClientId of type string"},
      {R"({"vantrelUsername":{"x":"y"}})",
       "cannot unmarshal object into field vantrelUsername of type string"},
      {R"(["vantrelDomain"])", "cannot unmarshal array into record"},
      {R"("example.test")", "cannot unmarshal string into record"},
      {"{} {}", "invalid character '{' after top-level value at offset 3"},
      {"null x", "invalid character 'x' after top-level value at offset 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("settings: ") + c.json);
    LogCapture log;
    auto inst = NewApp(sdk::backend::CallContext{}, Settings(c.json, {{"vantrelSecret", "s"}}));
    ASSERT_FALSE(inst.ok());
    EXPECT_EQ(inst.error().message(), c.error) << "returned unwrapped";
    EXPECT_FALSE(inst.error().cause());

    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[2].find(R"("@level":"error")"), std::string::npos) << lines[2];
    EXPECT_NE(lines[2].find(R"("@message":"Error unmarshalling JSONData")"), std::string::npos);
    EXPECT_NE(lines[2].find("\"error\":"), std::string::npos);
  }
}

TEST(NewApp, SecureSettingsFillPasswordAndSecret) {
  auto app = Build(Settings("{}", {{"vantrelPassword", " pw "},
                                   {"vantrelSecret", "s3cr3t"},
                                   {"VANTRELSECRET", "other case is another key"},
                                   {"vantrelDomain", "not a secure key"}}));
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->password, " pw ");
  EXPECT_EQ(app->secret, "s3cr3t");
  EXPECT_EQ(app->domain, "");

  app = Build(Settings("{}", {{"vantrelPassword", "pw"}}));
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->password, "pw");
  EXPECT_EQ(app->secret, "") << "absent key gives empty text";
}

TEST(NewApp, LogsItsStepsAndNoSettingValue) {
  const std::string values[] = {"dom-VALUE-1", "user-VALUE-2", "client-VALUE-3", "pass-VALUE-4",
                                "secret-VALUE-5"};
  auto settings = Settings(R"({"vantrelDomain":"dom-VALUE-1","vantrelUsername":"user-VALUE-2",)"
                           R"("vantrelClientId":"client-VALUE-3"})",
                           {{"vantrelPassword", "pass-VALUE-4"}, {"vantrelSecret", "secret-VALUE-5"}});
  {
    LogCapture log;
    ASSERT_NE(Build(settings), nullptr);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(R"("@level":"debug")"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(R"("@message":"Creating new app instance")"), std::string::npos);
    EXPECT_NE(lines[1].find(R"("@message":"Loading settings")"), std::string::npos);
    for (const auto& v : values) EXPECT_EQ(log.all().find(v), std::string::npos) << v;
  }
  {
    // A failed reading logs the error, still without the values beside it.
    settings.jsonData = R"({"vantrelUsername":"user-VALUE-2","vantrelDomain":42})";
    LogCapture log;
    EXPECT_FALSE(NewApp(sdk::backend::CallContext{}, settings).ok());
    EXPECT_EQ(log.lines().size(), 3u);
    for (const auto& v : values) EXPECT_EQ(log.all().find(v), std::string::npos) << log.all();
  }
}

TEST(App, HealthCheckIsOkWithoutSettings) {
  auto app = Build(Settings("null"));
  ASSERT_NE(app, nullptr);
  auto res = app->CheckHealth(sdk::backend::CallContext{}, sdk::backend::CheckHealthRequest{});
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status, sdk::backend::HealthStatus::kOk);
  EXPECT_EQ(res->message, "ok");
  EXPECT_EQ(res->jsonDetails, "");
}

}  // namespace
}  // namespace plugin
