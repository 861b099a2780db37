// One exchange with the upstream service through the outbound client: the
// request goes out, the answer comes back read whole, its body closed.
#pragma once

#include <string>

#include "sdk/core/result.h"
#include "sdk/httpclient/client.h"

namespace plugin {

// The upstream's answer, whatever its status.
struct UpstreamAnswer {
  int statusCode = 0;
  std::string status;    // code and reason phrase as received, e.g. "401 Unauthorized"
  std::string body;      // whatever could be read
  sdk::Error readError;  // why the reading stopped before the end, if it did
};

// Sends req through the outbound client (which must exist: see
// initHTTPClient) and reads the answer's body to its end or its first
// error; the body is closed on every path, and a failed close is logged as
// "Error closing response body". Fails only when no answer came, with the
// client's error unchanged. Logs nothing else: what an answer means, and
// what of it may be logged, is the caller's.
[[nodiscard]] sdk::Result<UpstreamAnswer> exchange(sdk::httpclient::Request req);

}  // namespace plugin
