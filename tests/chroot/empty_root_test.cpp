// The package as an administrator unpacks it, run in a folder that holds
// nothing else but a CA file and an /etc/hosts, under chroot and started as
// the host starts it. Whatever the executable needs (C library, TLS, name
// resolution, trusted roots search) must come from the executable itself.
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sdk/hostclient/plugin_process.h"
#include "tests/fixtures/connect_proxy.h"
#include "tests/fixtures/fake_server.h"
#include "tests/fixtures/test_pki.h"

namespace {

namespace fs = std::filesystem;

constexpr char kAnswer[] = R"({"data":{"me":{"id":"chroot"}}})";
constexpr char kQuery[] = R"({"query":"{ me { id } }"})";
// Names that only the root's /etc/hosts knows.
constexpr char kDomain[] = "vantrel-chroot.test";

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// True when the ELF file asks for a program interpreter (a dynamic loader).
bool HasInterpreter(const fs::path& exe) {
  const std::string bytes = ReadFile(exe);
  if (bytes.size() < sizeof(Elf64_Ehdr)) return true;
  Elf64_Ehdr eh;
  std::memcpy(&eh, bytes.data(), sizeof eh);
  for (int i = 0; i < eh.e_phnum; ++i) {
    // The segment type is the first word of a program header.
    uint32_t type = 0;
    size_t at = eh.e_phoff + size_t(i) * eh.e_phentsize;
    if (at + sizeof(Elf64_Phdr) > bytes.size()) return true;
    std::memcpy(&type, bytes.data() + at, sizeof type);
    if (type == PT_INTERP) return true;
  }
  return false;
}

enum class Roots { kNone, kSystemPlace, kCertFileVariable };

// An otherwise empty root: the unpacked package, /tmp for the socket, an
// /etc/hosts, and the CA where asked.
class EmptyRoot {
 public:
  EmptyRoot(const fixtures::TestCa& ca, Roots roots) {
    char tmpl[] = "/tmp/vantrel-root-XXXXXX";
    if (::mkdtemp(tmpl)) dir_ = tmpl;
    sdk::hostclient::StartOptions unzip;
    unzip.executable = CMAKE_EXE;
    unzip.args = {"-E", "tar", "xf", PACKAGE_ZIP};
    unzip.workingDir = dir_;
    auto r = sdk::hostclient::RunToExit(unzip, std::chrono::seconds(60));
    unpacked_ = r.ok() && r->exitStatus == 0;
    fs::create_directories(dir_ + "/tmp");
    fs::permissions(dir_ + "/tmp", fs::perms::all | fs::perms::sticky_bit);
    fs::create_directories(dir_ + "/etc");
    std::ofstream(dir_ + "/etc/hosts")
        << "127.0.0.1 localhost\n"
        << "127.0.0.1 auth." << kDomain << " api." << kDomain << "\n";
    if (roots == Roots::kSystemPlace) {
      fs::create_directories(dir_ + "/etc/ssl/certs");
      fs::copy_file(ca.caFile(), dir_ + "/etc/ssl/certs/ca-certificates.crt");
    } else if (roots == Roots::kCertFileVariable) {
      fs::copy_file(ca.caFile(), dir_ + "/vantrel-ca.pem");
    }
  }
  ~EmptyRoot() {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  const std::string& dir() const { return dir_; }
  bool unpacked() const { return unpacked_; }
  // The executable as plugin.json names it, as a path inside the root.
  std::string Executable() const {
    auto manifest = boost::json::parse(ReadFile(dir_ + "/" PLUGIN_ID "/plugin.json"));
    std::string name(manifest.at("executable").as_string());
    return "/" PLUGIN_ID "/" + name + "_" PLUGIN_PLATFORM;
  }

 private:
  std::string dir_;
  bool unpacked_ = false;
};

class EmptyRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "runs only as root: chroot(2) needs it (CI runs as root)";
    }
  }

  std::unique_ptr<sdk::hostclient::PluginProcess> Start(
      const EmptyRoot& root, std::vector<std::pair<std::string, std::string>> env) {
    EXPECT_TRUE(root.unpacked()) << "could not unpack " << PACKAGE_ZIP;
    EXPECT_FALSE(HasInterpreter(root.dir() + root.Executable()))
        << root.Executable() << " is not static: it needs a dynamic loader from the machine";
    sdk::hostclient::StartOptions start;
    start.rootDir = root.dir();
    start.executable = root.Executable();
    start.env = std::move(env);
    // The host's environment reaches the plugin; nothing of it may point at
    // roots or proxies outside the root.
    start.unsetEnv = {"SSL_CERT_FILE",
                      "SSL_CERT_DIR",
                      "HTTPS_PROXY",
                      "https_proxy",
                      "HTTP_PROXY",
                      "http_proxy",
                      "NO_PROXY",
                      "no_proxy",
                      "TMPDIR",
                      "GF_INSTANCE_OTLP_ADDRESS",
                      "GF_PLUGIN_PROFILING_ENABLED"};
    for (const auto& [k, v] : start.env) {
      std::erase(start.unsetEnv, k);
    }
    auto plugin = sdk::hostclient::PluginProcess::Start(start);
    EXPECT_TRUE(plugin.ok()) << plugin.error().message();
    return plugin.ok() ? std::move(plugin).value() : nullptr;
  }

  // Health, "/ping" and "/query" as the host sends them.
  void DriveCalls(sdk::hostclient::PluginProcess& plugin, const std::string& domain) {
    sdk::hostclient::CallOptions call;
    call.settingsJson =
        R"({"vantrelDomain":")" + domain + R"(","vantrelClientId":"chroot-client"})";
    call.secure = {{"vantrelSecret", "chroot-secret"}};

    pluginv2::CheckHealthResponse health;
    auto s = plugin.CheckHealth(call, &health);
    ASSERT_TRUE(s.ok()) << s.error_message();
    EXPECT_EQ(health.status(), pluginv2::CheckHealthResponse::OK);
    EXPECT_EQ(health.message(), "ok");

    auto ping = plugin.CallResource(call, "GET", "ping");
    ASSERT_TRUE(ping.status.ok()) << ping.status.error_message();
    EXPECT_EQ(ping.code(), 200);
    EXPECT_EQ(ping.body(), R"({"message": "ok"})");

    auto query = plugin.CallResource(call, "POST", "query", kQuery);
    ASSERT_TRUE(query.status.ok()) << query.status.error_message();
    EXPECT_EQ(query.code(), 200) << query.body() << "\n" << plugin.StderrText();
    EXPECT_EQ(query.body(), kAnswer);
  }

  void StopCleanly(sdk::hostclient::PluginProcess& plugin) {
    auto status = plugin.Shutdown();
    ASSERT_TRUE(status.ok()) << status.error().message();
    EXPECT_EQ(*status, 0) << plugin.StderrText();
  }

  static void Script(fixtures::FakeServer& upstream) {
    upstream.On("/frontegg/identity/resources/auth/v2/api-token",
                [](const httplib::Request&, httplib::Response& res) {
                  res.set_content(R"({"access_token":"tok-chroot"})", "application/json");
                });
    upstream.On("/query", [](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value("Authorization") != "Bearer tok-chroot") {
        res.status = 401;
        return;
      }
      res.set_content(kAnswer, "application/json");
    });
  }
};

