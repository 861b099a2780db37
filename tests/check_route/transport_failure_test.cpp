// The outbound client's failure kinds where the plugin cannot be sent: a
// direct connection to a port where nothing listens (the plugin reaches
// only names, and those a test cannot point at this machine).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sdk/httpclient/client.h"
#include "sdk/httpclient/errors.h"
#include "tests/fixtures/closed_port.h"
#include "tests/fixtures/fake_server.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/test_pki.h"

namespace {

using sdk::httpclient::Failure;

using fixtures::ClosedPort;

TEST(TransportFailure, DirectConnectionRefusedKeepsTheClientsText) {
  fixtures::TestCa ca;
  fixtures::ScopedEnv trust("SSL_CERT_FILE", ca.caFile());
  auto client = sdk::httpclient::New({});
  ASSERT_TRUE(client.ok()) << client.error().message();
  sdk::httpclient::Request req;
  req.method = "POST";
  req.url = "https://127.0.0.1:" + std::to_string(ClosedPort()) + "/login";
  const std::string url = req.url;
  auto sent = (*client)->Send(std::move(req));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sdk::httpclient::FailureOf(sent.error()), Failure::kConnectionRefused);
  EXPECT_EQ(sent.error().message().rfind("Post \"" + url + "\": ", 0), 0u)
      << sent.error().message();
}

TEST(TransportFailure, CertificateForOtherNames) {
  fixtures::TestCa ca;
  fixtures::ScopedEnv trust("SSL_CERT_FILE", ca.caFile());
  fixtures::FakeServer server(ca.Issue({"other.test"}, true));
  server.Start();
  auto client = sdk::httpclient::New({});
  ASSERT_TRUE(client.ok()) << client.error().message();
  sdk::httpclient::Request req;
  req.url = server.Url("/");
  auto sent = (*client)->Send(std::move(req));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sdk::httpclient::FailureOf(sent.error()), Failure::kCertificateNameMismatch)
      << sent.error().message();
}

TEST(TransportFailure, OtherErrorsHaveNoKind) {
  EXPECT_EQ(sdk::httpclient::FailureOf(sdk::Error()), Failure::kOther);
  EXPECT_EQ(sdk::httpclient::FailureOf(sdk::Error::New("x")), Failure::kOther);
  // A kind survives wrapping, and a "%w" in the text stays as written.
  auto marked = sdk::httpclient::WithFailure("Post \"https://a/%w\": late", Failure::kTimedOut);
  EXPECT_EQ(marked.message(), "Post \"https://a/%w\": late");
  EXPECT_EQ(sdk::httpclient::FailureOf(sdk::Error::Wrap("request failed: %w", marked)),
            Failure::kTimedOut);
}

}  // namespace
