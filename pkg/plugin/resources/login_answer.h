// Reading the identity endpoint's answer to a login.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

// Reads a whole answer body; fails with the JSON reader's error.
[[nodiscard]] sdk::Result<UserResponse> readUserResponse(std::string_view body);

// The bearer token of an answer: "access_token", else "accessToken"; empty
// when the answer holds neither.
std::string accessToken(UserResponse&& user);

}  // namespace plugin
