// Redirect following: methods and bodies, carried and dropped headers,
// Referer, the hop limit and refused or unparsable locations.
#include <gtest/gtest.h>

#include "sdk/httpclient/client.h"
#include "tests/httpclient/client_test_support.h"

namespace httpclient_test {
namespace {

using sdk::httpclient::ReadAll;

class RedirectTest : public ClientTest {
 protected:
  void SetUp() override {
    srv_.On("/final", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("done", "application/octet-stream");
    });
  }
};

TEST_F(RedirectTest, MethodBodyAndBodyHeadersFollowTheStatus) {
  struct Case {
    int status;
    std::string method;
    std::string wantMethod;
    bool keepsBody;
  } cases[] = {
      {301, "POST", "GET", false}, {302, "POST", "GET", false}, {303, "POST", "GET", false},
      {307, "POST", "POST", true}, {308, "POST", "POST", true},
      // HEAD stays HEAD where POST turns into GET.
      {301, "HEAD", "HEAD", false}, {302, "HEAD", "HEAD", false}, {303, "HEAD", "HEAD", false},
  };
  srv_.On(R"(/to/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    fixtures::Redirect(res, std::stoi(req.matches[1]), "/final?x=1");
  });
  srv_.Start();
  auto client = NewClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.status));
    srv_.Reset();
    auto req = Post(srv_.Url("/to/" + std::to_string(c.status)), R"({"query":"{a}"})");
    req.method = c.method;
    if (c.method == "HEAD") req.body.reset();
    req.header.Set("Content-Type", "application/json");
    req.header.Set("Content-Encoding", "identity");
    req.header.Set("Content-Location", "/doc");
    req.header.Set("Content-Language", "en");
    req.header.Set("Accept", "application/json");
    auto r = client->Send(std::move(req));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->statusCode, 200);
    EXPECT_EQ(ReadAll(*r->body).bytes, c.method == "HEAD" ? "" : "done");
    auto got = srv_.requests();
    ASSERT_EQ(got.size(), 2u);
    const auto& hop = got[1];
    EXPECT_EQ(hop.target, "/final?x=1");
    EXPECT_EQ(hop.method, c.wantMethod);
    EXPECT_EQ(hop.Header("Accept"), "application/json");
    EXPECT_EQ(hop.Header("User-Agent"), kUserAgent);
    EXPECT_EQ(hop.Header("Referer"), srv_.Url("/to/" + std::to_string(c.status)));
    for (const char* name : {"Content-Type", "Content-Encoding", "Content-Location", "Content-Language"}) {
      EXPECT_EQ(hop.Has(name), c.keepsBody) << name;
    }
    if (c.keepsBody) {
      EXPECT_EQ(hop.body, R"({"query":"{a}"})");
      EXPECT_EQ(hop.Header("Content-Length"), "15");
      EXPECT_EQ(hop.Header("Content-Type"), "application/json");
    } else {
      EXPECT_EQ(hop.body, "");
      EXPECT_FALSE(hop.Has("Content-Length"));
    }
  }
}

TEST_F(RedirectTest, CredentialsStayWithinTheFirstDomain) {
  srv_.On("/start", [](const httplib::Request& req, httplib::Response& res) {
    fixtures::Redirect(res, 307, req.get_param_value("to"));
  });
  srv_.On("/hop", [](const httplib::Request&, httplib::Response& res) {
    fixtures::Redirect(res, 307, "https://api.example.test/final");
  });
  srv_.Start();
  auto client = NewClient(ViaProxy());
  const std::string port = std::to_string(srv_.port());
  struct Case {
    std::string from;  // host of the first request
    std::string to;
    bool kept;  // still there at every later hop
  } cases[] = {
      // A subdomain of the first host keeps the credentials.
      {"api.example.test", "https://sub.api.example.test/final", true},
      {"api.example.test", "https://api.example.test/final", true},
      // Another domain loses them, and they stay lost on the way back.
      {"api.example.test", "https://other.test/final", false},
      {"api.example.test", "https://other.test/hop", false},
      // A name that merely ends in the first host's name is another domain.
      {"api.example.test", "https://evilapi.example.test/final", false},
      // An IP address matches only itself: nothing is its subdomain.
      {"127.0.0.1:" + port, "https://x.127.0.0.1:" + port + "/final", false},
  };
  const char* sensitive[] = {"Authorization",       "Www-Authenticate",  "Cookie",
                             "Cookie2",             "Proxy-Authorization", "Proxy-Authenticate"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    srv_.Reset();
    auto req = Post("https://" + c.from + "/start?to=" + c.to, "{}");
    for (const char* name : sensitive) req.header.Set(name, "secret");
    req.header.Set("X-Kept", "1");
    auto r = client->Send(std::move(req));
    ASSERT_TRUE(r.ok()) << r.error().message();
    auto got = srv_.requests();
    ASSERT_GE(got.size(), 2u);
    for (const char* name : sensitive) EXPECT_EQ(got.front().Header(name), "secret") << name;
    for (size_t i = 1; i < got.size(); ++i) {
      for (const char* name : sensitive) EXPECT_EQ(got[i].Has(name), c.kept) << name << ", hop " << i;
      EXPECT_EQ(got[i].Header("X-Kept"), "1");
    }
  }
}

