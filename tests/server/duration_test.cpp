#include "sdk/server/duration.h"

#include <gtest/gtest.h>

namespace sdk::server {
namespace {

using std::chrono::nanoseconds;

TEST(FormatDurationTest, WritesDurationsLikeTheHost) {
  struct Case {
    int64_t ns;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {12, "12ns"},
      {999, "999ns"},
      {1'000, "1\u00b5s"},
      {850'000, "850\u00b5s"},
      {1'500, "1.5\u00b5s"},
      {1'500'000, "1.5ms"},
      {1'234'567, "1.234567ms"},
      {2'003'000'000, "2.003s"},
      {1'000'000'000, "1s"},
      {60'000'000'000, "1m0s"},
      {90'500'000'000, "1m30.5s"},
      {3'600'000'000'000, "1h0m0s"},
      {3'723'000'000'001, "1h2m3.000000001s"},
      {-1'500'000, "-1.5ms"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.text) << c.ns;
  }
}

}  // namespace
}  // namespace sdk::server
