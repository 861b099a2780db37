// The login exchange with the upstream identity endpoint.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "sdk/core/result.h"

namespace plugin {

// The identity endpoint's answer. Only the access tokens are used; the
// token's lifetime is the cache's own, not what the service states.
struct UserResponse {
  std::string Access_token;   // "access_token"
  std::string Refresh_token;  // "refresh_token"
  std::string AccessToken;    // "accessToken"
  std::string RefreshToken;   // "refreshToken"
  int64_t ExpiresIn = 0;      // "expiresIn"
};

// Posts the credentials as a JSON object to loginURL and returns the bearer
// token of a status 200 answer. Neither the credentials nor the token are
// ever logged; failures of the exchange are, with the answer's status and
// size, and its body at Debug level only.
[[nodiscard]] sdk::Result<std::string> authenticate(
    const std::string& loginURL, const std::map<std::string, std::string>& credentials);

}  // namespace plugin
