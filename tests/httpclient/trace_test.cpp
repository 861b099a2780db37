// Every hop of an exchange starts a trace of its own and carries it.
#include <gtest/gtest.h>

#include <set>

#include "sdk/httpclient/client.h"
#include "sdk/tracing/tracer.h"
#include "tests/httpclient/client_test_support.h"

namespace httpclient_test {
namespace {

TEST_F(ClientTest, EachHopCarriesATraceOfItsOwn) {
  srv_.On("/start", [](const httplib::Request&, httplib::Response& res) {
    fixtures::Redirect(res, 307, "/end");
  });
  srv_.On("/end", [](const httplib::Request&, httplib::Response&) {});
  srv_.Start();
  auto client = NewClient();
  {
    ASSERT_FALSE(sdk::tracing::Enabled());
    ASSERT_TRUE(client->Send(Post(srv_.Url("/start"), "{}")).ok());
    for (const auto& r : srv_.requests()) EXPECT_FALSE(r.Has("traceparent"));
  }
  srv_.Reset();
  {
    // Nothing listens on port 1: spans are made and propagated, the export
    // just fails.
    fixtures::ScopedEnv addr("GF_INSTANCE_OTLP_ADDRESS", "127.0.0.1:1");
    fixtures::ScopedEnv prop("GF_INSTANCE_OTLP_PROPAGATION", "w3c");
    ASSERT_TRUE(sdk::tracing::Setup("holmvik-vantrel-app", "1.1.8").ok());
    auto r = client->Send(Post(srv_.Url("/start"), "{}"));
    (void)sdk::tracing::Shutdown(std::chrono::milliseconds(100));
    ASSERT_TRUE(r.ok());
  }
  auto got = srv_.requests();
  ASSERT_EQ(got.size(), 2u);
  std::set<std::string> traceIds;
  for (const auto& r : got) {
    const std::string tp = r.Header("traceparent");
    ASSERT_EQ(tp.size(), 55u) << tp;  // 00-<32 hex>-<16 hex>-<2 hex>
    traceIds.insert(tp.substr(3, 32));
  }
  EXPECT_EQ(traceIds.size(), 2u);
}

}  // namespace
}  // namespace httpclient_test
