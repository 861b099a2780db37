// vantrel-check as an operator runs it: the package folder, a provisioning
// file whose secret comes from the environment, and an upstream reached
// through a proxy.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "sdk/hostclient/plugin_process.h"
#include "tests/fixtures/connect_proxy.h"
#include "tests/fixtures/fake_server.h"
#include "tests/fixtures/test_pki.h"

namespace {

constexpr char kSecret[] = "ch3ck-s3cr3t-v4lue";

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/vantrel-check-XXXXXX";
    path = ::mkdtemp(tmpl) ? tmpl : "";
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string Write(const std::string& name, const std::string& text) const {
    std::ofstream(path + "/" + name) << text;
    return path + "/" + name;
  }
  std::string path;
};

sdk::hostclient::RunResult RunCheck(std::vector<std::string> args,
                                    std::vector<std::pair<std::string, std::string>> env = {}) {
  sdk::hostclient::StartOptions o;
  o.executable = CHECK_TOOL;
  o.args = std::move(args);
  o.cookie = false;
  o.unsetEnv = {"https_proxy",  "HTTPS_PROXY",   "NO_PROXY",      "no_proxy",
                "SSL_CERT_DIR", "SSL_CERT_FILE", "VANTREL_SECRET"};
  for (const auto& [k, v] : env) std::erase(o.unsetEnv, k);
  o.env = std::move(env);
  auto r = sdk::hostclient::RunToExit(o, std::chrono::seconds(60));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? *r : sdk::hostclient::RunResult{};
}

TEST(CheckTool, RunsHealthPingAndQueryAgainstTheUpstream) {
  fixtures::TestCa ca;
  fixtures::FakeServer upstream(ca, {"auth.example.test", "api.example.test"});
  upstream.On("/frontegg/identity/resources/auth/v2/api-token",
              [](const httplib::Request&, httplib::Response& res) {
                res.set_content(R"({"access_token":"tok-check-1"})", "application/json");
              });
  upstream.On("/query", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"data":{"viewer":{"name":"ops"}}})", "application/json");
  });
  upstream.Start();
  fixtures::ConnectProxy proxy;
  proxy.Map("auth.example.test", upstream.port());
  proxy.Map("api.example.test", upstream.port());
  proxy.Start();

  TempDir dir;
  auto file = dir.Write("vantrel.yaml", R"(apiVersion: 1
apps:
  - type: holmvik-vantrel-app
    org_id: 1
    jsonData:
      vantrelDomain: example.test
      vantrelClientId: ops-client
    secureJsonData:
      vantrelSecret: ${VANTREL_SECRET}
)");
  auto r = RunCheck(
      {PACKAGE_DIR, file, "--query", "{ viewer { name } }"},
      {{"VANTREL_SECRET", kSecret}, {"HTTPS_PROXY", proxy.Url()}, {"SSL_CERT_FILE", ca.caFile()}});
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  for (const char* expected :
       {"health    OK ok\n", "ping      200 {\"message\": \"ok\"}\n",
        "query     POST /query {\"query\":\"{ viewer { name } }\"}\n",
        "          200 {\"data\":{\"viewer\":{\"name\":\"ops\"}}}\n",
        "jsonData {\"vantrelDomain\":\"example.test\",\"vantrelClientId\":\"ops-client\"}",
        "secureJsonData vantrelSecret (set); values are not shown", "stopped   exit status 0\n",
        "result    all checks passed\n",
        // log lines, made readable
        " INFO  Plugin Request Completed  ", "endpoint=callResource"}) {
    EXPECT_NE(r.out.find(expected), std::string::npos) << expected << "\n" << r.out;
  }
  EXPECT_EQ((r.out + r.err).find(kSecret), std::string::npos);
  EXPECT_EQ((r.out + r.err).find("tok-check-1"), std::string::npos);

  auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body,
            std::string(R"({"clientId":"ops-client","secret":")") + kSecret + "\"}");
  EXPECT_EQ(requests[1].body, R"({"query":"{ viewer { name } }"})");
}

TEST(CheckTool, HealthAndPingOutOfTheBoxWithRawLogLines) {
  auto r = RunCheck({"--raw", PACKAGE_DIR});
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("health    OK ok\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("query     skipped: no settings\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  | {\"@level\":\"debug\""), std::string::npos) << r.out;
}

