// Look-ups of the static programs, which must not reach the C library's
// name-service switch.
#include "sdk/netdb/netdb.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "tests/fixtures/scoped_env.h"

namespace sdk::netdb {
namespace {

// The list as "address port" texts, in order.
std::vector<std::string> Addresses(const addrinfo* list) {
  std::vector<std::string> out;
  for (auto* a = list; a; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    int port = 0;
    if (a->ai_family == AF_INET) {
      auto* sa = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      inet_ntop(AF_INET, &sa->sin_addr, buf, sizeof buf);
      port = ntohs(sa->sin_port);
      EXPECT_EQ(a->ai_addrlen, sizeof(sockaddr_in));
    } else if (a->ai_family == AF_INET6) {
      auto* sa = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      inet_ntop(AF_INET6, &sa->sin6_addr, buf, sizeof buf);
      port = ntohs(sa->sin6_port);
      EXPECT_EQ(a->ai_addrlen, sizeof(sockaddr_in6));
    }
    out.push_back(std::string(buf) + " " + std::to_string(port));
  }
  return out;
}

TEST(NetdbTest, NumericAddressesAndTheNullNode) {
  struct Case {
    const char* node;
    const char* service;
    int family;
    int flags;
    int rc;
    std::vector<std::string> addresses;
  } cases[] = {
      {"127.0.0.1", "443", AF_UNSPEC, 0, 0, {"127.0.0.1 443"}},
      {"::1", "8080", AF_UNSPEC, 0, 0, {"::1 8080"}},
      {"10.1.2.3", nullptr, AF_INET, AI_NUMERICHOST, 0, {"10.1.2.3 0"}},
      {"10.1.2.3", "80", AF_INET6, 0, EAI_ADDRFAMILY, {}},
      {"::1", "80", AF_INET, 0, EAI_ADDRFAMILY, {}},
      {nullptr, "80", AF_UNSPEC, AI_PASSIVE, 0, {":: 80", "0.0.0.0 80"}},
      {nullptr, "80", AF_INET, 0, 0, {"127.0.0.1 80"}},
      {nullptr, nullptr, AF_UNSPEC, 0, EAI_NONAME, {}},
      {"some.name", "80", AF_UNSPEC, AI_NUMERICHOST, EAI_NONAME, {}},
      {"127.0.0.1", "x-no-such-service", AF_UNSPEC, 0, EAI_SERVICE, {}},
      {"127.0.0.1", "https", AF_UNSPEC, AI_NUMERICSERV, EAI_SERVICE, {}},
      {"127.0.0.1", "70000", AF_UNSPEC, AI_NUMERICSERV, EAI_SERVICE, {}},
      {"127.0.0.1", "80", AF_UNIX, 0, EAI_FAMILY, {}},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.node ? c.node : "(null)") + " " +
                             (c.service ? c.service : "(null)");
    addrinfo hints{};
    hints.ai_family = c.family;
    hints.ai_flags = c.flags;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    ASSERT_EQ(GetAddrInfo(c.node, c.service, &hints, &res), c.rc) << what;
    EXPECT_EQ(Addresses(res), c.addresses) << what;
    for (auto* a = res; a; a = a->ai_next) EXPECT_EQ(a->ai_socktype, SOCK_STREAM) << what;
    FreeAddrInfo(res);
  }
}

TEST(NetdbTest, NamesOfAddressesStayNumeric) {
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(8443);
  inet_pton(AF_INET6, "2001:db8::1", &v6.sin6_addr);
  char host[64], serv[16];
  ASSERT_EQ(GetNameInfo(reinterpret_cast<sockaddr*>(&v6), sizeof v6, host, sizeof host, serv,
                        sizeof serv, NI_NUMERICSERV),
            0);
  EXPECT_STREQ(host, "2001:db8::1");
  EXPECT_STREQ(serv, "8443");
  EXPECT_EQ(GetNameInfo(reinterpret_cast<sockaddr*>(&v6), sizeof v6, host, sizeof host, nullptr, 0,
                        NI_NAMEREQD),
            EAI_NONAME);
  EXPECT_EQ(GetNameInfo(reinterpret_cast<sockaddr*>(&v6), sizeof v6, host, 4, nullptr, 0, 0),
            EAI_OVERFLOW);
  EXPECT_EQ(GetNameInfo(reinterpret_cast<sockaddr*>(&v6), sizeof(sockaddr_in), host, sizeof host,
                        nullptr, 0, 0),
            EAI_FAMILY);
}

// A name is looked up through c-ares; its hosts file is pointed at a file
// of the test's, so no DNS server is asked.
TEST(NetdbTest, NamesFromTheHostsFile) {
  const std::string hosts = ::testing::TempDir() + "/netdb_hosts";
  {
    std::ofstream out(hosts);
    out << "# test hosts\n"
        << "192.0.2.7 upstream.test alias.test\n"
        << "2001:db8::7 upstream.test\n";
  }
  fixtures::ScopedEnv env("CARES_HOSTS", hosts);

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* res = nullptr;
  ASSERT_EQ(GetAddrInfo("alias.test", "443", &hints, &res), 0);
  EXPECT_EQ(Addresses(res), std::vector<std::string>{"192.0.2.7 443"});
  ASSERT_NE(res->ai_canonname, nullptr);
  EXPECT_STREQ(res->ai_canonname, "upstream.test");
  FreeAddrInfo(res);

  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = 0;
  res = nullptr;
  ASSERT_EQ(GetAddrInfo("upstream.test", nullptr, &hints, &res), 0);
  auto got = Addresses(res);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"192.0.2.7 0", "2001:db8::7 0"}));
  FreeAddrInfo(res);

  // "localhost" is the loopback address even when the hosts file lacks it
  // (an empty root may have none).
  hints.ai_family = AF_INET;
  res = nullptr;
  ASSERT_EQ(GetAddrInfo("localhost", "80", &hints, &res), 0);
  EXPECT_EQ(Addresses(res), std::vector<std::string>{"127.0.0.1 80"});
  FreeAddrInfo(res);
}

TEST(NetdbTest, ServicesFile) {
  const std::string file = ::testing::TempDir() + "/netdb_services";
  {
    std::ofstream out(file);
    out << "# comment line\n"
        << "http\t\t80/tcp\t\twww   # WorldWideWeb HTTP\n"
        << "domain 53/tcp\n"
        << "domain 53/udp\n"
        << "broken 99999/tcp\n"
        << "noproto 12\n"
        << "https 443/tcp\n";
  }
  struct Case {
    const char* name;
    const char* protocol;
    int port;  // 0: not found
  } byName[] = {
      {"http", "tcp", 80}, {"www", "tcp", 80},  {"http", "", 80},   {"http", "udp", 0},
      {"domain", "udp", 53}, {"broken", "", 0}, {"noproto", "", 0}, {"HTTP", "tcp", 0},
      {"https", "tcp", 443},
  };
  for (const auto& c : byName) {
    auto s = ServiceByName(c.name, c.protocol, file);
    EXPECT_EQ(s ? s->port : 0, c.port) << c.name << "/" << c.protocol;
  }
  auto s = ServiceByPort(53, "udp", file);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->name, "domain");
  EXPECT_EQ(s->protocol, "udp");
  EXPECT_FALSE(ServiceByPort(443, "udp", file));
  EXPECT_FALSE(ServiceByName("http", "tcp", file + ".missing"));
}

}  // namespace
}  // namespace sdk::netdb
