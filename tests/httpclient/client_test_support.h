// Shared set-up of the client tests: a CA trusted through SSL_CERT_FILE, one
// scripted HTTPS server with names that a CONNECT proxy maps to it, and a
// client that ignores the process's proxy variables.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sdk/httpclient/client.h"
#include "sdk/httpclient/proxy.h"
#include "tests/fixtures/connect_proxy.h"
#include "tests/fixtures/fake_server.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/test_pki.h"

namespace httpclient_test {

inline constexpr const char* kUserAgent = "Grafana holmvik-vantrel-app/1.1.8";

class ClientTest : public ::testing::Test {
 protected:
  ClientTest()
      : trust_("SSL_CERT_FILE", ca_.caFile()),
        noDir_("SSL_CERT_DIR", "/nonexistent"),  // no system folders: the test CA only
        srv_(ca_, {"api.example.test", "*.api.example.test", "auth.example.test", "other.test",
                   "evilapi.example.test", "x.127.0.0.1"}) {}

  // A client; direct connections unless `proxy` is given.
  std::shared_ptr<sdk::httpclient::Client> NewClient(sdk::httpclient::Options o = {}) {
    if (o.userAgentSuffix.empty()) o.userAgentSuffix = " holmvik-vantrel-app/1.1.8";
    if (!o.proxyForTesting) o.proxyForTesting = &direct_;
    auto c = sdk::httpclient::New(o);
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? *c : nullptr;
  }

  // Starts the CONNECT proxy mapping every name of the server to it and
  // returns options that send https through it.
  sdk::httpclient::Options ViaProxy() {
    proxy_.Map("api.example.test", srv_.port());
    proxy_.Map("sub.api.example.test", srv_.port());
    proxy_.Map("auth.example.test", srv_.port());
    proxy_.Map("other.test", srv_.port());
    proxy_.Map("evilapi.example.test", srv_.port());
    proxy_.Map("x.127.0.0.1", srv_.port());
    proxy_.Start();
    proxyCfg_.httpsProxy = proxy_.Url();
    sdk::httpclient::Options o;
    o.proxyForTesting = &proxyCfg_;
    return o;
  }

  static sdk::httpclient::Request Post(std::string url, std::string body) {
    sdk::httpclient::Request r;
    r.method = "POST";
    r.url = std::move(url);
    r.body = std::move(body);
    return r;
  }
  static sdk::httpclient::Request Get(std::string url) {
    sdk::httpclient::Request r;
    r.url = std::move(url);
    return r;
  }

  fixtures::TestCa ca_;
  fixtures::ScopedEnv trust_;
  fixtures::ScopedEnv noDir_;
  fixtures::FakeServer srv_;
  fixtures::ConnectProxy proxy_;
  sdk::httpclient::ProxyConfig direct_;
  sdk::httpclient::ProxyConfig proxyCfg_;
};

}  // namespace httpclient_test
