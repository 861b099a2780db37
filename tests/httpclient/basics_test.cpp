// What every request carries and how responses and failures come back.
#include <gtest/gtest.h>

#include "sdk/httpclient/client.h"
#include "tests/fixtures/raw_server.h"
#include "tests/httpclient/client_test_support.h"

namespace httpclient_test {
namespace {

using sdk::httpclient::ReadAll;

TEST_F(ClientTest, PostCarriesBodyAndClientHeaders) {
  srv_.On("/login", [](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_header("X-Reply", "yes");
    res.set_content("denied", "application/octet-stream");
  });
  srv_.Start();
  auto client = NewClient();
  auto req = Post(srv_.Url("/login"), R"({"clientId":"c","secret":"s"})");
  req.header.Set("Content-Type", "application/json");
  req.header.Set("Accept", "application/json");
  auto r = client->Send(std::move(req));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->statusCode, 401);  // any status is a response
  EXPECT_EQ(r->status, "401 Unauthorized");
  EXPECT_EQ(r->header.Get("X-Reply"), "yes");
  EXPECT_EQ(r->contentLength, 6);
  auto body = ReadAll(*r->body);
  EXPECT_TRUE(body.error.ok());
  EXPECT_EQ(body.bytes, "denied");
  EXPECT_TRUE(r->body->Close().ok());

