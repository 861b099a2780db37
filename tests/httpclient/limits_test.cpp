// The overall deadline of an exchange and the response size limit.
#include <gtest/gtest.h>

#include <chrono>

#include "sdk/httpclient/client.h"
#include "sdk/httpclient/errors.h"
#include "sdk/httpclient/response_limit.h"
#include "sdk/log/logger.h"
#include "tests/httpclient/client_test_support.h"

namespace httpclient_test {
namespace {

using namespace std::chrono_literals;
using sdk::httpclient::ReadAll;
using Clock = std::chrono::steady_clock;

bool EndsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

class DeadlineTest : public ClientTest {
 protected:
  std::shared_ptr<sdk::httpclient::Client> ShortClient() {
    sdk::httpclient::Options o;
    o.timeout = 400ms;
    return NewClient(o);
  }
};

TEST_F(DeadlineTest, LateHeadersFailAtTheDeadline) {
  srv_.On("/slow", srv_.DelayHeaders(3s, [](const httplib::Request&, httplib::Response&) {}));
  srv_.Start();
  const auto start = Clock::now();
  auto r = ShortClient()->Send(Post(srv_.Url("/slow"), "{}"));
  const auto took = Clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("Post \"" + srv_.Url("/slow") + "\": ", 0), 0u);
  EXPECT_TRUE(EndsWith(r.error().message(), "(Client.Timeout exceeded while awaiting headers)"))
      << r.error().message();
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 1500ms);
}

TEST_F(DeadlineTest, SlowBodyFailsTheReadAtTheDeadline) {
  srv_.On("/trickle", [this](const httplib::Request&, httplib::Response& res) {
    srv_.TrickleBody(res, 100, 5, 100ms);  // 2 s in all
  });
  srv_.Start();
  const auto start = Clock::now();
  auto r = ShortClient()->Send(Get(srv_.Url("/trickle")));
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto body = ReadAll(*r->body);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(body.error.ok());
  EXPECT_TRUE(EndsWith(body.error.message(),
                       "(Client.Timeout or context cancellation while reading body)"))
      << body.error.message();
  EXPECT_FALSE(body.bytes.empty());
  EXPECT_LT(body.bytes.size(), 100u);
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 1500ms);
  // The failure sticks.
  char c;
  EXPECT_EQ(r->body->Read(&c, 1).error(), body.error);
}

TEST_F(DeadlineTest, OneDeadlineCoversEveryRedirectHop) {
  // Each hop alone takes half the limit; together they exceed it.
  srv_.On(R"(/hop/(\d+))", srv_.DelayHeaders(200ms, [](const httplib::Request& req, httplib::Response& res) {
    fixtures::Redirect(res, 307, "/hop/" + std::to_string(std::stoi(req.matches[1]) + 1));
  }));
  srv_.Start();
  const auto start = Clock::now();
  auto r = ShortClient()->Send(Post(srv_.Url("/hop/1"), "{}"));
  const auto took = Clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_GE(srv_.requestCount(), 2u);
  EXPECT_EQ(r.error().message().rfind("Post \"" + srv_.Url("/hop/1") + "\": ", 0), std::string::npos)
      << r.error().message();
  EXPECT_TRUE(EndsWith(r.error().message(), "(Client.Timeout exceeded while awaiting headers)"));
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 1000ms);
}

TEST(ResponseLimitTest, ParsesOnlyPositiveDecimalIntegers) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {{"100", 100}, {"+7", 7}, {"9223372036854775807", INT64_MAX}, {"0", 0},
               {"-1", 0},    {"1e3", 0}, {"", 0}, {" 5", 0}, {"5 ", 0}, {"0x10", 0},
               {"9223372036854775808", 0}, {"abc", 0}, {"--1", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(sdk::httpclient::ParseResponseLimit(c.text), c.want) << '"' << c.text << '"';
  }
}

class ResponseLimitBodyTest : public ClientTest {
 protected:
  void SetUp() override {
    sdk::log::SetSink([this](std::string_view line) {
      if (line.find(R"("@level":"debug")") != std::string_view::npos) return;  // the roots read
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override { sdk::log::SetSink(nullptr); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(ResponseLimitBodyTest, BodyIsCutAtTheLimitWithOneWarning) {
  srv_.On(R"(/bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::string(std::stoul(req.matches[1]), 'b'), "application/octet-stream");
  });
  srv_.On("/gz", [](const httplib::Request&, httplib::Response& res) {
    fixtures::GzipBody(res, std::string(101, 'z'));  // 101 bytes once decoded
  });
  srv_.Start();
  sdk::httpclient::Options o;
  o.responseLimit = 100;
  auto client = NewClient(o);

  auto whole = client->Send(Get(srv_.Url("/bytes/100")));
  ASSERT_TRUE(whole.ok());
  auto all = ReadAll(*whole->body);
  EXPECT_TRUE(all.error.ok()) << all.error.message();
  EXPECT_EQ(all.bytes.size(), 100u);
  EXPECT_TRUE(Lines().empty());

  for (const char* path : {"/bytes/101", "/bytes/100000", "/gz"}) {
    lines_.clear();
    auto r = client->Send(Get(srv_.Url(path)));
    ASSERT_TRUE(r.ok());
    auto cut = ReadAll(*r->body);
    EXPECT_EQ(cut.bytes.size(), 100u) << path;
    ASSERT_FALSE(cut.error.ok());
    EXPECT_EQ(cut.error.message(),
              "error: http: response body too large, response limit is set to: 100");
    EXPECT_TRUE(cut.error.Is(sdk::httpclient::ErrResponseTooLarge()));
    char buf[8];
    EXPECT_EQ(r->body->Read(buf, sizeof buf).error(), cut.error);  // the same error again
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u) << path;
    EXPECT_NE(lines[0].find(R"("@level":"warn")"), std::string::npos);
    EXPECT_NE(lines[0].find(R"("@message":"downstream response body exceeded limit")"), std::string::npos);
    EXPECT_NE(lines[0].find(R"("datasource_name":"","datasource_uid":"","limit_bytes":100)"),
              std::string::npos)
        << lines[0];
  }
}

}  // namespace
}  // namespace httpclient_test
