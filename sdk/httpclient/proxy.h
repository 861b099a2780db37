// Which proxy, if any, a request goes through: read from the environment
// once per process, and matched per request URL.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sdk/core/result.h"

namespace sdk::httpclient {

struct ProxyConfig {
  std::string httpsProxy;  // for https URLs; empty: none
  std::string httpProxy;   // for http URLs; empty: none
  std::string noProxy;     // comma list of hosts reached directly
  bool cgi = false;        // REQUEST_METHOD is set: never use httpProxy

  // HTTPS_PROXY/https_proxy, HTTP_PROXY/http_proxy, NO_PROXY/no_proxy
  // (upper case wins), REQUEST_METHOD; read now.
  static ProxyConfig FromEnvironment();
  // The same, read on the first call only.
  static const ProxyConfig& Process();
};

// True when the host (and port, decimal) is to be reached directly
// according to a NO_PROXY list: "*" for all; entries are host names that
// also match their subdomains (".example.com" and "*.example.com" match
// only subdomains), IP addresses or CIDR ranges, each with an optional
// ":port". localhost and loopback addresses are always direct.
bool BypassProxy(std::string_view noProxy, std::string_view host, std::string_view port);

// The proxy URL for a request ("" for a direct connection), as a URL curl
// understands ("http://" added when the variable named none). Fails for a
// plain-http request with an http proxy configured under CGI.
Result<std::string> ProxyFor(const ProxyConfig& cfg, std::string_view scheme,
                             std::string_view host, std::string_view port);

}  // namespace sdk::httpclient
