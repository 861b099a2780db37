// The response size limit as operators write it in the environment.
#pragma once

#include <cstdint>
#include <string_view>

namespace sdk::httpclient {

// A signed 64-bit decimal integer above zero is the limit in bytes; any
// other text (empty, not a number, "1e3", zero, negative, out of range)
// means no limit and yields 0.
int64_t ParseResponseLimit(std::string_view text);

}  // namespace sdk::httpclient
