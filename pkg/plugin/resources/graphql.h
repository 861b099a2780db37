// Forwarding of one GraphQL request body to the upstream GraphQL endpoint.
#pragma once

#include <string>

#include "sdk/core/result.h"

namespace plugin {

// Posts body, unchanged, with the bearer token to the GraphQL endpoint of
// domain and returns the body of a status 200 answer, unchanged. The body is
// taken by value so that callers can hand over a large one without a copy.
// Neither the token nor the request body is ever logged.
// The error getGraphQL returns when the endpoint answers 401: the token was
// rejected. Its text is that of every other failed answer; callers tell it
// apart by identity (==).
const sdk::Error& ErrTokenRejected();

[[nodiscard]] sdk::Result<std::string> getGraphQL(const std::string& token, std::string body,
                                                  const std::string& domain);

}  // namespace plugin
