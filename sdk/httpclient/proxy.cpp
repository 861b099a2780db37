#include "sdk/httpclient/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace sdk::httpclient {
namespace {

std::string GetEnvAny(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return {};
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// An address in 16 bytes (IPv4 as IPv4-mapped IPv6) for uniform matching.
struct Ip {
  std::array<uint8_t, 16> b{};
  bool v4 = false;
};

std::optional<Ip> ParseIp(std::string_view text) {
  std::string s(text);
  if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  Ip ip;
  in_addr a4;
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    ip.v4 = true;
    ip.b[10] = ip.b[11] = 0xff;
    std::memcpy(ip.b.data() + 12, &a4, 4);
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.b.data()) == 1) return ip;
  return std::nullopt;
}

bool IsLoopback(const Ip& ip) {
  if (ip.v4) return ip.b[12] == 127;
  static const std::array<uint8_t, 16> kOne{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.b == kOne;
}

bool InCidr(const Ip& ip, const Ip& net, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((ip.b[i] & mask) != (net.b[i] & mask)) return false;
  }
  return true;
}

// Splits "host:port", "[v6]:port", "host" (a bare IPv6 address has no port).
void SplitHostPort(std::string_view entry, std::string_view& host, std::string_view& port) {
  host = entry;
  port = {};
  if (!entry.empty() && entry.front() == '[') {
    auto close = entry.find(']');
    if (close != std::string_view::npos) {
      host = entry.substr(1, close - 1);
      if (close + 1 < entry.size() && entry[close + 1] == ':') port = entry.substr(close + 2);
    }
    return;
  }
  auto colon = entry.rfind(':');
  if (colon != std::string_view::npos && entry.find(':') == colon) {
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
  }
}

}  // namespace

ProxyConfig ProxyConfig::FromEnvironment() {
  ProxyConfig c;
  c.httpsProxy = GetEnvAny("HTTPS_PROXY", "https_proxy");
  c.httpProxy = GetEnvAny("HTTP_PROXY", "http_proxy");
  c.noProxy = GetEnvAny("NO_PROXY", "no_proxy");
  const char* rm = std::getenv("REQUEST_METHOD");
  c.cgi = rm && *rm;
  return c;
}

const ProxyConfig& ProxyConfig::Process() {
  static const ProxyConfig cfg = FromEnvironment();
  return cfg;
}

bool BypassProxy(std::string_view noProxy, std::string_view rawHost, std::string_view port) {
  const std::string host = Lower(rawHost);
  if (host.empty()) return true;
  if (host == "localhost") return true;
  const auto hostIp = ParseIp(host);
  if (hostIp && IsLoopback(*hostIp)) return true;

  std::string_view rest = noProxy;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view raw = Trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (raw.empty()) continue;
    const std::string entry = Lower(raw);
    if (entry == "*") return true;

    if (auto slash = entry.find('/'); slash != std::string::npos) {
      auto net = ParseIp(std::string_view(entry).substr(0, slash));
      char* end = nullptr;
      const long bits = std::strtol(entry.c_str() + slash + 1, &end, 10);
      if (!net || end == entry.c_str() + slash + 1 || *end) continue;
      const long max = net->v4 ? 32 : 128;
      if (bits < 0 || bits > max) continue;
      if (hostIp && hostIp->v4 == net->v4 && InCidr(*hostIp, *net, static_cast<int>(bits) + (net->v4 ? 96 : 0))) {
        return true;
      }
      continue;
    }

    std::string_view ehost, eport;
    SplitHostPort(entry, ehost, eport);
    if (!eport.empty() && eport != port) continue;
    if (auto ip = ParseIp(ehost)) {
      if (hostIp && hostIp->b == ip->b) return true;
      continue;
    }
    if (ehost.empty()) continue;
    std::string suffix(ehost);
    bool matchSelf = true;
    if (suffix.rfind("*.", 0) == 0) suffix.erase(0, 1);
    if (suffix.front() == '.') {
      matchSelf = false;
    } else {
      suffix.insert(0, ".");
    }
    if (host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return true;
    }
    if (matchSelf && host == std::string_view(suffix).substr(1)) return true;
  }
  return false;
}

Result<std::string> ProxyFor(const ProxyConfig& cfg, std::string_view scheme,
                             std::string_view host, std::string_view port) {
  std::string proxy;
  if (scheme == "https") {
    proxy = cfg.httpsProxy;
  } else if (scheme == "http") {
    proxy = cfg.httpProxy;
    if (!proxy.empty() && cfg.cgi) {
      return Error::New("refusing to use HTTP_PROXY value in CGI environment");
    }
  }
  if (proxy.empty() || BypassProxy(cfg.noProxy, host, port)) return std::string();
  if (proxy.find("://") == std::string::npos) proxy.insert(0, "http://");
  return proxy;
}

}  // namespace sdk::httpclient
