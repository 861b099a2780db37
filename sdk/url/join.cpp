#include "sdk/url/join.h"

#include <vector>

#include "sdk/url/url.h"

namespace sdk::url {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A path with its escapes read; a '%' that starts no escape stays as it is.
std::string Unescaped(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size() && HexValue(path[i + 1]) >= 0 &&
        HexValue(path[i + 2]) >= 0) {
      out += char(HexValue(path[i + 1]) << 4 | HexValue(path[i + 2]));
      i += 2;
    } else {
      out += path[i];
    }
  }
  return out;
}

// Escapes a path whose escapes have been read: every '%' in it is a
// percent sign now, so it is escaped too.
std::string EscapeDecodedPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  size_t from = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '%') continue;
    out += EscapePath(path.substr(from, i - from));
    if (i < path.size()) out += "%25";
    from = i + 1;
  }
  return out;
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
  if (out.empty()) out.push_back('/');
  return out;
}

Result<std::string> JoinPath(std::string_view base, std::string_view elem) {
  auto parsed = ParseStrictUserinfo(base);
  if (!parsed.ok()) return parsed.error();
  URL& u = *parsed;

  const bool relative = !u.path.starts_with('/');
  std::string joined;
  joined.reserve(u.path.size() + elem.size() + 2);
  if (relative) joined += '/';
  joined += u.path;
  joined += '/';
  joined.append(elem);

  // Cleaned as read: "%2e" is a dot and "%2F" a slash by then, as in the
  // host's own joining, so that both name the same path.
  std::string path = CleanRootedPath(Unescaped(joined));
  if (relative) path.erase(0, 1);
  if (elem.ends_with('/') && !path.ends_with('/')) path += '/';
  u.path = EscapeDecodedPath(path);
  return u.String();
}

}  // namespace sdk::url
