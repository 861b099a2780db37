// initHTTPClient: one creation per process, its settings from the build-info
// record and the environment. Each case runs in a fresh child process
// (threadsafe death-test style re-executes the binary), because the
// creation can happen only once per process.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "pkg/plugin/resources/http_client.h"
#include "sdk/buildinfo/buildinfo.h"
#include "sdk/httpclient/client.h"
#include "sdk/log/logger.h"
#include "tests/fixtures/fake_server.h"
#include "tests/fixtures/scoped_env.h"

namespace {

using sdk::httpclient::ReadAll;

#define CHECK_OR_EXIT(cond)                                      \
  do {                                                           \
    if (!(cond)) {                                               \
      std::fprintf(stderr, "check failed: %s\n", #cond);         \
      std::_Exit(1);                                             \
    }                                                            \
  } while (0)

class HttpClientInitTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(HttpClientInitTest, ConcurrentFirstCallsCreateOneClientWithSettingsReadOnce) {
  EXPECT_EXIT(
      {
        fixtures::TestCa ca;
        fixtures::ScopedEnv trust("SSL_CERT_FILE", ca.caFile());
        fixtures::ScopedEnv limit("GF_DATAPROXY_RESPONSE_LIMIT", "100");
        sdk::buildinfo::OverrideForTesting(
            R"({"time":1,"pluginID":"holmvik-vantrel-app","version":"1.1.8"})");
        fixtures::FakeServer srv(ca);
        srv.On("/q", [](const httplib::Request&, httplib::Response& res) {
          res.set_content(std::string(150, 'q'), "application/octet-stream");
        });
        srv.Start();

        std::vector<std::thread> threads;
        std::vector<sdk::httpclient::Client*> seen(8);
        for (int i = 0; i < 8; ++i) {
          threads.emplace_back([&, i] {
            CHECK_OR_EXIT(plugin::initHTTPClient().ok());
            seen[i] = plugin::httpClient.get();
          });
        }
        for (auto& t : threads) t.join();
        CHECK_OR_EXIT(seen[0] != nullptr);
        for (auto* c : seen) CHECK_OR_EXIT(c == seen[0]);

        // Changing the environment later changes nothing.
        fixtures::ScopedEnv later("GF_DATAPROXY_RESPONSE_LIMIT", "0");
        CHECK_OR_EXIT(plugin::initHTTPClient().ok());
        sdk::httpclient::Request req;
        req.method = "POST";
        req.url = srv.Url("/q");
        req.body = "{}";
        auto r = plugin::httpClient->Send(std::move(req));
        CHECK_OR_EXIT(r.ok());
        auto body = ReadAll(*r->body);
        CHECK_OR_EXIT(body.bytes.size() == 100);
        CHECK_OR_EXIT(!body.error.ok());
        CHECK_OR_EXIT(srv.requests().at(0).Header("User-Agent") ==
                      "Grafana holmvik-vantrel-app/1.1.8");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(HttpClientInitTest, MissingBuildInfoMeansNoUserAgent) {
  EXPECT_EXIT(
      {
        fixtures::TestCa ca;
        fixtures::ScopedEnv trust("SSL_CERT_FILE", ca.caFile());
        sdk::buildinfo::OverrideForTesting("");
        std::vector<std::string> lines;
        sdk::log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
        fixtures::FakeServer srv(ca);
        srv.On("/q", [](const httplib::Request&, httplib::Response&) {});
        srv.Start();
        CHECK_OR_EXIT(plugin::initHTTPClient().ok());
        sdk::log::SetSink(nullptr);
        CHECK_OR_EXIT(lines.size() == 1);
        CHECK_OR_EXIT(lines[0].find(R"("@level":"debug")") != std::string::npos);
        CHECK_OR_EXIT(lines[0].find("failed to get plugin build info, HTTP requests will not "
                                    "have a user agent set") != std::string::npos);
        CHECK_OR_EXIT(lines[0].find(R"("error":"build info was not set)") != std::string::npos);
        sdk::httpclient::Request req;
        req.url = srv.Url("/q");
        auto r = plugin::httpClient->Send(std::move(req));
        CHECK_OR_EXIT(r.ok());
        CHECK_OR_EXIT(!srv.requests().at(0).Has("User-Agent"));
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(HttpClientInitTest, InjectedOutcomeIsReturnedUnchanged) {
  EXPECT_EXIT(
      {
        const auto err = sdk::Error::New("creation failed");
        plugin::setHTTPClientForTesting(nullptr, err);
        CHECK_OR_EXIT(plugin::initHTTPClient() == err);
        CHECK_OR_EXIT(plugin::initHTTPClient() == err);
        CHECK_OR_EXIT(plugin::httpClient == nullptr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
