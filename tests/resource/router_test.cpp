#include <gtest/gtest.h>

#include "sdk/resource/router.h"

namespace sdk::resource {
namespace {

TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"ping", "/ping"},
      {"/ping", "/ping"},
      {"/ping/", "/ping/"},
      {"/a//ping", "/a/ping"},
      {"/a//ping//", "/a/ping/"},
      {"/./ping", "/ping"},
      {"/a/../ping", "/ping"},
      {"/../../ping", "/ping"},
      {"/a/b/../../..", "/"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/a/...", "/a/..."},
      {"/a/%2e%2e/b", "/a/%2e%2e/b"},  // escaped dots are not path syntax
      {"/.hidden/x..", "/.hidden/x.."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << "in: \"" << c.in << '"';
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"/query", "/ping", "/echo", "/a/b"}) {
      router_.Handle(p, [this, p](ResponseWriter& w, const Request& req) {
        ran_ = p;
        seen_ = req;
        w.header().Set("X-Route", p);
        w.Write(p);
      });
    }
  }

  BufferedResponse Serve(const std::string& method, const std::string& path,
                         const std::string& query = "") {
    Request req;
    req.method = method;
    req.url.path = path;
    req.url.rawQuery = query;
    req.target = path + (query.empty() ? "" : "?" + query);
    ran_.clear();
    BufferedResponse w;
    router_.Serve(w, req);
    return w;
  }

  Router router_;
  std::string ran_;
  Request seen_;
};

TEST_F(RouterTest, SelectsByExactSegmentWiseDecodedPath) {
  struct Case {
    const char* method;
    const char* path;
    const char* route;  // "" for 404
  } cases[] = {
      {"GET", "/ping", "/ping"},
      {"DELETE", "/echo", "/echo"},
      {"POST", "/query", "/query"},
      {"GET", "/p%69ng", "/ping"},
      {"GET", "/%70%69%6E%67", "/ping"},
      {"GET", "/a/b", "/a/b"},
      {"GET", "/a%2Fb", ""},    // an escaped slash stays inside its segment
      {"GET", "/p%zzng", ""},   // invalid escape: compared as it stands
      {"GET", "/ping%", ""},
      {"GET", "/ping%6", ""},
      {"GET", "/ping/", ""},
      {"GET", "/Ping", ""},
      {"GET", "/pingx", ""},
      {"GET", "/", ""},
      {"GET", "/a", ""},
      {"GET", "/a/b/c", ""},
      {"CONNECT", "/ping", "/ping"},
      {"CONNECT", "/a/../ping", ""},  // CONNECT paths are not cleaned
      {"CONNECT", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto w = Serve(c.method, c.path);
    EXPECT_EQ(ran_, c.route);
    if (*c.route) {
      EXPECT_EQ(w.status(), 200);
      EXPECT_EQ(w.body(), c.route);
    } else {
      EXPECT_EQ(w.status(), 404);
      EXPECT_EQ(w.body(), "404 page not found\n");
      http::Header::Map want{{"Content-Type", {"text/plain; charset=utf-8"}},
                             {"X-Content-Type-Options", {"nosniff"}}};
      EXPECT_EQ(w.headers().raw(), want);
    }
  }
}

TEST_F(RouterTest, UncleanPathsAreRedirectedWithoutRunningARoute) {
  struct Case {
    const char* method;
    const char* path;
    const char* query;
    const char* location;
    bool html;  // Content-Type text/html
    const char* body;
  } cases[] = {
      {"POST", "/a/../ping", "", "/ping", false, ""},
      {"POST", "/./ping", "", "/ping", false, ""},
      {"POST", "/a//ping", "", "/a/ping", false, ""},
      {"HEAD", "/a//ping", "", "/a/ping", true, ""},
      {"GET", "/a//ping", "", "/a/ping",
       true, "<a href=\"/a/ping\">Temporary Redirect</a>.\n\n"},
      {"GET", "", "", "/", true, "<a href=\"/\">Temporary Redirect</a>.\n\n"},
      {"DELETE", "/ping/.", "x=1", "/ping?x=1", false, ""},
      {"GET", "//ping/", "a=1&b='<x>'", "/ping/?a=1&b='<x>'", true,
       "<a href=\"/ping/?a=1&amp;b=&#39;&lt;x&gt;&#39;\">Temporary Redirect</a>.\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto w = Serve(c.method, c.path, c.query);
    EXPECT_EQ(ran_, "");
    EXPECT_EQ(w.status(), 307);
    EXPECT_EQ(w.headers().raw().at("Location"), std::vector<std::string>{c.location});
    if (c.html) {
      EXPECT_EQ(w.headers().Get("Content-Type"), "text/html; charset=utf-8");
    } else {
      EXPECT_FALSE(w.headers().Has("Content-Type"));
    }
    EXPECT_EQ(w.body(), c.body);
  }
}

TEST_F(RouterTest, RouteSeesTheWholeRequest) {
  Request req;
  req.method = "POST";
  req.url.path = "/p%69ng";
  req.url.rawQuery = "q=%20";
  req.target = "/p%69ng?q=%20";
  req.header.raw()["x-lower"] = {"a", "b"};
  std::string body = "payload";
  req.body = body;
  BufferedResponse w;
  router_.Serve(w, req);
  EXPECT_EQ(ran_, "/ping");
  EXPECT_EQ(seen_.target, "/p%69ng?q=%20");
  EXPECT_EQ(seen_.url.path, "/p%69ng") << "the route gets the path as sent";
  EXPECT_EQ(seen_.header.raw().at("x-lower"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(seen_.bodyBytes(), "payload");
}

}  // namespace
}  // namespace sdk::resource
