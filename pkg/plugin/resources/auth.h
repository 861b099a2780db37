// The login exchange with the upstream identity endpoint.
#pragma once

#include <map>
#include <string>

#include "pkg/plugin/resources/login_answer.h"
#include "pkg/plugin/resources/upstream_exchange.h"
#include "sdk/core/result.h"

namespace plugin {

// Posts the credentials as a JSON object to loginURL and returns the bearer
// token of a status 200 answer. Neither the credentials nor the token are
// ever logged; failures of the exchange are, with the answer's status and
// size, and its body at Debug level only.
[[nodiscard]] sdk::Result<std::string> authenticate(
    const std::string& loginURL, const std::map<std::string, std::string>& credentials);

// The exchange alone: posts the credentials to loginURL and hands back the
// answer read whole, whatever its status, neither judged nor logged. Fails
// with the outbound client's creation error or, when no answer came, its
// send error, both unchanged.
[[nodiscard]] sdk::Result<UpstreamAnswer> postLogin(
    const std::string& loginURL, const std::map<std::string, std::string>& credentials);

}  // namespace plugin
