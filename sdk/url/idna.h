// Host names with non-ASCII letters, in the form DNS and TLS know them.
#pragma once

#include <string>
#include <string_view>

#include "sdk/core/result.h"

namespace sdk::url {

// The IDNA lookup form (UTS #46 mapping, non-transitional, then punycode)
// of a UTF-8 host name: "exämple.com" -> "xn--exmple-cua.com". Fails with
// libidn2's reason for a name that has none (invalid UTF-8, a disallowed
// character, a bad label).
[[nodiscard]] Result<std::string> ToASCII(std::string_view host);

}  // namespace sdk::url