TEST(CheckTool, AFileMistakeStopsBeforeThePluginStarts) {
  TempDir dir;
  auto file = dir.Write("vantrel.yaml",
                        "apps:\n  - type: holmvik-vantrel-app\n"
                        "    jsonData: {vantrelDomain: example.test, vantrelClientId: c}\n"
                        "    secureJsonData: {vantrelSecret: $VANTREL_SECRET}\n");
  auto r = RunCheck({PACKAGE_DIR, file});
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "vantrel-check: " + file +
                       ": apps[0].secureJsonData.vantrelSecret, line 4: warning: refers to a "
                       "variable that is not set, which counts as empty (a \"$\" in a secret is "
                       "written \"$$\"; the value is not shown)\n"
                       "vantrel-check: " + file +
                       ": apps[0]: missing settings: jsonData.vantrelClientId with "
                       "secureJsonData.vantrelSecret, or jsonData.vantrelUsername with "
                       "secureJsonData.vantrelPassword\n");

  auto notPackage = RunCheck({dir.path});
  EXPECT_EQ(notPackage.exitStatus, 2);
  EXPECT_EQ(notPackage.err, "vantrel-check: " + dir.path + "/plugin.json: cannot read (is " +
                                dir.path + " a plugin folder?)\n");
}

// What the tool prints for files whose secrets hold a canary, literally or
// through what they name: never a byte of it, whether the file is refused or
// the plugin runs with it (the upstream is unreachable: the query fails).
TEST(CheckTool, NoOutputShowsASecret) {
  const std::string canary = "C4n4ry-Hunter2";
  TempDir dir;
  const std::string secretFile = dir.Write("secret", canary + "-from-file\n");
  const std::string head =
      "apps:\n  - type: holmvik-vantrel-app\n"
      "    jsonData: {vantrelDomain: example.test, vantrelClientId: c}\n";
  struct Case {
    const char* name;
    std::string text;
    int status;
    std::vector<std::string> expected;  // in stderr (after "vantrel-check: <file>: ")
    std::vector<std::string> absent = {};
  } cases[] = {
      {"a $ in the secret", head + "    secureJsonData: {vantrelSecret: pa$word-" + canary + "}\n",
       1,
       {"apps[0].secureJsonData.vantrelSecret, line 4: warning: refers to a variable that is "
        "not set"},
       {"word"}},
      {"a bad escape in the secret",
       head + "    secureJsonData: {vantrelSecret: \"" + canary + "\\q\"}\n", 2,
       {"line 4, column 54: unknown escape character\n"}, {"q\n", "\\q"}},
      {"bytes that are not UTF-8", head + "    secureJsonData: {vantrelSecret: " + canary + "\xff}\n",
       2,
       {"apps[0].secureJsonData.vantrelSecret, line 4: not UTF-8 text (settings reach the "
        "plugin as UTF-8)\n"}},
      {"from a file, beside another app and a merge",
       "s: &s {vantrelSecret: \"$__file{" + secretFile + "}\"}\n"
       "apps:\n  - type: other-app\n    secureJsonData: {token: " + canary + "}\n" +
           head.substr(6) + "    secureJsonData: {<<: *s}\n",
       1,
       {"apps[0], line 3: type \"other-app\" is another app: skipped"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = dir.Write("vantrel.yaml", c.text);
    auto r = RunCheck({"--no-log", PACKAGE_DIR, file}, {{"HTTPS_PROXY", "http://127.0.0.1:1"}});
    EXPECT_EQ(r.exitStatus, c.status) << r.out << r.err;
    const std::string all = r.out + r.err;
    EXPECT_EQ(all.find("C4n4ry"), std::string::npos) << all;
    for (const auto& e : c.expected) {
      EXPECT_NE(r.err.find("vantrel-check: " + file + ": " + e), std::string::npos) << r.err;
    }
    for (const auto& a : c.absent) EXPECT_EQ(all.find(a), std::string::npos) << a << "\n" << all;
    if (c.status == 1) {
      EXPECT_NE(r.out.find("secureJsonData vantrelSecret (set); values are not shown"),
                std::string::npos)
          << r.out;
      EXPECT_NE(r.out.find("health    OK ok\n"), std::string::npos) << r.out;
    }
  }
}

}  // namespace