TEST_F(RedirectTest, RefererLeavesOutUserInformation) {
  srv_.On("/start", [](const httplib::Request&, httplib::Response& res) {
    fixtures::Redirect(res, 302, "/final");
  });
  srv_.Start();
  const std::string base = srv_.Url("/start");
  auto r = NewClient()->Send(Get("https://user:pw@" + base.substr(8)));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(srv_.requests().at(1).Header("Referer"), base);
}

TEST_F(RedirectTest, NineRedirectsAreFollowedATenthFails) {
  srv_.On(R"(/chain/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    const int n = std::stoi(req.matches[1]);
    if (n >= 10) {
      res.set_content("end", "application/octet-stream");
    } else {
      fixtures::Redirect(res, 302, "/chain/" + std::to_string(n + 1));
    }
  });
  srv_.On("/loop", [](const httplib::Request&, httplib::Response& res) {
    fixtures::Redirect(res, 307, "/loop");
  });
  srv_.Start();
  auto client = NewClient();

  auto ok = client->Send(Post(srv_.Url("/chain/1"), "x"));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ReadAll(*ok->body).bytes, "end");
  EXPECT_EQ(srv_.requestCount(), 10u);

  srv_.Reset();
  auto r = client->Send(Post(srv_.Url("/loop"), "x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Post \"/loop\": stopped after 10 redirects");
  EXPECT_EQ(srv_.requestCount(), 10u);
}

TEST_F(RedirectTest, UnusualAnswersAreReturnedAsResponses) {
  srv_.On("/no-location", [](const httplib::Request&, httplib::Response& res) { res.status = 302; });
  srv_.On("/multiple", [](const httplib::Request&, httplib::Response& res) {
    fixtures::Redirect(res, 300, "/final");
  });
  srv_.On("/not-modified", [](const httplib::Request&, httplib::Response& res) {
    fixtures::Redirect(res, 304, "/final");
  });
  srv_.Start();
  auto client = NewClient();
  for (auto [path, code] : {std::pair{"/no-location", 302}, {"/multiple", 300}, {"/not-modified", 304}}) {
    auto r = client->Send(Get(srv_.Url(path)));
    ASSERT_TRUE(r.ok()) << path;
    EXPECT_EQ(r->statusCode, code);
  }
  EXPECT_EQ(srv_.requestCount(), 3u);
}

// A request URL with a fragment, and a Location written loosely, are read
// as web clients read them: the fragment stays home, a space goes escaped.
TEST_F(RedirectTest, LooseLocationsAreFollowed) {
  srv_.On("/start", [](const httplib::Request&, httplib::Response& res) {
    fixtures::Redirect(res, 302, "/next b?q=1#where");
  });
  srv_.On("/next b", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("done", "application/octet-stream");
  });
  srv_.Start();
  auto r = NewClient()->Send(Get(srv_.Url("/start#top")));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->statusCode, 200);
  auto requests = srv_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/start");
  EXPECT_EQ(requests[1].target, "/next%20b?q=1");
  EXPECT_EQ(requests[1].Header("Referer"), srv_.Url("/start"));
}

TEST_F(RedirectTest, UnparsableLocationFailsWithTheParserReason) {
  srv_.On("/bad", [](const httplib::Request&, httplib::Response& res) {
    fixtures::Redirect(res, 302, "https://[::1/x");
  });
  srv_.Start();
  auto r = NewClient()->Send(Post(srv_.Url("/bad"), ""));
  ASSERT_FALSE(r.ok());
  const std::string prefix =
      "Post \"" + srv_.Url("/bad") + "\": failed to parse Location header \"https://[::1/x\": ";
  EXPECT_EQ(r.error().message(), prefix + "missing ']' in host");
}

TEST_F(RedirectTest, HttpsToPlainHttpIsRefused) {
  fixtures::FakeServer plain(fixtures::FakeServer::PlainTag{});
  plain.On("/final", [](const httplib::Request&, httplib::Response&) {});
  plain.Start();
  const std::string target = plain.Url("/final");
  srv_.On("/down", [&](const httplib::Request&, httplib::Response& res) {
    fixtures::Redirect(res, 307, target);
  });
  srv_.Start();
  auto req = Post(srv_.Url("/down"), "secret body");
  req.header.Set("Authorization", "Bearer t0k");
  auto r = NewClient()->Send(std::move(req));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "Post \"" + target + "\": refusing to follow redirect from https to http");
  EXPECT_EQ(plain.requestCount(), 0u);

}

}  // namespace
}  // namespace httpclient_test
