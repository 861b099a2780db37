#include "pkg/plugin/resources/login_answer.h"

#include "sdk/json/reader.h"

namespace plugin {

sdk::Result<UserResponse> readUserResponse(std::string_view body) {
  UserResponse user;
  if (sdk::Error err = sdk::json::ReadWhole(body, {
          {"access_token", &user.Access_token},
          {"refresh_token", &user.Refresh_token},
          {"accessToken", &user.AccessToken},
          {"refreshToken", &user.RefreshToken},
          {"expiresIn", &user.ExpiresIn},
      })) {
    return err;
  }
  return user;
}

std::string accessToken(UserResponse&& user) {
  return !user.Access_token.empty() ? std::move(user.Access_token) : std::move(user.AccessToken);
}

}  // namespace plugin
