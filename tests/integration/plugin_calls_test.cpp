// Host calls against the real plugin executable: health, instances per
// key, calls nobody answers, message size limit, request log.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "proto/health.grpc.pb.h"
#include "sdk/hostclient/plugin_process.h"

namespace sdk::hostclient {
namespace {

using namespace std::chrono_literals;

class PluginCallsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    StartOptions opts;
    opts.executable = PLUGIN_EXE;
    opts.startTimeout = 20s;
    auto p = PluginProcess::Start(opts);
    ASSERT_TRUE(p.ok()) << p.error().message();
    plugin_ = std::move(p.value()).release();
  }
  static void TearDownTestSuite() {
    if (!plugin_) return;
    auto status = plugin_->Shutdown();
    EXPECT_TRUE(status.ok() && *status == 0);
    delete plugin_;
    plugin_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(plugin_); }

  static size_t Count(const std::string& text) {
    std::string log = plugin_->StderrText();
    size_t n = 0;
    for (size_t pos = 0; (pos = log.find(text, pos)) != std::string::npos; pos += text.size()) ++n;
    return n;
  }
  // Lines holding both texts.
  static size_t CountLines(const std::string& a, const std::string& b) {
    std::istringstream log(plugin_->StderrText());
    size_t n = 0;
    for (std::string line; std::getline(log, line);) {
      n += line.find(a) != std::string::npos && line.find(b) != std::string::npos;
    }
    return n;
  }
  // Log lines arrive asynchronously: wait until there are n such lines.
  static size_t WaitForLines(const std::string& a, const std::string& b, size_t n) {
    for (int i = 0; i < 500 && CountLines(a, b) < n; ++i) std::this_thread::sleep_for(10ms);
    return CountLines(a, b);
  }
  static CallOptions Org(int64_t org) {
    CallOptions c;
    c.orgId = org;
    c.settingsJson = R"({"vantrelDomain":"example.com"})";
    return c;
  }

  static PluginProcess* plugin_;
};
PluginProcess* PluginCallsTest::plugin_ = nullptr;

TEST_F(PluginCallsTest, HealthAnswersOk) {
  pluginv2::CheckHealthResponse resp;
  auto s = plugin_->CheckHealth(Org(1), &resp);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(resp.status(), pluginv2::CheckHealthResponse::OK);
  EXPECT_EQ(resp.message(), "ok");
  EXPECT_TRUE(resp.jsondetails().empty());
}

TEST_F(PluginCallsTest, HealthWithoutSettingsReportsTheLookupError) {
  CallOptions c = Org(2);
  c.settingsJson.reset();
  pluginv2::CheckHealthResponse resp;
  auto s = plugin_->CheckHealth(c, &resp);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(resp.status(), pluginv2::CheckHealthResponse::ERROR);
  EXPECT_EQ(resp.message(), "app instance settings cannot be nil");
}

TEST_F(PluginCallsTest, InstancesAreReusedPerKeyAndRebuiltOnNewSettings) {
  const std::string key = "\"key\":\"holmvik-vantrel-app#31\"";
  const std::string created = "\"@message\":\"App instance created\"";
  pluginv2::CheckHealthResponse resp;
  CallOptions c = Org(31);
  ASSERT_TRUE(plugin_->CheckHealth(c, &resp).ok());
  ASSERT_EQ(WaitForLines(created, key, 1), 1u);
  ASSERT_TRUE(plugin_->CheckHealth(c, &resp).ok());  // same settings: reused
  ASSERT_EQ(plugin_->CallResource(c, "GET", "/ping").status.error_code(), grpc::StatusCode::OK);

  c.lastUpdatedMS = 2;  // saved again: rebuilt
  ASSERT_TRUE(plugin_->CheckHealth(c, &resp).ok());
  EXPECT_EQ(WaitForLines(created, key, 2), 2u);
  // In order: built once, reused, then found stale and built again.
  std::vector<std::string> events;
  std::istringstream log(plugin_->StderrText());
  for (std::string line; std::getline(log, line);) {
    if (line.find(key) == std::string::npos) continue;
    events.push_back(line.find(created) != std::string::npos ? "created" : "other");
    if (line.find("App instance needs update: app settings changed") != std::string::npos) {
      events.back() = "stale";
    }
  }
  EXPECT_EQ(events, (std::vector<std::string>{"created", "stale", "created"}));

  // A tenant gets its own instance, apart from the same organisation.
  c.metadata = {{"tenantid", "t9"}};
  ASSERT_TRUE(plugin_->CheckHealth(c, &resp).ok());
  EXPECT_TRUE(plugin_->WaitForStderr("\"key\":\"t9#holmvik-vantrel-app#31\"", 5s));
}

