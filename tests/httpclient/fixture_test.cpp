// The shared fixture itself: certificates, servers and the proxy behave as
// the client tests assume.
#include <gtest/gtest.h>

#include "tests/fixtures/connect_proxy.h"
#include "tests/fixtures/fake_server.h"
#include "tests/fixtures/test_pki.h"

namespace {

using namespace std::chrono_literals;

TEST(FixtureTest, ServerTrustedThroughCaAndReachedThroughProxy) {
  fixtures::TestCa ca;
  fixtures::FakeServer srv(ca, {"auth.example.test"});
  srv.On("/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("hi", "text/plain");
  });
  srv.Start();

  httplib::SSLClient direct("127.0.0.1", srv.port());
  direct.set_ca_cert_path(ca.caFile().c_str());
  direct.enable_server_certificate_verification(true);
  direct.set_keep_alive(true);
  auto r = direct.Get("/hello");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->body, "hi");
  r = direct.Get("/hello");
  ASSERT_TRUE(r);
  EXPECT_EQ(srv.connections(), 1u);  // kept alive

  fixtures::ConnectProxy proxy;
  proxy.Map("auth.example.test", srv.port());
  proxy.Start();
  httplib::SSLClient viaProxy("auth.example.test", 443);
  viaProxy.set_ca_cert_path(ca.caFile().c_str());
  viaProxy.enable_server_certificate_verification(true);
  viaProxy.set_proxy("127.0.0.1", proxy.port());
  r = viaProxy.Get("/hello");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->body, "hi");
  ASSERT_EQ(proxy.targets().size(), 1u);
  EXPECT_EQ(proxy.targets()[0], "auth.example.test:443");
  EXPECT_EQ(srv.requestCount(), 3u);
  EXPECT_EQ(srv.connections(), 2u);
}

TEST(FixtureTest, CertificateFromAnotherCaIsRefused) {
  fixtures::TestCa trusted, other;
  fixtures::FakeServer srv(other);
  srv.On("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  srv.Start();
  httplib::SSLClient c("127.0.0.1", srv.port());
  c.set_ca_cert_path(trusted.caFile().c_str());
  c.enable_server_certificate_verification(true);
  EXPECT_FALSE(c.Get("/"));
}

TEST(FixtureTest, StopDoesNotWaitForDelayedHandlers) {
  fixtures::TestCa ca;
  fixtures::FakeServer srv(ca);
  srv.On("/slow", srv.DelayHeaders(60s, [](const httplib::Request&, httplib::Response& res) {
    res.set_content("late", "text/plain");
  }));
  srv.Start();
  std::thread t([&] {
    httplib::SSLClient c("127.0.0.1", srv.port());
    c.enable_server_certificate_verification(false);
    (void)c.Get("/slow");
  });
  while (srv.requestCount() == 0) std::this_thread::sleep_for(5ms);
  const auto start = std::chrono::steady_clock::now();
  srv.Stop();
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
