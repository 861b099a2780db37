// Small rules of the exchange that need no network: redirect decisions,
// header carrying, and the text form of errors.
#pragma once

#include <string>
#include <string_view>

namespace sdk::httpclient {

// 301, 302, 303, 307 and 308.
bool IsFollowedRedirect(int status);
// 301/302/303 turn the follow-up into a bodiless GET (HEAD stays HEAD).
bool RedirectDropsBody(int status);

// True for headers that must not travel to another domain.
bool IsSensitiveHeader(std::string_view canonicalName);
// True for headers that describe a body and go when the body goes.
bool IsBodyHeader(std::string_view canonicalName);

// True when host equals parent or ends with "." + parent (case-insensitive;
// an IP address only matches itself).
bool IsDomainOrSubdomain(std::string_view host, std::string_view parent);

// "Post" from "POST": the method as it opens an error text.
std::string ErrorOp(std::string_view method);
// The URL as an error shows it: a password in the user info becomes "***".
std::string RedactPassword(std::string_view url);
// `Op "url": reason`.
std::string FormatUrlError(std::string_view method, std::string_view url, std::string_view reason);
// The text in double quotes, with quote, backslash and control bytes
// escaped.
std::string Quote(std::string_view text);

}  // namespace sdk::httpclient
