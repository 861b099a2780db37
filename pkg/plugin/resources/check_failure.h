// Words for an upstream exchange that got no answer, as the connection test
// reports it: a machine word and a sentence an administrator acts on.
#pragma once

#include <string>
#include <string_view>

#include "sdk/core/result.h"

namespace plugin {

struct CheckVerdict {
  std::string result;   // e.g. "name_not_found"
  std::string message;
};

// `err` is the outbound client's error for a request to `host` (the name
// in the URL). The words never hold the error's own text; a failure with
// no word of its own is "connection_failed".
CheckVerdict describeTransportFailure(const sdk::Error& err, std::string_view host);

}  // namespace plugin
