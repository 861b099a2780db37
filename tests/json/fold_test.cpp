// Case-insensitive name comparison under Unicode simple case folding.
#include "sdk/json/fold.h"

#include <gtest/gtest.h>

namespace sdk::json {
namespace {

TEST(EqualFold, Table) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"vantrelDomain", "VANTRELDOMAIN", true},
      {"access_token", "ACCESS_TOKEN", true},
      {"access_token", "access-token", false},
      {"accessToken", "access_token", false},
      {"abc", "abcd", false},
      {"", "", true},
      {"k", "\u212A", true},         // KELVIN SIGN
      {"K", "\u212A", true},
      {"s", "\u017F", true},         // LONG S
      {"S", "\u017F", true},
      {"\u00e9t\u00e9", "\u00c9T\u00c9", true},
      {"\u03c3", "\u03c2", true},    // sigma and final sigma
      {"\u03a3", "\u03c2", true},
      {"\u01c4", "\u01c5", true},    // DZ with caron: upper, title
      {"\u01c5", "\u01c6", true},
      {"\u00b5", "\u039c", true},    // MICRO SIGN and capital mu
      {"\u00df", "\u1e9e", true},    // sharp s and its capital
      {"\u00df", "ss", false},       // full folding is not used
      {"i", "\u0130", false},        // dotted capital I folds only to itself
      {"I", "\u0131", false},        // dotless small i likewise
      {"\u13a0", "\uab70", true},    // Cherokee
      {"\U00010400", "\U00010428", true},  // Deseret, outside the BMP
      {"a\uFFFD", "A\uFFFD", true},
      {"\u4e2d", "\u4e2d", true},
      {"\u4e2d", "\u4e2e", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal);
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal);
  }
}

}  // namespace
}  // namespace sdk::json
