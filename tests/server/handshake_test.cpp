#include "sdk/server/handshake.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <optional>

#include "sdk/hostclient/handshake_line.h"
#include "sdk/server/auto_mtls.h"

namespace sdk::server {
namespace {

TEST(HandshakeTest, NegotiatesTheHighestCommonVersion) {
  struct Case {
    const char* offered;
    std::vector<int> ours;
    int chosen;
    bool complains;
  } cases[] = {
      {"2", {2}, 2, false},
      {"1,2,3", {2}, 2, false},
      {"1,2", {1, 2}, 2, false},
      {"3,4", {2}, 2, false},  // no match: our lowest, the host refuses it
      {"", {2}, 2, false},
      {"x,2", {2}, 2, true},
      {"1", {1, 2}, 1, false},
  };
  for (const auto& c : cases) {
    std::string complaints;
    EXPECT_EQ(NegotiateVersion(c.offered, c.ours, complaints), c.chosen) << c.offered;
    EXPECT_EQ(!complaints.empty(), c.complains) << c.offered;
  }
}

TEST(HandshakeTest, LineFormsTheHostReads) {
  HandshakeFields f;
  f.address = "/tmp/plugin123";
  EXPECT_EQ(HandshakeLine(f), "1|2|unix|/tmp/plugin123|grpc|\n");
  f.multiplex = true;
  EXPECT_EQ(HandshakeLine(f), "1|2|unix|/tmp/plugin123|grpc||true\n");
  f.multiplex = false;
  f.certificate = "QUJD";
  EXPECT_EQ(HandshakeLine(f), "1|2|unix|/tmp/plugin123|grpc|QUJD\n");

  // What we write is what the host side accepts.
  auto parsed = hostclient::ParseHandshake(HandshakeLine(f));
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(parsed->address, "/tmp/plugin123");
  EXPECT_EQ(parsed->certificate, "QUJD");
}

TEST(HandshakeTest, HostSideRefusesBrokenLines) {
  for (const char* line : {"", "1|2|unix", "2|2|unix|/s|grpc", "1|2|udp|/s|grpc", "1|2|unix|/s",
                           "1|2|unix|/s|netrpc"}) {
    EXPECT_FALSE(hostclient::ParseHandshake(line).ok()) << line;
  }
  auto five = hostclient::ParseHandshake("1|2|tcp|127.0.0.1:5000|grpc\n");
  ASSERT_TRUE(five.ok());
  EXPECT_EQ(five->network, "tcp");
}

TEST(HandshakeTest, CookieAndSocketFolder) {
  EXPECT_TRUE(CookieValid("datasource"));
  for (const char* v : {"", "Datasource", "datasource ", "app"}) EXPECT_FALSE(CookieValid(v));
  EXPECT_EQ(std::count(CookieNotice().begin(), CookieNotice().end(), '\n'), 3);

  HandshakeEnv env;
  EXPECT_EQ(SocketDir(env), "/tmp");
  env.tmpDir = "/var/tmp";
  EXPECT_EQ(SocketDir(env), "/var/tmp");
  env.socketDir = "/run/p";
  EXPECT_EQ(SocketDir(env), "/run/p");
}

// The socket group is looked up in the group file itself, without the C
// library's name services.
TEST(HandshakeTest, SocketGroupFromTheGroupFile) {
  const std::string file = ::testing::TempDir() + "/group";
  {
    std::ofstream out(file);
    out << "root:x:0:\n"
        << "\n"
        << "broken\n"
        << "grafana:x:not-a-number:\n"  // a broken entry is skipped...
        << "grafana:x:472:alice,bob\n"  // ...and the next one for the name counts
        << "graf:x:17:\n"
        << "nomembers:x:90\n";
  }
  struct Case {
    const char* name;
    std::optional<unsigned> gid;
  } cases[] = {
      {"root", 0u}, {"grafana", 472u}, {"graf", 17u}, {"nomembers", 90u},
      {"gra", std::nullopt}, {"broken", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = GroupIdFromFile(c.name, file);
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(*got, c.gid) << c.name;
  }
  EXPECT_FALSE(GroupIdFromFile("root", file + ".missing").ok());

  // A name that is in no group file is refused before the socket is touched.
  EXPECT_EQ(ApplySocketGroup(file, "no-such-group-here").message(),
            "unknown socket group \"no-such-group-here\"");
}

TEST(AutoMtlsTest, RawStdBase64HasNoPadding) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"},
               {"\xff\xfe", "//4"}};
  for (const auto& c : cases) EXPECT_EQ(RawStdBase64(c.in), c.out) << c.in;
}

TEST(AutoMtlsTest, ServerCertificateIsSelfSignedP521ForLocalhost) {
  auto cert = GenerateServerCertificate();
  ASSERT_TRUE(cert.ok()) << cert.error().message();
  ASSERT_EQ(cert->certDerBase64.find('='), std::string::npos);

  // Decode the hand-shake field back to DER.
  std::string b64 = cert->certDerBase64;
  while (b64.size() % 4) b64 += '=';
  std::string der(b64.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), int(b64.size()));
  ASSERT_GT(n, 0);
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, long(der.size()));
  ASSERT_NE(x, nullptr);

  EVP_PKEY* key = X509_get0_pubkey(x);
  char group[64] = {};
  size_t len = 0;
  EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &len);
  EXPECT_STREQ(group, "secp521r1");
  EXPECT_EQ(X509_verify(x, key), 1);  // self-signed
  EXPECT_EQ(X509_check_host(x, "localhost", 0, 0, nullptr), 1);
  EXPECT_NE(X509_get_extension_flags(x) & EXFLAG_CA, 0u);
  EXPECT_NE(cert->keyPem.find("PRIVATE KEY"), std::string::npos);
  X509_free(x);
}

}  // namespace
}  // namespace sdk::server
