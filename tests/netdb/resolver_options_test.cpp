// How long and how often DNS is asked: resolv.conf's "options" and
// RES_OPTIONS read as the C library reads them, and what a silent name
// server then costs a look-up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "sdk/netdb/channel.h"
#include "sdk/netdb/netdb.h"
#include "sdk/netdb/resolver_options.h"
#include "tests/fixtures/fake_dns.h"
#include "tests/fixtures/scoped_env.h"

namespace sdk::netdb {
namespace {

class TempFile {
 public:
  explicit TempFile(const std::string& text) {
    char tmpl[] = "/tmp/vantrel-resolv-XXXXXX";
    int fd = ::mkstemp(tmpl);
    path_ = tmpl;
    ::close(fd);
    std::ofstream(path_) << text;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(ResolverOptionsTest, ReadAsTheCLibraryReadsThem) {
  struct Case {
    const char* what;
    const char* file;
    const char* env;  // RES_OPTIONS; null: unset
    int timeout, attempts;
    bool rotate;
  } cases[] = {
      {"defaults", "nameserver 10.0.0.1\n", nullptr, 5, 2, false},
      {"timeout", "options timeout:1\n", nullptr, 1, 2, false},
      {"all three on one line", "options timeout:2 attempts:3 rotate ndots:2\n", nullptr, 2, 3, true},
      {"a tab after the keyword", "options\tattempts:1\n", nullptr, 5, 1, false},
      {"later lines win", "options timeout:2\noptions timeout:3 attempts:4\n", nullptr, 3, 4, false},
      {"capped at 30 and 5", "options timeout:99 attempts:9\n", nullptr, 30, 5, false},
      {"zero waits a second, asks once", "options timeout:0 attempts:0\n", nullptr, 1, 1, false},
      {"read as atoi reads", "options timeout:2s attempts:x\n", nullptr, 2, 1, false},
      {"comments and other keywords", "#options timeout:1\n;options rotate\noptionstimeout:1\n", nullptr, 5, 2, false},
      {"RES_OPTIONS overrides", "options timeout:4 attempts:3\n", "timeout:1", 1, 3, false},
      {"RES_OPTIONS adds rotate", "options timeout:4\n", " rotate attempts:1 ", 4, 1, true},
      {"RES_OPTIONS without a file", nullptr, "timeout:7", 7, 2, false},
  };
  for (const auto& c : cases) {
    TempFile f(c.file ? c.file : "");
    const std::string path = c.file ? f.path() : f.path() + ".missing";
    const ResolverOptions o = ReadResolverOptions(path, c.env);
    EXPECT_EQ(o.timeoutSeconds, c.timeout) << c.what;
    EXPECT_EQ(o.attempts, c.attempts) << c.what;
    EXPECT_EQ(o.rotate, c.rotate) << c.what;
  }
}

using Clock = std::chrono::steady_clock;

// Name servers on 127.0.0.2, .3, ... that never answer, then one on
// 127.0.0.1 that does, all on one port; resolv.conf lists them in that
// order with the given options line.
class SilentFirst {
 public:
  SilentFirst(int silent, const std::string& options) : dns_("127.0.0.1") {
    std::string conf;
    for (int i = 0; i < silent; ++i) {
      const std::string addr = "127.0.0." + std::to_string(2 + i);
      silent_.push_back(std::make_unique<fixtures::SilentDns>(addr, dns_.port()));
      conf += "nameserver " + addr + "\n";
    }
    conf += "nameserver 127.0.0.1\n";
    if (!options.empty()) conf += "options " + options + "\n";
    conf_ = std::make_unique<TempFile>(conf);
    SetResolverForTesting(ResolverForTesting{conf_->path(), dns_.port()});
  }
  ~SilentFirst() { SetResolverForTesting(std::nullopt); }

  // Looks `name` up (IPv4 only: one query per look-up); the seconds it
  // took, negative when it failed.
  double Lookup(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const auto start = Clock::now();
    const int rc = GetAddrInfo(name.c_str(), "443", &hints, &res);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    FreeAddrInfo(res);
    return rc == 0 ? took : -took;
  }

  const fixtures::FakeDns& dns() const { return dns_; }

 private:
  fixtures::FakeDns dns_;
  std::vector<std::unique_ptr<fixtures::SilentDns>> silent_;
  std::unique_ptr<TempFile> conf_;
};

// Each silent server costs the timeout once per round; c-ares's default
// (5 s, whatever the file says) made the first look-up below take 5 s and
// the second 10 s. Every look-up ends by the resolver's own limits; the
// bounds below are far from both.
TEST(ResolverOptionsTest, ASilentServerCostsTheTimeout) {
  fixtures::ScopedEnv env("RES_OPTIONS", std::nullopt);
  {
    SilentFirst servers(1, "timeout:1");
    const double took = servers.Lookup("one.dns.test");
    EXPECT_GT(took, 0.8);
    EXPECT_LT(took, 2.5);
    EXPECT_EQ(servers.dns().queries().at("one.dns.test"), 1);
  }
  {
    SilentFirst servers(2, "timeout:1 attempts:1");
    const double took = servers.Lookup("two.dns.test");
    EXPECT_GT(took, 1.8);
    EXPECT_LT(took, 3.5);
  }
  {
    // RES_OPTIONS wins over the file.
    fixtures::ScopedEnv override("RES_OPTIONS", "timeout:1");
    SilentFirst servers(1, "timeout:4");
    const double took = servers.Lookup("env.dns.test");
    EXPECT_GT(took, 0.8);
    EXPECT_LT(took, 2.5);
  }
}

// Only the first three servers are asked, as the C library asks them.
TEST(ResolverOptionsTest, AFourthServerIsNotAsked) {
  fixtures::ScopedEnv env("RES_OPTIONS", std::nullopt);
  SilentFirst servers(3, "timeout:1 attempts:1");
  const double took = servers.Lookup("four.dns.test");
  EXPECT_LT(took, 0) << "answered by the fourth server";
  EXPECT_GT(-took, 2.8);
  EXPECT_LT(-took, 5);
  EXPECT_TRUE(servers.dns().queries().empty());
}

// With rotate, look-ups start at the servers in turn: of four, those that
// start at the answering server take no time; without it every one pays
// for the silent server first.
TEST(ResolverOptionsTest, RotateSpreadsTheLookUps) {
  fixtures::ScopedEnv env("RES_OPTIONS", std::nullopt);
  for (bool rotate : {false, true}) {
    SilentFirst servers(1, rotate ? "timeout:1 attempts:1 rotate" : "timeout:1 attempts:1");
    int fast = 0;
    for (int i = 0; i < 4; ++i) {
      const double took = servers.Lookup("r" + std::to_string(i) + ".dns.test");
      ASSERT_GT(took, 0) << "look-up " << i << " failed";
      fast += took < 0.5;
    }
    EXPECT_EQ(fast, rotate ? 2 : 0) << (rotate ? "rotate" : "no rotate");
  }
}

}  // namespace
}  // namespace sdk::netdb