// The expiring instance cache is the host's choice per call: a replaced
// instance is disposed (and "Evicted instance" logged) at once only when the
// replacing call carries the toggle in its configuration.
TEST_F(PluginCallsTest, TtlToggleIsReadFromEachCall) {
  const std::string key = "\"key\":\"holmvik-vantrel-app#41\"";
  const std::string created = "\"@message\":\"App instance created\"";
  const std::string evicted = "\"@message\":\"Evicted instance\"";
  const std::map<std::string, std::string> ttlOn = {
      {"GF_INSTANCE_FEATURE_TOGGLES_ENABLE", "publicDashboards,ttlPluginInstanceManager"}};
  struct Step {
    int64_t lastUpdatedMS;
    bool toggle;
    size_t evictedAfter;
  } steps[] = {
      {1, false, 0},  // built
      {2, false, 0},  // saved again: replaced, disposal delayed
      {2, true, 1},   // toggle on (a config change): replaced, evicted at once
      {3, true, 2},   // saved again with the toggle: evicted at once
      {3, false, 2},  // toggle off again: delayed disposal
  };
  pluginv2::CheckHealthResponse resp;
  size_t n = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(n);
    CallOptions c = Org(41);
    c.lastUpdatedMS = step.lastUpdatedMS;
    if (step.toggle) c.grafanaConfig = ttlOn;
    ASSERT_TRUE(plugin_->CheckHealth(c, &resp).ok());
    // "Evicted instance" comes before "App instance created" on the same
    // thread, so counting after the creation is exact.
    ASSERT_EQ(WaitForLines(created, key, ++n), n);
    EXPECT_EQ(CountLines(evicted, key), step.evictedAfter);
  }
  EXPECT_EQ(CountLines(evicted, "\"@level\":\"debug\""), 2u);
}

TEST_F(PluginCallsTest, DataAndStreamCallsAreUnimplementedAfterTheLookup) {
  pluginv2::QueryDataResponse q;
  pluginv2::SubscribeStreamResponse sub;
  auto s1 = plugin_->QueryData(Org(1), &q);
  auto s2 = plugin_->SubscribeStream(Org(1), "x", &sub);
  for (const auto& s : {s1, s2}) {
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(s.error_message(), "unimplemented");
  }
  CallOptions none = Org(1);
  none.settingsJson.reset();
  auto s3 = plugin_->QueryData(none, &q);
  auto s4 = plugin_->SubscribeStream(none, "x", &sub);
  auto r = plugin_->CallResource(none, "GET", "/ping");
  for (const auto& s : {s3, s4, r.status}) {
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(s.error_message(), "app instance settings cannot be nil");
  }
}

