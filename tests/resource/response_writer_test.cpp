#include <gtest/gtest.h>

#include "sdk/resource/response_writer.h"
#include "sdk/resource/responses.h"

namespace sdk::resource {
namespace {

TEST(BufferedResponse, StatusIsFixedByTheFirstWriteHeaderOrWrite) {
  {
    BufferedResponse w;
    EXPECT_EQ(w.status(), 200);
    EXPECT_FALSE(w.statusFixed());
    w.WriteHeader(404);
    w.WriteHeader(500);
    w.Write("x");
    EXPECT_EQ(w.status(), 404);
    EXPECT_TRUE(w.statusFixed());
  }
  {
    BufferedResponse w;
    EXPECT_EQ(w.Write("abc"), 3u);
    EXPECT_TRUE(w.statusFixed());
    w.WriteHeader(500);  // too late: the body has begun
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.Write(""), 0u);
    EXPECT_EQ(w.Write(std::string_view("d\0e", 3)), 3u);
    EXPECT_EQ(w.body(), std::string("abcd\0e", 6));
  }
}

TEST(BufferedResponse, HeadersChangedAfterTheBodyStillCount) {
  BufferedResponse w;
  w.Write("body");
  w.header().Set("x-late", "yes");
  EXPECT_EQ(w.TakeHeader().raw().at("X-Late"), std::vector<std::string>{"yes"});
}

TEST(BufferedResponse, WriteOwnedKeepsTheWriteRules) {
  {
    BufferedResponse w;
    std::string big(1 << 20, 'b');
    const char* data = big.data();
    EXPECT_EQ(w.WriteOwned(std::move(big)), size_t(1 << 20));
    EXPECT_EQ(w.body().data(), data) << "taken over, not copied";
    EXPECT_TRUE(w.statusFixed());
    EXPECT_EQ(w.status(), 200);
  }
  {
    BufferedResponse w;
    w.WriteHeader(502);
    w.Write("a");
    EXPECT_EQ(w.WriteOwned("b"), 1u);
    EXPECT_EQ(w.body(), "ab") << "appends after earlier writes";
    EXPECT_EQ(w.status(), 502);
  }
}

TEST(Responses, ErrorReplacesContentTypeAndEndsWithLineFeed) {
  BufferedResponse w;
  w.header().Add("Content-Type", "application/json");
  w.header().Add("Content-Type", "text/html");
  WriteError(w, "method not allowed", 405);
  EXPECT_EQ(w.status(), 405);
  EXPECT_EQ(w.body(), "method not allowed\n");
  http::Header::Map want{{"Content-Type", {"text/plain; charset=utf-8"}},
                         {"X-Content-Type-Options", {"nosniff"}}};
  EXPECT_EQ(w.headers().raw(), want);
}

TEST(Responses, JSONAddsContentTypeAndWritesBodyUnchanged) {
  BufferedResponse w;
  WriteJSON(w, "");
  EXPECT_EQ(w.status(), 200);
  EXPECT_TRUE(w.statusFixed()) << "an empty body still fixes the status";
  EXPECT_EQ(w.body(), "");
  http::Header::Map want{{"Content-Type", {"application/json"}}};
  EXPECT_EQ(w.headers().raw(), want);

  BufferedResponse owned;
  WriteJSONOwned(owned, "{}\n");
  EXPECT_EQ(owned.status(), 200);
  EXPECT_EQ(owned.body(), "{}\n");
  EXPECT_EQ(owned.headers().raw(), want);
}

}  // namespace
}  // namespace sdk::resource
