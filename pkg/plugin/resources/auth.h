// The login exchange with the upstream identity endpoint.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "pkg/plugin/resources/login_answer.h"
#include "sdk/core/result.h"

namespace plugin {

// Posts the credentials as a JSON object to loginURL and returns the bearer
// token of a status 200 answer. Neither the credentials nor the token are
// ever logged; failures of the exchange are, with the answer's status and
// size, and its body at Debug level only.
[[nodiscard]] sdk::Result<std::string> authenticate(
    const std::string& loginURL, const std::map<std::string, std::string>& credentials);

}  // namespace plugin
