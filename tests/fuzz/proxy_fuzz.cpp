// Proxy selection from the proxy variables (HTTPS_PROXY, HTTP_PROXY,
// NO_PROXY, REQUEST_METHOD) for a request's scheme, host and port.
//
// Checks: no proxy configured means a direct connection; "*" and loopback
// hosts always go direct; host names match without regard to case; a plain
// host name listed is reached directly, and so are its subdomains, while a
// listed ".name" matches the subdomains only; a proxy chosen is a URL with
// a scheme; under CGI an http request never takes HTTP_PROXY.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sdk/httpclient/proxy.h"
#include "tests/fuzz/check.h"

namespace {

using sdk::httpclient::BypassProxy;

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// A host name as DNS spells it: letters, digits, dots and hyphens, neither
// beginning nor ending with a dot or hyphen.
bool PlainName(std::string_view h) {
  if (h.empty() || !std::isalnum(static_cast<unsigned char>(h.front())) ||
      !std::isalnum(static_cast<unsigned char>(h.back()))) {
    return false;
  }
  return std::all_of(h.begin(), h.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-';
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  sdk::httpclient::ProxyConfig cfg;
  cfg.httpsProxy = in.ConsumeRandomLengthString(64);
  cfg.httpProxy = in.ConsumeRandomLengthString(64);
  cfg.cgi = in.ConsumeBool();
  const std::string scheme = in.PickValueInArray({"https", "http", "ftp"});
  const std::string host = in.ConsumeRandomLengthString(64);
  const std::string port = in.ConsumeRandomLengthString(6);
  cfg.noProxy = in.ConsumeRemainingBytesAsString();

  const bool direct = BypassProxy(cfg.noProxy, host, port);
  Check(BypassProxy(cfg.noProxy, Upper(host), port) == direct);
  Check(BypassProxy(Upper(cfg.noProxy), host, port) == direct);
  Check(BypassProxy(cfg.noProxy + ",*", host, port));
  for (const char* loopback : {"localhost", "LocalHost", "127.0.0.1", "127.8.9.10", "::1", "[::1]"}) {
    Check(BypassProxy(cfg.noProxy, loopback, port));
  }
  if (PlainName(host)) {
    Check(BypassProxy(cfg.noProxy + "," + host, host, port));
    Check(BypassProxy(" " + host + " ,", host, port));
  }
  // Names, not addresses: an address listed matches only itself.
  if (PlainName(host) && std::any_of(host.begin(), host.end(), [](unsigned char c) {
        return std::isalpha(c);
      })) {
    Check(BypassProxy(host, "sub." + host, port));
    Check(BypassProxy("." + host, "sub." + host, port));
    Check(BypassProxy("*." + host, "sub." + host, port));
    Check(!BypassProxy("." + host, "x" + host, port) || host == "localhost");
  }

  auto proxy = sdk::httpclient::ProxyFor(cfg, scheme, host, port);
  if (scheme == "http" && cfg.cgi && !cfg.httpProxy.empty()) {
    Check(!proxy.ok());
    return 0;
  }
  Check(proxy.ok());
  const std::string& configured = scheme == "https" ? cfg.httpsProxy
                                  : scheme == "http" ? cfg.httpProxy
                                                     : std::string();
  if (configured.empty() || direct) {
    Check(proxy->empty());
  } else {
    Check(proxy->find("://") != std::string::npos && proxy->ends_with(configured));
  }
  return 0;
}
