// Reading a whole body: the declared length sizes the buffer only as far as
// it can be trusted.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "sdk/httpclient/client.h"
#include "tests/httpclient/client_test_support.h"

namespace httpclient_test {
namespace {

using sdk::httpclient::ReadAll;

// Hands out its bytes in pieces of at most `piece`, then the end, and
// remembers the largest space a read offered.
class ScriptedBody final : public sdk::httpclient::Body {
 public:
  ScriptedBody(std::string bytes, size_t piece, int64_t limit = 0)
      : bytes_(std::move(bytes)), piece_(piece), limit_(limit) {}
  sdk::Result<size_t> Read(char* buf, size_t max) override {
    largestOffer = std::max(largestOffer, max);
    const size_t n = std::min({max, piece_, bytes_.size() - pos_});
    std::copy_n(bytes_.data() + pos_, n, buf);
    pos_ += n;
    return n;
  }
  sdk::Error Close() override { return {}; }
  int64_t SizeLimit() const override { return limit_; }

  size_t largestOffer = 0;

 private:
  std::string bytes_;
  size_t pos_ = 0;
  size_t piece_;
  int64_t limit_;
};

constexpr size_t kMiB = 1 << 20;

TEST(ReadAllTest, DeclaredLengthIsTrustedOnlyAsBytesArrive) {
  std::string big(3 * kMiB + 5, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  struct Case {
    const char* name;
    std::string bytes;
    int64_t declared;
    int64_t limit;
    size_t maxOffer;  // the most space any one read may be offered
  } cases[] = {
      // A 10-byte answer that claims 60 MB gets no more than 1 MiB up front.
      {"lying long", std::string(10, 'x'), 60'000'000, 0, kMiB},
      // Nor more than the response limit lets through.
      {"lying long, limited", std::string(10, 'x'), 60'000'000, 100, 512},
      // A truthful large answer grows to its length, never past it.
      {"truthful", big, static_cast<int64_t>(big.size()), 0, 2 * kMiB},
      // An answer longer than it claimed is still read to its end.
      {"lying short", std::string(5000, 's'), 10, 0, 64 * 1024},
      {"no length", std::string(5000, 'u'), -1, 0, 64 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBody body(c.bytes, 64 * 1024, c.limit);
    auto r = ReadAll(body, c.declared);
    EXPECT_TRUE(r.error.ok());
    EXPECT_TRUE(r.bytes == c.bytes) << r.bytes.size();
    EXPECT_LE(body.largestOffer, c.maxOffer);
  }
  // The truthful answer ends in a buffer of exactly its size.
  ScriptedBody truthful(big, 64 * 1024);
  EXPECT_EQ(ReadAll(truthful, static_cast<int64_t>(big.size())).bytes.capacity(), big.size());
}

// Through the client: the upstream declares 60 MB, sends 10 bytes and
// closes. What was set aside for the answer stays small, within the
// response limit when one is set.
TEST_F(ClientTest, LyingContentLengthReservesLittle) {
  srv_.On("/liar", [](const httplib::Request&, httplib::Response& res) {
    fixtures::CloseMidBody(res, 60'000'000, 10);
  });
  srv_.Start();
  struct Case {
    int64_t limit;
    size_t maxReserved;
  } cases[] = {{0, kMiB}, {100, 100}};
  for (const auto& c : cases) {
    sdk::httpclient::Options o;
    o.responseLimit = c.limit;
    auto r = NewClient(o)->Send(Get(srv_.Url("/liar")));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->contentLength, 60'000'000);
    auto read = ReadAll(*r->body, r->contentLength);
    EXPECT_FALSE(read.error.ok());
    EXPECT_EQ(read.bytes, std::string(10, 'x'));
    EXPECT_LE(read.bytes.capacity(), c.maxReserved) << "limit " << c.limit;
  }
}

}  // namespace
}  // namespace httpclient_test
