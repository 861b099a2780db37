// Reading the identity endpoint's answer to a login.
//
// Checks: tokens read are valid UTF-8; the token chosen is "access_token"
// when that is set and "accessToken" otherwise; an answer that reads is an
// object (or null) and reads the same with spaces around it; a token put in
// an answer by our writer comes back as written.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pkg/plugin/resources/login_answer.h"
#include "sdk/json/utf8.h"
#include "sdk/json/writer.h"
#include "tests/fuzz/check.h"

namespace {

bool Same(const plugin::UserResponse& a, const plugin::UserResponse& b) {
  return a.Access_token == b.Access_token && a.Refresh_token == b.Refresh_token &&
         a.AccessToken == b.AccessToken && a.RefreshToken == b.RefreshToken &&
         a.ExpiresIn == b.ExpiresIn;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  auto user = plugin::readUserResponse(body);
  if (user.ok()) {
    for (const auto* s : {&user->Access_token, &user->Refresh_token, &user->AccessToken,
                          &user->RefreshToken}) {
      Check(sdk::json::IsValidUtf8(*s));
    }
    auto padded = plugin::readUserResponse(" \n" + std::string(body) + "\t\r ");
    Check(padded.ok() && Same(*padded, *user));
    const std::string want = !user->Access_token.empty() ? user->Access_token : user->AccessToken;
    Check(plugin::accessToken(plugin::UserResponse(*user)) == want);
  } else {
    Check(!user.error().message().empty());
  }

  // The input as a token, in both spellings of the member.
  std::string sanitized;
  sdk::json::AppendSanitizedUtf8(sanitized, body);
  for (const char* name : {"access_token", "accessToken"}) {
    auto back = plugin::readUserResponse(
        sdk::json::WriteStringMap({{name, std::string(body)}, {"expiresIn", "x"}}));
    // "expiresIn" as text is the wrong kind for an integer: the whole answer fails.
    Check(!back.ok());
    back = plugin::readUserResponse(sdk::json::WriteStringMap({{name, std::string(body)}}));
    Check(back.ok() && plugin::accessToken(std::move(*back)) == sanitized);
  }
  return 0;
}
