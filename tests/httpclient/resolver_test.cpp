// Names looked up by the client's own resolver (libcurl's c-ares channel)
// with resolv.conf's timeout and attempts, and a deadline that runs out
// while a name is still being looked up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "sdk/httpclient/client.h"
#include "sdk/httpclient/proxy.h"
#include "sdk/log/logger.h"
#include "sdk/netdb/channel.h"
#include "tests/fixtures/fake_dns.h"
#include "tests/fixtures/fake_server.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/silent_server.h"
#include "tests/fixtures/test_pki.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr char kHost[] = "api.dns.test";

// resolv.conf naming `silent` servers that never answer, then one that
// answers every name with 127.0.0.1.
class Resolver {
 public:
  Resolver(int silent, const std::string& options) : dns_("127.0.0.1") {
    std::string conf;
    for (int i = 0; i < silent; ++i) {
      const std::string addr = "127.0.0." + std::to_string(2 + i);
      silent_.push_back(std::make_unique<fixtures::SilentDns>(addr, dns_.port()));
      conf += "nameserver " + addr + "\n";
    }
    conf += "nameserver 127.0.0.1\noptions " + options + "\n";
    char tmpl[] = "/tmp/vantrel-resolv-XXXXXX";
    ::close(::mkstemp(tmpl));
    path_ = tmpl;
    std::ofstream(path_) << conf;
    sdk::netdb::SetResolverForTesting(sdk::netdb::ResolverForTesting{path_, dns_.port()});
  }
  ~Resolver() {
    sdk::netdb::SetResolverForTesting(std::nullopt);
    std::remove(path_.c_str());
  }

 private:
  fixtures::FakeDns dns_;
  std::vector<std::unique_ptr<fixtures::SilentDns>> silent_;
  std::string path_;
};

class ResolverTest : public ::testing::Test {
 protected:
  ResolverTest() : srv_(ca_, {kHost}), file_("SSL_CERT_FILE", ca_.caFile()), opts_("RES_OPTIONS", std::nullopt) {
    srv_.On("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    srv_.Start();
  }

  // One GET through a new client; the outcome and the seconds it took.
  std::pair<sdk::Result<sdk::httpclient::Response>, double> Get(std::chrono::milliseconds limit) {
    sdk::httpclient::Options o;
    o.proxyForTesting = &direct_;
    o.timeout = limit;
    auto client = *sdk::httpclient::New(o);
    sdk::httpclient::Request r;
    r.url = srv_.Url("/x", kHost);
    const auto start = Clock::now();
    auto resp = client->Send(std::move(r));
    return {std::move(resp), std::chrono::duration<double>(Clock::now() - start).count()};
  }

  fixtures::TestCa ca_;
  fixtures::FakeServer srv_;
  fixtures::ScopedEnv file_;
  fixtures::ScopedEnv opts_;
  sdk::httpclient::ProxyConfig direct_;
};

// A silent first server costs the timeout of resolv.conf, not c-ares's
// 5 s: with "timeout:1" the exchange is done in about a second. Every
// exchange ends by its own 10 s limit at the latest.
TEST_F(ResolverTest, ASilentFirstServerCostsTheTimeout) {
  Resolver dns(1, "timeout:1");
  auto [resp, took] = Get(std::chrono::seconds(10));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->statusCode, 200);
  EXPECT_GT(took, 0.8);
  EXPECT_LT(took, 3.0);
}

// The deadline runs out while the name is still being looked up: the
// error's text is the fixed one, and the log line that carries it says
// which step was under way.
TEST_F(ResolverTest, TheDeadlineWhileResolvingNamesTheStep) {
  Resolver dns(2, "timeout:30 attempts:1");
  auto [resp, took] = Get(std::chrono::milliseconds(1500));
  ASSERT_FALSE(resp.ok());
  EXPECT_LT(took, 3.0);
  const std::string url = srv_.Url("/x", kHost);
  EXPECT_EQ(resp.error().message(),
            "Get \"" + url + "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  const auto wrapped = sdk::Error::Wrap("authentication failed: %w", resp.error());
  const sdk::log::Value items[] = {"error", wrapped};
  const std::string line = sdk::log::FormatLine(sdk::log::Level::kError, "Failed to get valid token", {}, items,
                                                 std::chrono::system_clock::now());
  EXPECT_NE(line.find(R"("step":"resolving api.dns.test")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("error":"authentication failed: Get )"), std::string::npos) << line;

  // A deadline that runs out once the name is known names no look-up.
  fixtures::SilentServer hanging;
  sdk::httpclient::Options o;
  o.proxyForTesting = &direct_;
  o.timeout = std::chrono::milliseconds(500);
  auto client = *sdk::httpclient::New(o);
  sdk::httpclient::Request r;
  r.url = "https://127.0.0.1:" + std::to_string(hanging.port()) + "/x";
  auto late = client->Send(std::move(r));
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().fields().empty()) << late.error().fields().front().second;
}

}  // namespace
