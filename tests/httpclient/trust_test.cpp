// Trusted roots from SSL_CERT_FILE or the colon-separated SSL_CERT_DIR, else
// from the system's places.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "sdk/httpclient/client.h"
#include "sdk/httpclient/proxy.h"
#include "sdk/httpclient/trust_store.h"
#include "tests/fixtures/fake_server.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/test_pki.h"

namespace {

// Copies the CA certificate into dir under its subject-hash name, the
// layout OpenSSL looks up in certificate directories.
void InstallHashed(const std::string& caFile, const std::string& dir) {
  FILE* f = std::fopen(caFile.c_str(), "r");
  ASSERT_NE(f, nullptr);
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  ASSERT_NE(cert, nullptr);
  char name[32];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
  X509_free(cert);
  std::filesystem::copy_file(caFile, dir + "/" + name);
}

TEST(TrustTest, RootsComeFromTheEnvironmentAtCreation) {
  fixtures::TestCa ca;
  fixtures::FakeServer srv(ca);
  srv.On("/x", [](const httplib::Request&, httplib::Response&) {});
  srv.Start();
  const std::string dir = ca.dir() + "/roots";
  std::filesystem::create_directory(dir);
  InstallHashed(ca.caFile(), dir);

  sdk::httpclient::ProxyConfig direct;
  sdk::httpclient::Options o;
  o.proxyForTesting = &direct;
  auto tryOnce = [&] {
    auto client = *sdk::httpclient::New(o);
    sdk::httpclient::Request r;
    r.url = srv.Url("/x");
    return client->Send(std::move(r)).ok();
  };
  {
    fixtures::ScopedEnv file("SSL_CERT_FILE", std::nullopt);
    fixtures::ScopedEnv dirs("SSL_CERT_DIR", "/nonexistent/one:" + dir);
    EXPECT_TRUE(tryOnce());
  }
  {
    fixtures::ScopedEnv file("SSL_CERT_FILE", ca.caFile());
    fixtures::ScopedEnv dirs("SSL_CERT_DIR", std::nullopt);
    EXPECT_TRUE(tryOnce());
  }
  {
    // The test CA is in no system store.
    fixtures::ScopedEnv file("SSL_CERT_FILE", std::nullopt);
    fixtures::ScopedEnv dirs("SSL_CERT_DIR", std::nullopt);
    EXPECT_FALSE(tryOnce());
  }
  EXPECT_EQ(srv.requestCount(), 2u);
}

// Without SSL_CERT_FILE and SSL_CERT_DIR the client takes the first of the
// system's places that exists, bundle files before directories; with none,
// every https request fails before connecting and says where it looked.
TEST(TrustTest, SystemRootsFromTheFirstPlaceThatExists) {
  fixtures::TestCa ca, other;
  fixtures::FakeServer srv(ca);
  srv.On("/x", [](const httplib::Request&, httplib::Response&) {});
  srv.Start();
  const std::string dir = ca.dir() + "/roots";
  std::filesystem::create_directory(dir);
  InstallHashed(ca.caFile(), dir);
  const std::string none = ca.dir() + "/none";
  fixtures::ScopedEnv file("SSL_CERT_FILE", std::nullopt);
  fixtures::ScopedEnv dirs("SSL_CERT_DIR", std::nullopt);

  struct Case {
    const char* what;
    sdk::httpclient::RootPlaces places;
    bool verified;
  } cases[] = {
      {"file after a missing one", {{none + ".pem", ca.caFile()}, {dir}}, true},
      {"directory when no file exists", {{none + ".pem"}, {none, dir}}, true},
      {"only the first file that exists counts", {{other.caFile(), ca.caFile()}, {dir}}, false},
      {"files before directories", {{other.caFile()}, {dir}}, false},
      {"a directory is no bundle file", {{dir}, {}}, false},
  };
  sdk::httpclient::ProxyConfig direct;
  size_t sent = 0;
  for (const auto& c : cases) {
    sdk::httpclient::Options o;
    o.proxyForTesting = &direct;
    o.rootPlacesForTesting = &c.places;
    auto client = *sdk::httpclient::New(o);
    sdk::httpclient::Request r;
    r.url = srv.Url("/x");
    EXPECT_EQ(client->Send(std::move(r)).ok(), c.verified) << c.what;
    sent += c.verified;
  }
  EXPECT_EQ(srv.requestCount(), sent);

  const sdk::httpclient::RootPlaces nowhere{{none + ".pem", none + ".crt"}, {none}};
  sdk::httpclient::Options o;
  o.proxyForTesting = &direct;
  o.rootPlacesForTesting = &nowhere;
  auto client = *sdk::httpclient::New(o);
  const size_t connections = srv.connections();
  for (int i = 0; i < 2; ++i) {
    sdk::httpclient::Request r;
    r.method = "POST";
    r.url = srv.Url("/x");
    auto resp = client->Send(std::move(r));
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.error().message(),
              "Post \"" + srv.Url("/x") +
                  "\": no trusted root certificates found: SSL_CERT_FILE and SSL_CERT_DIR are "
                  "not set and none of these exists: " +
                  none + ".pem, " + none + ".crt, " + none);
  }
  EXPECT_EQ(srv.connections(), connections);

  // The variables still take the place of the system's roots.
  fixtures::ScopedEnv named("SSL_CERT_FILE", ca.caFile());
  auto withFile = *sdk::httpclient::New(o);
  sdk::httpclient::Request r;
  r.url = srv.Url("/x");
  EXPECT_TRUE(withFile->Send(std::move(r)).ok());
}

// The roots are read at a client's first connection and kept: later
// connections of that client are verified against them without reading
// the bundle again, while a client created afterwards reads it anew.
TEST(TrustTest, RootsAreReadOncePerClient) {
  fixtures::TestCa ca, other;
  fixtures::FakeServer srv(ca);
  srv.On("/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Connection", "close");  // every request on a new connection
  });
  srv.Start();
  const std::string bundle = ca.dir() + "/bundle.pem";
  std::filesystem::copy_file(ca.caFile(), bundle);
  fixtures::ScopedEnv file("SSL_CERT_FILE", bundle);
  fixtures::ScopedEnv dirs("SSL_CERT_DIR", std::nullopt);

  sdk::httpclient::ProxyConfig direct;
  sdk::httpclient::Options o;
  o.proxyForTesting = &direct;
  auto send = [&](sdk::httpclient::Client& c) {
    sdk::httpclient::Request r;
    r.url = srv.Url("/x");
    auto resp = c.Send(std::move(r));
    if (!resp.ok()) return false;
    auto read = sdk::httpclient::ReadAll(*resp->body);
    resp->body->Close().ok();
    return !read.error;
  };
  auto first = *sdk::httpclient::New(o);
  ASSERT_TRUE(send(*first));
  // The bundle now names another CA only.
  std::filesystem::copy_file(other.caFile(), bundle, std::filesystem::copy_options::overwrite_existing);
  EXPECT_TRUE(send(*first));
  EXPECT_TRUE(send(*first));
  auto later = *sdk::httpclient::New(o);
  EXPECT_FALSE(send(*later));
  EXPECT_EQ(srv.connections(), 3u);  // the last handshake failed
}

}  // namespace
