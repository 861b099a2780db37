// Named details of an error (sdk::Error::WithField) reach the host log as
// members of the entry that carries the error, however deeply wrapped.
#include <gtest/gtest.h>

#include "sdk/log/logger.h"

namespace sdk::log {
namespace {

std::string Line(std::initializer_list<Value> items) {
  return FormatLine(Level::kError, "m", {}, std::span<const Value>(items.begin(), items.size()),
                    std::chrono::system_clock::time_point{});
}

TEST(ErrorFieldsTest, FieldsOfTheErrorAndItsCausesBecomeMembers) {
  const Error inner = Error::New("Post \"u\": timed out").WithField("step", "resolving a.test");
  EXPECT_EQ(inner.message(), "Post \"u\": timed out");
  const Error outer = Error::Wrap("authentication failed: %w", inner);
  EXPECT_TRUE(outer.Is(inner));

  const std::string line = Line({"error", outer});
  EXPECT_NE(line.find(R"("error":"authentication failed: Post \"u\": timed out","step":"resolving a.test"})"),
            std::string::npos)
      << line;
  // A pair given with the entry wins over an error's field of that name,
  // and an outer error's field over an inner one's.
  EXPECT_NE(Line({"error", outer, "step", "mine"}).find(R"("step":"mine")"), std::string::npos);
  const Error relabelled = outer.WithField("step", "outer");
  EXPECT_NE(Line({"error", relabelled}).find(R"("step":"outer")"), std::string::npos);
  // Without fields nothing changes.
  EXPECT_EQ(Line({"error", Error::New("x")}).find("step"), std::string::npos);
}

}  // namespace
}  // namespace sdk::log
