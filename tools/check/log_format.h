// The plugin's log lines (one JSON object per line on stderr) made readable:
//
//   11:02:03.123 DEBUG Plugin Request Completed  duration=1.2ms endpoint=checkHealth status=ok
//
// time of day, level, message, then every other member as name=value. A line
// that is not such an object is shown as it came.
#pragma once

#include <string>
#include <string_view>

namespace check {

std::string FormatLogLine(std::string_view line);

}  // namespace check
