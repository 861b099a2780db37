#include "sdk/url/join.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <vector>

namespace sdk::url {
namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsUnreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_' || c == '~';
}

bool IsSubDelim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// A byte quoted for an error text: printable ASCII as itself, anything else
// as a \x escape, so the message stays one readable line.
std::string QuoteByte(unsigned char c) {
  std::string out = "\"";
  if (c == '"' || c == '\\') {
    out += '\\';
    out += char(c);
  } else if (c >= 0x20 && c < 0x7f) {
    out += char(c);
  } else {
    static const char kHex[] = "0123456789abcdef";
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  }
  out += '"';
  return out;
}

// Escapes what may not stand in a path as it is; valid %XX escapes stay.
std::string EscapePathText(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (IsUnreserved(c) || IsSubDelim(c) || c == ':' || c == '@' || c == '/') {
      out += c;
    } else if (c == '%' && i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2])) {
      out += c;
    } else {
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    }
  }
  return out;
}

// What is wrong with the authority ("//userinfo@host:port") of a URL text,
// or empty when nothing is. Checked before the parser runs, because the
// parser accepts a port followed by non-digits as a shorter port.
std::string AuthorityProblem(std::string_view text) {
  std::string_view rest = text;
  const size_t colon = text.find(':');
  const size_t delim = text.find_first_of("/?#");
  if (colon != std::string_view::npos && colon < delim) rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return {};
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  if (host.starts_with('[')) return {};  // IP literal: the parser knows best
  if (const size_t pc = host.rfind(':'); pc != std::string_view::npos) {
    const std::string_view port = host.substr(pc);
    for (char c : port.substr(1)) {
      if (c < '0' || c > '9') return "invalid port \"" + std::string(port) + "\" after host";
    }
    host = host.substr(0, pc);
  }
  for (size_t i = 0; i < host.size(); ++i) {
    const char c = host[i];
    if (c == '%' && i + 2 < host.size() && IsHex(host[i + 1]) && IsHex(host[i + 2])) {
      i += 2;
      continue;
    }
    if (!IsUnreserved(c) && !IsSubDelim(c)) {
      return "invalid character " + QuoteByte(static_cast<unsigned char>(c)) + " in host name";
    }
  }
  return {};
}

// The reason a URL text fails to parse, in the words an operator reading
// the log would expect; falls back to the parser's own message.
std::string ParseFailureReason(std::string_view text, const std::string& parserMessage) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return "invalid control character in URL";
  }
  if (!text.empty() && text.front() == ':') return "missing protocol scheme";
  if (auto problem = AuthorityProblem(text); !problem.empty()) return problem;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2])) {
      return "invalid URL escape \"" + std::string(text.substr(i, 3)) + "\"";
    }
  }
  for (char c : text) {
    if (c == ' ') return "invalid character \" \" in URL";
  }
  return parserMessage;
}

}  // namespace

std::string CleanRootedPath(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t i = 0;
  while (i <= path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(i, end - i);
    if (seg.empty() || seg == ".") {
      // Nothing: empty segments come from runs of slashes.
    } else if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else {
      segments.push_back(seg);
    }
    i = end + 1;
  }
  std::string out;
  out.reserve(path.size() + 1);
  for (auto seg : segments) {
    out += '/';
    out.append(seg);
  }
  if (out.empty()) out = "/";
  return out;
}

Result<std::string> JoinPath(std::string_view base, std::string_view elem) {
  auto parsed = boost::urls::parse_uri_reference(base);
  if (!parsed || !AuthorityProblem(base).empty()) {
    const std::string parserMessage = parsed ? std::string() : parsed.error().message();
    return Error::New("parse \"" + std::string(base) +
                      "\": " + ParseFailureReason(base, parserMessage));
  }
  const boost::urls::url_view& u = *parsed;

  const std::string_view basePath = u.encoded_path();
  const bool relative = !basePath.starts_with('/');
  std::string joined;
  joined.reserve(basePath.size() + elem.size() + 2);
  if (relative) joined += '/';
  joined.append(basePath);
  joined += '/';
  joined.append(elem);

  std::string path = CleanRootedPath(joined);
  if (relative) path.erase(0, 1);
  if (elem.ends_with('/') && !path.ends_with('/')) path += '/';
  path = EscapePathText(path);

  std::string out;
  out.reserve(base.size() + elem.size() + 2);
  if (u.has_scheme()) {
    out.append(u.scheme());
    out += ':';
  }
  if (u.has_authority()) {
    out += "//";
    out.append(u.encoded_authority());
    if (!path.empty() && path.front() != '/') out += '/';
  }
  out += path;
  if (u.has_query()) {
    out += '?';
    out.append(u.encoded_query());
  }
  if (u.has_fragment()) {
    out += '#';
    out.append(u.encoded_fragment());
  }
  return out;
}

}  // namespace sdk::url
