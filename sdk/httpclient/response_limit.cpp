#include "sdk/httpclient/response_limit.h"

#include <charconv>

namespace sdk::httpclient {

int64_t ParseResponseLimit(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '-' || s.front() == '+') return 0;
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || ptr != s.data() + s.size() || n <= 0) return 0;
  return n;
}

}  // namespace sdk::httpclient
