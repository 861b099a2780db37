// Proxy choice from the environment and NO_PROXY matching.
#include <gtest/gtest.h>

#include "sdk/httpclient/client.h"
#include "sdk/httpclient/proxy.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/httpclient/client_test_support.h"

namespace httpclient_test {
namespace {

using sdk::httpclient::BypassProxy;
using sdk::httpclient::ProxyConfig;
using sdk::httpclient::ProxyFor;

TEST(NoProxyTest, MatchingTable) {
  struct Case {
    const char* noProxy;
    const char* host;
    const char* port;
    bool direct;
  } cases[] = {
      {"", "api.example.com", "443", false},
      {"*", "api.example.com", "443", true},
      {"example.com", "example.com", "443", true},
      {"example.com", "api.example.com", "443", true},  // subdomains too
      {"example.com", "badexample.com", "443", false},
      {".example.com", "api.example.com", "443", true},
      {".example.com", "example.com", "443", false},
      {"*.example.com", "api.example.com", "443", true},
      {"EXAMPLE.com", "Api.Example.COM", "443", true},
      {"other.com, example.com ", "x.example.com", "443", true},
      {"example.com:8443", "example.com", "443", false},
      {"example.com:8443", "example.com", "8443", true},
      {"10.0.0.1", "10.0.0.1", "443", true},
      {"10.0.0.1", "10.0.0.2", "443", false},
      {"10.0.0.0/8", "10.20.30.40", "443", true},
      {"10.0.0.0/8", "11.0.0.1", "443", false},
      {"10.0.0.0/8", "ten.example", "443", false},
      {"2001:db8::/32", "[2001:db8::1]", "443", true},
      {"::1", "[::2]", "443", false},
      // Loopback is always reached directly.
      {"", "localhost", "443", true},
      {"", "127.0.0.1", "443", true},
      {"", "[::1]", "443", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BypassProxy(c.noProxy, c.host, c.port), c.direct)
        << "NO_PROXY=" << c.noProxy << " host=" << c.host << ":" << c.port;
  }
}

TEST(ProxyForTest, SchemeChoosesTheVariable) {
  ProxyConfig cfg;
  cfg.httpsProxy = "secure.proxy:3128";
  cfg.httpProxy = "http://plain.proxy:3128";
  cfg.noProxy = "internal.test";
  EXPECT_EQ(*ProxyFor(cfg, "https", "api.example.com", "443"), "http://secure.proxy:3128");
  EXPECT_EQ(*ProxyFor(cfg, "http", "api.example.com", "80"), "http://plain.proxy:3128");
  EXPECT_EQ(*ProxyFor(cfg, "https", "a.internal.test", "443"), "");

  cfg.cgi = true;  // REQUEST_METHOD set: a plain-http proxy may be attacker-chosen
  auto r = ProxyFor(cfg, "http", "api.example.com", "80");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "refusing to use HTTP_PROXY value in CGI environment");
  EXPECT_EQ(*ProxyFor(cfg, "https", "api.example.com", "443"), "http://secure.proxy:3128");
}

TEST(ProxyForTest, UpperCaseVariablesWin) {
  fixtures::ScopedEnv a("HTTPS_PROXY", "upper:1"), b("https_proxy", "lower:1");
  fixtures::ScopedEnv c("HTTP_PROXY", std::nullopt), d("http_proxy", "lowerhttp:2");
  fixtures::ScopedEnv e("NO_PROXY", ""), f("no_proxy", "skip.test");
  fixtures::ScopedEnv g("REQUEST_METHOD", std::nullopt);
  auto cfg = ProxyConfig::FromEnvironment();
  EXPECT_EQ(cfg.httpsProxy, "upper:1");
  EXPECT_EQ(cfg.httpProxy, "lowerhttp:2");
  EXPECT_EQ(cfg.noProxy, "skip.test");  // an empty upper-case value counts as unset
  EXPECT_FALSE(cfg.cgi);
}

TEST_F(ClientTest, HttpsGoesThroughAConnectTunnel) {
  srv_.On("/login", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/octet-stream");
  });
  srv_.Start();
  auto client = NewClient(ViaProxy());
  for (int i = 0; i < 3; ++i) {
    auto r = client->Send(Post("https://auth.example.test/login", "{}"));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(sdk::httpclient::ReadAll(*r->body).bytes, "{}");
  }
  // One tunnel, kept alive; the server saw the name it was asked by.
  EXPECT_EQ(proxy_.targets(), std::vector<std::string>{"auth.example.test:443"});
  EXPECT_EQ(srv_.requests().at(0).Header("Host"), "auth.example.test");
  EXPECT_EQ(srv_.connections(), 1u);
}

}  // namespace
}  // namespace httpclient_test
