// Nesting on a fiber: the limit follows the fiber's own (smaller) stack, so
// that a deep document is an error there too, never an overflow, while
// ordinary documents still read.
#include <gtest/gtest.h>

#include <string>

#include "sdk/async/fiber.h"
#include "sdk/json/reader.h"

namespace sdk::json {
namespace {

TEST(ReaderDepthOnFiber, TooDeepIsAnErrorAndOrdinaryDepthReads) {
  const std::string deep = R"({"skip":)" + std::string(10000, '[') + std::string(10000, ']') +
                           R"(,"vantrelDomain":"d"})";
  // 150 levels: within what a sanitizer build, whose frames are larger,
  // allows on a fiber's 256 KiB too.
  const std::string fine = R"({"skip":)" + std::string(150, '[') + std::string(150, ']') +
                           R"(,"vantrelDomain":"d"})";
  Error deepErr, fineErr;
  std::string domain;
  bool ran = false;
  ASSERT_TRUE(async::Spawn([&] {
    std::string ignored;
    deepErr = ReadWhole(deep, {Field("vantrelDomain", &ignored)});
    fineErr = ReadWhole(fine, {Field("vantrelDomain", &domain)});
    ran = true;
  }));
  ASSERT_TRUE(ran);  // nothing in it waits: it ran to its end on this thread
  EXPECT_NE(deepErr.message().find("nesting deeper than"), std::string::npos) << deepErr.message();
  EXPECT_FALSE(fineErr) << fineErr.message();
  EXPECT_EQ(domain, "d");
}

}  // namespace
}  // namespace sdk::json