TEST_F(EmptyRootTest, QueriesThroughAProxyWithRootsFromSslCertFile) {
  fixtures::TestCa ca;
  fixtures::FakeServer upstream(ca,
                                {std::string("auth.") + kDomain, std::string("api.") + kDomain});
  Script(upstream);
  upstream.Start();
  fixtures::ConnectProxy proxy;
  proxy.Map(std::string("auth.") + kDomain, upstream.port());
  proxy.Map(std::string("api.") + kDomain, upstream.port());
  proxy.Start();

  EmptyRoot root(ca, Roots::kCertFileVariable);
  auto plugin = Start(root, {{"HTTPS_PROXY", proxy.Url()}, {"SSL_CERT_FILE", "/vantrel-ca.pem"}});
  ASSERT_TRUE(plugin);
  DriveCalls(*plugin, kDomain);
  StopCleanly(*plugin);
  EXPECT_EQ(proxy.targets(), (std::vector<std::string>{std::string("auth.") + kDomain + ":443",
                                                       std::string("api.") + kDomain + ":443"}));
}

TEST_F(EmptyRootTest, QueriesDirectlyByNamesFromTheRootsHostsFile) {
  fixtures::TestCa ca;
  fixtures::FakeServer upstream(ca,
                                {std::string("auth.") + kDomain, std::string("api.") + kDomain});
  Script(upstream);
  upstream.Start();

  // The CA where Debian keeps its roots; no variable points at it.
  EmptyRoot root(ca, Roots::kSystemPlace);
  auto plugin = Start(root, {});
  ASSERT_TRUE(plugin);
  DriveCalls(*plugin, std::string(kDomain) + ":" + std::to_string(upstream.port()));
  StopCleanly(*plugin);
  auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Header("Host"),
            std::string("auth.") + kDomain + ":" + std::to_string(upstream.port()));
  EXPECT_EQ(requests[1].Header("Host"),
            std::string("api.") + kDomain + ":" + std::to_string(upstream.port()));
}

TEST_F(EmptyRootTest, WithoutAnyRootsTheLogSaysWhereItLooked) {
  fixtures::TestCa ca;
  fixtures::FakeServer upstream(ca,
                                {std::string("auth.") + kDomain, std::string("api.") + kDomain});
  Script(upstream);
  upstream.Start();

  EmptyRoot root(ca, Roots::kNone);
  auto plugin = Start(root, {});
  ASSERT_TRUE(plugin);
  sdk::hostclient::CallOptions call;
  call.settingsJson = std::string(R"({"vantrelDomain":")") + kDomain + ":" +
                      std::to_string(upstream.port()) + R"(","vantrelClientId":"c"})";
  call.secure = {{"vantrelSecret", "s"}};
  auto query = plugin->CallResource(call, "POST", "query", kQuery);
  ASSERT_TRUE(query.status.ok()) << query.status.error_message();
  EXPECT_EQ(query.code(), 500);
  EXPECT_EQ(query.body(), "authentication failed, see Grafana server log for details\n");
  StopCleanly(*plugin);
  const std::string log = plugin->StderrText();
  EXPECT_NE(log.find("no trusted root certificates found"), std::string::npos) << log;
  EXPECT_NE(log.find("/etc/ssl/certs/ca-certificates.crt"), std::string::npos) << log;
  EXPECT_EQ(upstream.requestCount(), 0u);
}

}  // namespace
