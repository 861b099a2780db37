#include "sdk/httpclient/redirect.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdio>

namespace sdk::httpclient {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool IsIpLiteral(std::string_view host) {
  std::string s(host);
  if (s.size() > 2 && s.front() == '[') s = s.substr(1, s.size() - 2);
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

bool IsFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool RedirectDropsBody(int status) { return status == 301 || status == 302 || status == 303; }

bool IsSensitiveHeader(std::string_view n) {
  return n == "Authorization" || n == "Www-Authenticate" || n == "Cookie" || n == "Cookie2" ||
         n == "Proxy-Authorization" || n == "Proxy-Authenticate";
}

bool IsBodyHeader(std::string_view n) {
  return n == "Content-Type" || n == "Content-Encoding" || n == "Content-Location" ||
         n == "Content-Language";
}

bool IsDomainOrSubdomain(std::string_view host, std::string_view parent) {
  if (EqualFold(host, parent)) return true;
  if (IsIpLiteral(host) || IsIpLiteral(parent)) return false;
  if (host.size() <= parent.size() + 1) return false;
  const size_t at = host.size() - parent.size();
  return host[at - 1] == '.' && EqualFold(host.substr(at), parent);
}

std::string ErrorOp(std::string_view method) {
  std::string op;
  op.reserve(method.size());
  for (size_t i = 0; i < method.size(); ++i) {
    const auto c = static_cast<unsigned char>(method[i]);
    op += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return op;
}

std::string RedactPassword(std::string_view url) {
  const auto schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return std::string(url);
  const size_t authStart = schemeEnd + 3;
  const size_t authEnd = url.find_first_of("/?#", authStart);
  const std::string_view authority = url.substr(authStart, authEnd == std::string_view::npos
                                                              ? std::string_view::npos
                                                              : authEnd - authStart);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authStart));
  out += authority.substr(0, colon);
  out += ":***";
  out += url.substr(authStart + at);
  return out;
}

std::string FormatUrlError(std::string_view method, std::string_view url, std::string_view reason) {
  std::string s = ErrorOp(method);
  s += " \"";
  s += RedactPassword(url);
  s += "\": ";
  s += reason;
  return s;
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace sdk::httpclient
