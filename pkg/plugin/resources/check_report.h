// What a connection test found, as the "/check" route answers it.
#pragma once

#include <cstdint>
#include <string>

#include "sdk/core/result.h"

namespace plugin {

struct CheckReport {
  bool ok = false;
  std::string step;     // "settings", "login" or "graphql": where the test stopped
  std::string result;   // one machine word, e.g. "credentials_rejected" or "success"
  std::string message;  // one sentence an administrator acts on
  std::string loginUrl;    // empty: the settings gave none
  std::string graphqlUrl;  // empty: the settings gave none
  int status = 0;          // an endpoint's HTTP status; 0: none answered
  int64_t expiresIn = 0;   // the token's stated lifetime in seconds; 0: none stated
  int64_t durationMs = 0;
  // For the host log only, never for the answer: the outbound client's
  // error when no answer came for a reason without a word of its own.
  sdk::Error cause;
};

// The answer's JSON object: members without a value (no URL, no status,
// no lifetime) are left out.
std::string ToJSON(const CheckReport& report);

}  // namespace plugin
