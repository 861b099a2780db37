// A broken upstream, met through the real executable: every call is answered
// with its short text, the cause goes to the host log, nothing secret does,
// and the process goes on serving and stops cleanly.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tests/faults/upstream_world.h"

namespace faults {
namespace {

using namespace std::chrono_literals;

constexpr char kAuthFailed[] = "authentication failed, see Grafana server log for details\n";
constexpr char kGraphQLFailed[] = "graphql request failed, see Grafana server log for details\n";
constexpr char kQuery[] = R"({"query":"{ me { id } }"})";

const std::map<std::string, std::string> kTextHeaders = {
    {"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};

void Answer(httplib::Response& res, int status, const std::string& body,
            const char* type = "application/json") {
  res.status = status;
  res.set_content(body, type);
}

struct Case {
  std::string name;  // the domain is "<name>.test"
  int code;
  std::string body;  // what the caller gets
  std::string logged;  // a text the host log must then hold
};

// Each case on a domain of its own, all at once: one call per case, each
// answered as the failure table says. The slowest (answers after the
// client's 10-second limit) sets the test's length.
TEST(UpstreamFaults, EveryBrokenAnswerGetsItsShortTextAndServingGoesOn) {
  const std::vector<Case> cases = {
      // Login answers of every broken kind.
      {"login401", 500, kAuthFailed, R"("@message":"Authentication failed")"},
      {"loginnotjson", 500, kAuthFailed, R"("@message":"Failed to parse response")"},
      {"loginempty", 500, kAuthFailed, R"("@message":"Failed to parse response")"},
      {"loginwrongkind", 500, kAuthFailed, R"("@message":"Failed to parse response")"},
      {"logintwovalues", 500, kAuthFailed, R"("@message":"Failed to parse response")"},
      {"loginnotoken", 500, kAuthFailed, R"("@message":"No access token found in response")"},
      {"logintruncated", 500, kAuthFailed, R"("@message":"Error reading response body")"},
      {"logintrickled", 500, kAuthFailed, R"("@message":"Failed to parse response")"},
      {"loginslow", 500, kAuthFailed, R"("@message":"Failed to get valid token")"},
      {"logincutheaders", 500, kAuthFailed, R"("@message":"Failed to get valid token")"},
      {"logincutbody", 500, kAuthFailed, R"("@message":"Error reading response body")"},
      // Certificates and the proxy.
      {"otherca", 500, kAuthFailed, R"("@message":"Failed to get valid token")"},
      {"expired", 500, kAuthFailed, R"("@message":"Failed to get valid token")"},
      {"wrongname", 500, kAuthFailed, R"("@message":"Failed to get valid token")"},
      {"refused", 500, kAuthFailed, R"("@message":"Failed to get valid token")"},
      // GraphQL answers.
      {"query401", 500, kGraphQLFailed, R"("@message":"GraphQL request failed")"},
      {"query500", 500, kGraphQLFailed, R"("@message":"GraphQL request failed")"},
      {"querytruncated", 500, kGraphQLFailed, R"("@message":"Error reading GraphQL response body")"},
      {"queryslow", 500, kGraphQLFailed, R"("@message":"GraphQL request failed")"},
      {"querycutheaders", 500, kGraphQLFailed, R"("@message":"GraphQL request failed")"},
      {"querycutbody", 500, kGraphQLFailed, R"("@message":"GraphQL request failed")"},
      {"querytrickled", 200, std::string(4096, 'x'), ""},
      {"querynotjson", 200, "<html>not json</html>", ""},
      {"queryempty", 200, "", ""},
  };
  std::vector<std::string> domains;
  for (const auto& c : cases) domains.push_back(c.name + ".test");
  UpstreamWorld world(domains);
  auto& srv = world.server();

  auto login = [&](const char* name, UpstreamWorld::Handler h) {
    world.ScriptLogin(std::string(name) + ".test", std::move(h));
  };
  auto query = [&](const char* name, UpstreamWorld::Handler h) {
    world.ScriptQuery(std::string(name) + ".test", std::move(h));
  };
  using Req = const httplib::Request&;
  using Res = httplib::Response&;
  login("login401", [](Req, Res res) { Answer(res, 401, R"({"error":"denied"})"); });
  login("loginnotjson", [](Req, Res res) { Answer(res, 200, "<html>502</html>", "text/html"); });
  login("loginempty", [](Req, Res res) { Answer(res, 200, ""); });
  login("loginwrongkind", [](Req, Res res) { Answer(res, 200, R"({"access_token":5})"); });
  login("logintwovalues", [](Req, Res res) {
    Answer(res, 200, R"({"access_token":"a"} {"access_token":"b"})");
  });
  login("loginnotoken", [](Req, Res res) { Answer(res, 200, R"({"refresh_token":"r"})"); });
  login("logintruncated", [](Req, Res res) { fixtures::CloseMidBody(res, 200, 20); });
  login("logintrickled", [&](Req, Res res) { srv.TrickleBody(res, 64, 8, 100ms); });
  login("loginslow", srv.DelayHeaders(10500ms, [](Req, Res res) {
    Answer(res, 200, R"({"access_token":"late"})");
  }));
  query("query401", [](Req, Res res) { Answer(res, 401, "unauthorized"); });
  query("query500", [](Req, Res res) { Answer(res, 500, "boom"); });
  query("querytruncated", [](Req, Res res) { fixtures::CloseMidBody(res, 4096, 100); });
  query("queryslow", srv.DelayHeaders(10500ms, [](Req, Res res) { Answer(res, 200, "{}"); }));
  query("querytrickled", [&](Req, Res res) { srv.TrickleBody(res, 4096, 512, 50ms); });
  query("querynotjson", [](Req, Res res) { Answer(res, 200, "<html>not json</html>", "text/html"); });
  query("queryempty", [](Req, Res res) { Answer(res, 200, ""); });

  // Answers cut off by a reset, where no HTTP library would cut them.
  auto cut = [&](const std::string& host, std::string answer) {
    auto& s = world.Keep(std::make_unique<fixtures::CutTlsServer>(
        world.ca().Issue({host}), std::move(answer)));
    s.Start();
    world.Route(host, s.port());
  };
  cut("auth.logincutheaders.test", "HTTP/1.1 200 OK\r\nContent-Ty");
  cut("auth.logincutbody.test",
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"acc");
  cut("api.querycutheaders.test", "HTTP/1.1 200 OK\r\nContent-Ty");
  cut("api.querycutbody.test",
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"da");

  // Certificates the client must refuse, and a proxy that refuses the tunnel.
  fixtures::TestCa otherCa;
  auto serve = [&](const std::string& host, const fixtures::CertFiles& cert) {
    auto& s = world.Keep(std::make_unique<fixtures::FakeServer>(cert));
    s.On(".*", [](Req, Res res) { Answer(res, 200, R"({"access_token":"must-not-be-used"})"); });
    s.Start();
    world.Route(host, s.port());
  };
  serve("auth.otherca.test", otherCa.Issue({"auth.otherca.test"}));
  serve("auth.expired.test", world.ca().IssueExpired({"auth.expired.test"}));
  serve("auth.wrongname.test", world.ca().Issue({"auth.elsewhere.test"}, true));
  world.Route("auth.refused.test", 0);

  auto plugin = world.StartPlugin();
  ASSERT_TRUE(plugin);

  std::vector<sdk::hostclient::ResourceAnswer> answers(cases.size());
  std::vector<std::thread> callers;
  for (size_t i = 0; i < cases.size(); ++i) {
    callers.emplace_back([&, i] {
      answers[i] = plugin->CallResource(OrgCall(int64_t(100 + i), domains[i]), "POST", "/query",
                                        kQuery);
    });
  }
  for (auto& t : callers) t.join();

  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto& a = answers[i];
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(a.status.ok()) << a.status.error_message();
    ASSERT_EQ(a.messages.size(), 1u);
    EXPECT_EQ(a.code(), c.code);
    EXPECT_EQ(a.body(), c.body);
    if (c.code == 200) {
      EXPECT_EQ(a.headers(), (std::map<std::string, std::string>{{"Content-Type", "application/json"}}));
    } else {
      EXPECT_EQ(a.headers(), kTextHeaders);
      EXPECT_TRUE(plugin->WaitForStderr(c.logged, 5s)) << c.logged;
    }
  }
  // The proxy refused, so nothing reached a server for that domain; the
  // wrong certificates were refused before any request went out.
  for (const auto& r : srv.requests()) {
    EXPECT_EQ(r.body.find("must-not-be-used"), std::string::npos);
  }

  // Still serving, and a clean stop.
  auto ping = plugin->CallResource(OrgCall(1, "example.test"), "GET", "/ping");
  ASSERT_TRUE(ping.status.ok()) << ping.status.error_message();
  EXPECT_EQ(ping.code(), 200);
  auto status = plugin->Shutdown(2s);
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(*status, 0) << plugin->StderrText();
  const std::string log = plugin->StderrText();
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(log.find("tok-client"), std::string::npos);
  EXPECT_EQ(log.find("AddressSanitizer"), std::string::npos) << log;
}

// Bodies just under the host's 16 MiB message limit travel whole both ways:
// the caller's query to the upstream, the upstream's answer to the caller.
// An unknown member nested 10,000 levels deep, in the settings and in the
// login answer, reads as it does for the host, although a query runs on a
// fiber with its small stack.
TEST(UpstreamFaults, DeepUnknownMembersReadOnAFiber) {
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  UpstreamWorld world({"deep.test"});
  world.ScriptLogin("deep.test", [&](const httplib::Request&, httplib::Response& res) {
    Answer(res, 200, R"({"user":)" + deep + R"(,"access_token":"tok-deep"})");
  });
  auto plugin = world.StartPlugin();
  ASSERT_TRUE(plugin);
  auto call = OrgCall(1, "deep.test");
  call.settingsJson->insert(1, R"("layout":)" + deep + ",");
  auto answer = plugin->CallResource(call, "POST", "/query", kQuery);
  ASSERT_TRUE(answer.status.ok()) << answer.status.error_message();
  EXPECT_EQ(answer.code(), 200) << answer.body() << "\n" << plugin->StderrText().substr(0, 4096);
  EXPECT_NE(answer.body().find("Bearer tok-deep"), std::string::npos) << answer.body();
  EXPECT_EQ(*plugin->Shutdown(), 0);
}

TEST(UpstreamFaults, BodiesAtTheHostLimitTravelWholeBothWays) {
  UpstreamWorld world({"big.test"});
  constexpr size_t kBig = 16 * 1024 * 1024 - 4096;
  const std::string body = R"({"query":")" + std::string(kBig - 12, 'q') + "\"}";
  std::atomic<size_t> received{0};
  std::atomic<bool> intact{false};
  world.ScriptQuery("big.test", [&](const httplib::Request& req, httplib::Response& res) {
    received = req.body.size();
    intact = req.body == body;
    res.set_content(std::string(kBig, 'a'), "application/octet-stream");
  });
  auto plugin = world.StartPlugin();
  ASSERT_TRUE(plugin);

  auto answer = plugin->CallResource(OrgCall(1, "big.test"), "POST", "/query", body);
  ASSERT_TRUE(answer.status.ok()) << answer.status.error_message();
  EXPECT_EQ(answer.code(), 200);
  EXPECT_EQ(received.load(), kBig);
  EXPECT_TRUE(intact.load());
  EXPECT_EQ(answer.body().size(), kBig);
  EXPECT_EQ(answer.body().find_first_not_of('a'), std::string::npos);
  auto status = plugin->Shutdown(2s);
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(*status, 0) << plugin->StderrText().substr(0, 4096);
}

}  // namespace
}  // namespace faults
