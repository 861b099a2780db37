// JSON string escaping shared by the JSON writer and the host log.
#pragma once

#include <string>
#include <string_view>

namespace sdk::json {

// Appends s as a JSON string literal, quotes included: '"' and '\' escaped
// with a backslash; \b \t \n \f \r; other controls as \u00xx (lower-case
// hex); '<', '>', '&' as \u003c, \u003e, \u0026; U+2028 and U+2029 as
// \u2028 and \u2029; invalid UTF-8 bytes as U+FFFD; everything else raw.
void AppendQuoted(std::string& out, std::string_view s);

}  // namespace sdk::json
