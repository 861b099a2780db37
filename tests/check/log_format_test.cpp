#include "tools/check/log_format.h"

#include <gtest/gtest.h>

namespace {

TEST(FormatLogLine, TimeLevelMessageThenPairs) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"@level":"debug","@message":"Plugin Request Completed","@timestamp":"2026-12-16T11:02:03.123456Z","duration":"1.2ms","endpoint":"checkHealth","status":"ok"})",
       "11:02:03.123 DEBUG Plugin Request Completed  duration=1.2ms endpoint=checkHealth "
       "status=ok"},
      {R"({"@level":"error","@message":"GraphQL request failed","@timestamp":"2026-12-16T11:02:03.000001+02:00","error":"request failed: Post \"https://x\": refused","status":500,"ok":false})",
       "11:02:03.000 ERROR GraphQL request failed  error=\"request failed: Post \\\"https://x\\\": "
       "refused\" status=500 ok=false"},
      {R"({"@level":"info","@message":"Serving","@timestamp":"2026-12-16T11:02:03.5Z","plugins":["a","b"],"empty":""})",
       "11:02:03.5Z INFO  Serving  plugins=[\"a\",\"b\"] empty=\"\""},
      {"panic: not JSON at all", "panic: not JSON at all"},
      {"[1,2]", "[1,2]"},
  };
  for (const auto& c : cases) EXPECT_EQ(check::FormatLogLine(c.in), c.out) << c.in;
}

}  // namespace