  ASSERT_EQ(srv_.requestCount(), 1u);
  const auto got = srv_.requests()[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.body, R"({"clientId":"c","secret":"s"})");
  EXPECT_EQ(got.Header("Content-Length"), "29");
  EXPECT_EQ(got.Header("Content-Type"), "application/json");
  EXPECT_EQ(got.Header("Accept"), "application/json");
  EXPECT_EQ(got.Header("User-Agent"), kUserAgent);
  EXPECT_EQ(got.Header("Accept-Encoding"), "gzip");
  EXPECT_FALSE(got.Has("Expect"));
  EXPECT_FALSE(got.Has("Traceparent"));  // tracing is off
}

TEST_F(ClientTest, LibraryDefaultsDoNotLeakIntoRequests) {
  srv_.On("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
  srv_.Start();
  auto client = NewClient();

  // A POST without a body still declares its (zero) length and gets no
  // form content type or Accept of the library's own.
  sdk::httpclient::Request post;
  post.method = "POST";
  post.url = srv_.Url("/x");
  ASSERT_TRUE(client->Send(std::move(post)).ok());
  // HEAD and Range requests do not ask for gzip; the caller's User-Agent wins.
  sdk::httpclient::Request head = Get(srv_.Url("/x"));
  head.method = "HEAD";
  ASSERT_TRUE(client->Send(std::move(head)).ok());
  auto ranged = Get(srv_.Url("/x"));
  ranged.header.Set("Range", "bytes=0-1");
  ranged.header.Set("User-Agent", "mine");
  ASSERT_TRUE(client->Send(std::move(ranged)).ok());

  auto got = srv_.requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Header("Content-Length"), "0");
  EXPECT_FALSE(got[0].Has("Content-Type"));
  EXPECT_FALSE(got[0].Has("Accept"));
  EXPECT_EQ(got[1].method, "HEAD");
  EXPECT_FALSE(got[1].Has("Accept-Encoding"));
  EXPECT_FALSE(got[2].Has("Accept-Encoding"));
  EXPECT_EQ(got[2].Header("User-Agent"), "mine");
}

TEST_F(ClientTest, NoUserAgentWithoutSuffix) {
  srv_.On("/x", [](const httplib::Request&, httplib::Response&) {});
  srv_.Start();
  sdk::httpclient::Options o;
  o.proxyForTesting = &direct_;
  auto client = sdk::httpclient::New(o);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE((*client)->Send(Get(srv_.Url("/x"))).ok());
  EXPECT_FALSE(srv_.requests().at(0).Has("User-Agent"));
}

TEST_F(ClientTest, TransportFailuresNameMethodAndUrl) {
  srv_.Start();
  fixtures::TestCa otherCa;
  fixtures::FakeServer untrusted(otherCa);
  untrusted.Start();
  fixtures::FakeServer wrongName(ca_.Issue({"elsewhere.test"}, /*onlyTheseNames=*/true));
  wrongName.Start();
  // A port that was just free: nothing listens there.
  int closedPort;
  {
    fixtures::FakeServer gone(fixtures::FakeServer::PlainTag{});
    gone.Start();
    closedPort = gone.port();
  }
  auto client = NewClient();
  const std::string refused = "https://127.0.0.1:" + std::to_string(closedPort) + "/q";
  struct Case {
    std::string url;
    std::string method;
  } cases[] = {
      {refused, "POST"},
      {untrusted.Url("/q"), "POST"},
      {wrongName.Url("/q"), "GET"},
      {"https://user:secret@127.0.0.1:" + std::to_string(closedPort) + "/q", "post"},
  };
  for (const auto& c : cases) {
    auto req = Get(c.url);
    req.method = c.method;
    auto r = client->Send(std::move(req));
    ASSERT_FALSE(r.ok()) << c.url;
    const std::string op = c.method == "GET" ? "Get" : "Post";
    std::string shown = c.url;
    if (auto at = shown.find("user:secret@"); at != std::string::npos) shown.replace(at, 12, "user:***@");
    const std::string prefix = op + " \"" + shown + "\": ";
    EXPECT_EQ(r.error().message().rfind(prefix, 0), 0u) << r.error().message();
    EXPECT_GT(r.error().message().size(), prefix.size());
    EXPECT_EQ(r.error().message().find("secret"), std::string::npos);
  }
  EXPECT_EQ(untrusted.requestCount(), 0u);
  EXPECT_EQ(wrongName.requestCount(), 0u);
}

// The URL is read once, by our parser; libcurl gets its parts. The fragment
// stays home, the user part ends at the last '@', and what web parsers take
// leniently goes out escaped.
TEST_F(ClientTest, RequestGoesWhereTheUrlIsRead) {
  srv_.On(".*", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
  srv_.Start();
  auto client = NewClient();
  const std::string base = "https://127.0.0.1:" + std::to_string(srv_.port());
  struct Case {
    std::string url;
    std::string target;
    std::string authorization;
  } cases[] = {
      {base + "/a/b?x=1#frag", "/a/b?x=1", ""},
      {base + "/a b/\xc3\xa9?q=%zz", "/a%20b/%C3%A9?q=%zz", ""},
      // "a@b" with no password: Basic of "a@b:".
      {"https://a@b@127.0.0.1:" + std::to_string(srv_.port()) + "/u", "/u", "Basic YUBiOg=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    srv_.Reset();
    auto r = client->Send(Get(c.url));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(ReadAll(*r->body).error.ok());
    EXPECT_TRUE(r->body->Close().ok());
    ASSERT_EQ(srv_.requestCount(), 1u);
    EXPECT_EQ(srv_.requests()[0].target, c.target);
    EXPECT_EQ(srv_.requests()[0].Header("Authorization"), c.authorization);
  }
  // What cannot be read goes nowhere, with the reason.
  auto bad = client->Send(Get("https://127.0.0.1:" + std::to_string(srv_.port()) + "x/"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "Get \"https://127.0.0.1:" + std::to_string(srv_.port()) +
                                       "x/\": invalid port \":" + std::to_string(srv_.port()) +
                                       "x\" after host");
}

TEST_F(ClientTest, HeaderInjectionIsRefusedBeforeSending) {
  srv_.On("/x", [](const httplib::Request&, httplib::Response&) {});
  srv_.Start();
  auto client = NewClient();
  const std::string url = srv_.Url("/x");
  struct Case {
    std::string name, value;
    std::string reason;
  } cases[] = {
      {"X-Token", "a\r\nX-Evil: 1", "invalid header field value for \"X-Token\""},
      {"X-Token", std::string("a\0b", 3), "invalid header field value for \"X-Token\""},
      {"X-Evil: 1\r\nX-Token", "a", "invalid header field name \"X-Evil: 1\\r\\nX-Token\""},
      {"X-Bad Name", "a", "invalid header field name \"X-Bad Name\""},
      {"X-Bad:Name", "a", "invalid header field name \"X-Bad:Name\""},
      {"X-Bad(Name)", "a", "invalid header field name \"X-Bad(Name)\""},
      {"", "a", "invalid header field name \"\""},
  };
  for (const auto& c : cases) {
    auto req = Get(url);
    req.header.Set(c.name, c.value);
    auto r = client->Send(std::move(req));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), "Get \"" + url + "\": " + c.reason);
  }
  EXPECT_EQ(srv_.requestCount(), 0u);
}

// The response limit is for bodies; what follows a 101 is another protocol
// and is handed over whole.
TEST_F(ClientTest, ResponseLimitIsNotAppliedTo101) {
  const std::string after(300, 'p');
  fixtures::RawServer raw("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                          "Upgrade: raw\r\n\r\n" + after);
  sdk::httpclient::Options o;
  o.responseLimit = 100;
  auto r = NewClient(o)->Send(Get(raw.Url("/up")));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->statusCode, 101);
  auto read = ReadAll(*r->body);
  EXPECT_TRUE(read.error.ok()) << read.error.message();
  EXPECT_EQ(read.bytes, after);
}

TEST_F(ClientTest, GzipAnswersAreDecodedUnlessTheCallerAskedForAnEncoding) {
  const std::string plain(5000, 'g');
  srv_.On("/z", [&](const httplib::Request&, httplib::Response& res) {
    fixtures::GzipBody(res, plain);
  });
  srv_.Start();
  auto client = NewClient();

  auto r = client->Send(Get(srv_.Url("/z")));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->header.Has("Content-Encoding"));
  EXPECT_FALSE(r->header.Has("Content-Length"));
  EXPECT_EQ(r->contentLength, -1);
  auto body = ReadAll(*r->body);
  EXPECT_TRUE(body.error.ok());
  EXPECT_EQ(body.bytes, plain);

  auto own = Get(srv_.Url("/z"));
  own.header.Set("Accept-Encoding", "gzip");
  r = client->Send(std::move(own));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->header.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(ReadAll(*r->body).bytes, fixtures::Gzip(plain));
}

TEST_F(ClientTest, CorruptGzipFailsTheRead) {
  srv_.On("/bad", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("definitely not gzip", "application/octet-stream");
    res.set_header("Content-Encoding", "gzip");
  });
  srv_.Start();
  auto r = NewClient()->Send(Get(srv_.Url("/bad")));
  ASSERT_TRUE(r.ok());
  auto body = ReadAll(*r->body);
  ASSERT_FALSE(body.error.ok());
  EXPECT_EQ(body.error.message().rfind("gzip: ", 0), 0u) << body.error.message();
}

TEST_F(ClientTest, ConnectionClosedMidBodyIsAReadError) {
  srv_.On("/cut", [](const httplib::Request&, httplib::Response& res) {
    fixtures::CloseMidBody(res, 1000, 10);
  });
  srv_.Start();
  auto r = NewClient()->Send(Get(srv_.Url("/cut")));
  ASSERT_TRUE(r.ok());
  auto body = ReadAll(*r->body);
  EXPECT_FALSE(body.error.ok());
  EXPECT_EQ(body.bytes, std::string(10, 'x'));
}

}  // namespace
}  // namespace httpclient_test
