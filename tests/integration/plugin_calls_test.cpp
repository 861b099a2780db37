// Host calls against the real plugin executable: health, instances per
// key, calls nobody answers, message size limit, request log.
#include <gtest/gtest.h>

#include <regex>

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
  ASSERT_TRUE(plugin_->WaitForStderr(key, 5s));
  size_t before = Count(key);
  ASSERT_TRUE(plugin_->CheckHealth(c, &resp).ok());  // same settings: reused
  ASSERT_EQ(plugin_->CallResource(c, "GET", "/ping").status.error_code(), grpc::StatusCode::OK);
  EXPECT_TRUE(plugin_->WaitForStderr("Plugin Request Completed", 1s));
  EXPECT_EQ(Count(key), before);  // no new "App instance created" for the key

  size_t createdBefore = Count(created);
  c.lastUpdatedMS = 2;  // saved again
  ASSERT_TRUE(plugin_->CheckHealth(c, &resp).ok());
  EXPECT_TRUE(plugin_->WaitForStderr("App instance needs update: app settings changed", 5s));
  EXPECT_EQ(Count(created), createdBefore + 1);

  // A tenant gets its own instance, apart from the same organisation.
  c.metadata = {{"tenantid", "t9"}};
  ASSERT_TRUE(plugin_->CheckHealth(c, &resp).ok());
  EXPECT_TRUE(plugin_->WaitForStderr("\"key\":\"t9#holmvik-vantrel-app#31\"", 5s));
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
  ASSERT_TRUE(plugin_->WaitForStderr("\"uname\":\"admin\"", 5s));
  std::string log = plugin_->StderrText();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      log, m, std::regex(R"(\{[^\n]*"@message":"Plugin Request Completed"[^\n]*"uname":"admin"[^\n]*\})")))
      << log;
  std::string line = m.str();
  EXPECT_NE(line.find("\"endpoint\":\"callResource\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"status\":\"ok\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"@level\":\"info\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"pluginId\":\"holmvik-vantrel-app\""), std::string::npos) << line;
}

TEST_F(PluginCallsTest, CollectMetricsReturnsTextFormat) {
  std::string text;
  auto s = plugin_->CollectMetrics(Org(1), &text);
  ASSERT_TRUE(s.ok());
  EXPECT_NE(text.find("grafana_plugin_request_total"), std::string::npos);
}

}  // namespace
}  // namespace sdk::hostclient
