// The default deadline of ten seconds, measured for real.
#include <gtest/gtest.h>

#include <chrono>

#include "sdk/httpclient/client.h"
#include "sdk/httpclient/proxy.h"
#include "tests/fixtures/fake_server.h"
#include "tests/fixtures/scoped_env.h"

namespace {

using namespace std::chrono_literals;

TEST(DefaultDeadlineTest, BodyTricklingPastTenSecondsFailsAtTen) {
  fixtures::TestCa ca;
  fixtures::ScopedEnv trust("SSL_CERT_FILE", ca.caFile());
  fixtures::FakeServer srv(ca);
  // Headers after one second, then a byte every 100 ms until second 15.
  srv.On("/slow", srv.DelayHeaders(1s, [&](const httplib::Request&, httplib::Response& res) {
    srv.TrickleBody(res, 140, 1, 100ms);
  }));
  srv.Start();
  sdk::httpclient::ProxyConfig direct;
  sdk::httpclient::Options o;
  o.proxyForTesting = &direct;
  auto client = *sdk::httpclient::New(o);
  const auto start = std::chrono::steady_clock::now();
  sdk::httpclient::Request r;
  r.method = "POST";
  r.url = srv.Url("/slow");
  r.body = "{}";
  auto resp = client->Send(std::move(r));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  auto body = sdk::httpclient::ReadAll(*resp->body);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(body.error.ok());
  EXPECT_NE(body.error.message().find("(Client.Timeout or context cancellation while reading body)"),
            std::string::npos);
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 11s);
}

}  // namespace