TEST_F(PluginCallsTest, MessageOver16MiBIsRefusedAndServingGoesOn) {
  auto big = plugin_->CallResource(Org(1), "POST", "/echo", std::string(16 * 1024 * 1024 + 1, 'x'));
  EXPECT_EQ(big.status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  pluginv2::CheckHealthResponse resp;
  EXPECT_TRUE(plugin_->CheckHealth(Org(1), &resp).ok());
}

TEST_F(PluginCallsTest, PingAndRequestLog) {
  CallOptions c = Org(1);
  c.userLogin = "admin";
  auto r = plugin_->CallResource(c, "GET", "/ping");
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  EXPECT_EQ(r.code(), 200);
  const std::regex completed(
      R"(\{[^\n]*"@message":"Plugin Request Completed"[^\n]*"uname":"admin"[^\n]*\})");
  std::string log;
  std::smatch m;
  bool found = false;
  for (int i = 0; i < 500 && !found; ++i) {  // log lines arrive asynchronously
    log = plugin_->StderrText();
    found = std::regex_search(log, m, completed);
    if (!found) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(found) << log;
  std::string line = m.str();
  EXPECT_NE(line.find("\"endpoint\":\"callResource\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"status\":\"ok\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"@level\":\"info\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"pluginId\":\"holmvik-vantrel-app\""), std::string::npos) << line;
}

// The exact answers of the diagnostic routes, the router's 404 and its
// redirect, as the host receives them.
TEST_F(PluginCallsTest, RouteAnswersArriveByteForByte) {
  const std::map<std::string, std::string> json = {{"Content-Type", "application/json"}};
  const std::map<std::string, std::string> text = {
      {"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    int code;
    std::map<std::string, std::string> headers;
    std::string answer;
  } cases[] = {
      {"GET", "/ping", "", 200, json, R"({"message": "ok"})"},
      {"DELETE", "/p%69ng", "", 200, json, R"({"message": "ok"})"},
      {"POST", "/echo", R"({"MESSAGE":"a<b>&c"} trailing)", 200, json,
       "{\"message\":\"a\\u003cb\\u003e\\u0026c\"}\n"},
      {"GET", "/echo", "", 405, text, "method not allowed\n"},
      {"POST", "/echo", "  \n", 400, text, "EOF\n"},
      {"POST", "/echo", R"({"message":"x)", 400, text, "unexpected EOF\n"},
      // Numbers and literals cut off by the end of the body.
      {"POST", "/echo", "1.", 400, text, "unexpected EOF\n"},
      {"POST", "/echo", "1e+", 400, text, "unexpected EOF\n"},
      {"POST", "/echo", "-1e", 400, text, "unexpected EOF\n"},
      {"POST", "/echo", "-", 400, text, "unexpected EOF\n"},
      {"POST", "/echo", "tr", 400, text, "unexpected EOF\n"},
      {"POST", "/echo", "nul", 400, text, "unexpected EOF\n"},
      {"GET", "/ping/", "", 404, text, "404 page not found\n"},
      {"GET", "/a/../ping?x=1", "", 307,
       {{"Content-Type", "text/html; charset=utf-8"}, {"Location", "/ping?x=1"}},
       "<a href=\"/ping?x=1\">Temporary Redirect</a>.\n\n"},
      {"POST", "/a//ping", "", 307, {{"Location", "/a/ping"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto r = plugin_->CallResource(Org(1), c.method, c.path, c.body);
    ASSERT_TRUE(r.status.ok()) << r.status.error_message();
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.code(), c.code);
    EXPECT_EQ(r.headers(), c.headers);
    EXPECT_EQ(r.body(), c.answer);
  }
}

// A target whose authority is not a valid one cannot become a request: the
// call fails and no answer is sent. (The host client drops one leading
// slash, as the host sends paths without it: "///x" arrives as "//x".)
TEST_F(PluginCallsTest, TargetWithInvalidAuthorityFailsTheCall) {
  for (const char* path : {"///host:abc/ping", "///ho%41st/ping"}) {
    SCOPED_TRACE(path);
    auto r = plugin_->CallResource(Org(1), "GET", path);
    EXPECT_FALSE(r.status.ok());
    EXPECT_TRUE(r.messages.empty());
    EXPECT_NE(r.status.error_message().find("parse \"//ho"), std::string::npos)
        << r.status.error_message();
  }
  // With a port of digits the target is a request like any other.
  auto ok = plugin_->CallResource(Org(1), "GET", "///host:80/ping");
  ASSERT_TRUE(ok.status.ok()) << ok.status.error_message();
  EXPECT_EQ(ok.code(), 200);
}

// Domains that would send the login elsewhere than the host reads them to
// go fail before any request, each with its reason in the log: a user part
// the host's URL reader refuses, and full-width characters that become URL
// delimiters once the name is converted for lookup.
TEST_F(PluginCallsTest, DomainsReadOtherwiseFailWithTheirReason) {
  struct Case {
    int64_t org;
    const char* domain;
    const char* reason;
  } cases[] = {
      {901, "us er@example.com", "invalid userinfo"},
      {902, "example.com\xef\xbc\x8fx", "ambiguous URL: its host reads as another host"},
      {903, "a\xef\xbc\xa0" "example.com", "ambiguous URL: its host reads as another host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    CallOptions call = Org(c.org);
    call.settingsJson = std::string(R"({"vantrelDomain":")") + c.domain + R"(","vantrelClientId":"c"})";
    call.secure = {{"vantrelSecret", "s"}};
    const size_t before = CountLines("Failed to get valid token", c.reason);
    auto r = plugin_->CallResource(call, "POST", "/query", R"({"query":"{ me }"})");
    ASSERT_TRUE(r.status.ok()) << r.status.error_message();
    EXPECT_EQ(r.code(), 500);
    EXPECT_EQ(WaitForLines("Failed to get valid token", c.reason, before + 1), before + 1)
        << plugin_->StderrText();
  }
}

TEST_F(PluginCallsTest, ProcessHealthServesPluginAndEmptyName) {
  auto stub = grpc::health::v1::Health::NewStub(plugin_->channel());
  struct Case {
    const char* service;
    grpc::StatusCode code;
  } cases[] = {{"plugin", grpc::StatusCode::OK},
               {"", grpc::StatusCode::OK},
               {"other", grpc::StatusCode::NOT_FOUND}};
  for (const auto& c : cases) {
    grpc::ClientContext ctx;
    grpc::health::v1::HealthCheckRequest req;
    req.set_service(c.service);
    grpc::health::v1::HealthCheckResponse resp;
    auto s = stub->Check(&ctx, req, &resp);
    EXPECT_EQ(s.error_code(), c.code) << c.service;
    if (s.ok()) {
      EXPECT_EQ(resp.status(), grpc::health::v1::HealthCheckResponse::SERVING);
    }
  }
}

TEST_F(PluginCallsTest, CollectMetricsReturnsTextFormat) {
  pluginv2::CheckHealthResponse resp;
  ASSERT_TRUE(plugin_->CheckHealth(Org(1), &resp).ok());  // something to count
  std::string text;
  auto s = plugin_->CollectMetrics(Org(1), &text);
  ASSERT_TRUE(s.ok());
  EXPECT_NE(text.find("grafana_plugin_request_total"), std::string::npos);
}

}  // namespace
}  // namespace sdk::hostclient
