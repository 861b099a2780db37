#include "pkg/plugin/resources/check_failure.h"

#include "sdk/httpclient/errors.h"

namespace plugin {

CheckVerdict describeTransportFailure(const sdk::Error& err, std::string_view hostName) {
  using sdk::httpclient::Failure;
  const std::string host(hostName);
  switch (sdk::httpclient::FailureOf(err)) {
    case Failure::kNameNotFound:
      return {"name_not_found", "The name " + host +
                                    " could not be found: check the domain (vantrelDomain) and "
                                    "the Grafana server's name resolution (DNS)."};
    case Failure::kProxyNameNotFound:
      return {"name_not_found",
              "The name of the proxy could not be found: check the proxy set for the Grafana "
              "server (HTTPS_PROXY)."};
    case Failure::kConnectionRefused:
      return {"connection_refused",
              "The connection to " + host +
                  " was refused: check the domain (vantrelDomain) and that a firewall lets the "
                  "Grafana server reach it on port 443."};
    case Failure::kProxyConnectionRefused:
      return {"connection_refused",
              "The connection to the proxy was refused: check the proxy set for the Grafana "
              "server (HTTPS_PROXY) and that it is running."};
    case Failure::kProxyRefused:
      return {"proxy_refused",
              "The proxy refused the tunnel to " + host +
                  ": allow this host on the proxy, or exempt it with NO_PROXY if it is to be "
                  "reached directly."};
    case Failure::kTimedOut:
      return {"timed_out", host +
                               " did not answer within 10 seconds: check the network path "
                               "(firewall, proxy) from the Grafana server to it."};
    case Failure::kCertificateUntrusted:
      return {"certificate_untrusted",
              "The certificate presented for " + host +
                  " is not trusted (unknown authority, or expired): add the authority that "
                  "issued it to the Grafana server's trusted roots (SSL_CERT_FILE or "
                  "SSL_CERT_DIR)."};
    case Failure::kCertificateNameMismatch:
      return {"certificate_name_mismatch",
              "The certificate presented for " + host +
                  " is not issued for that name: check the domain (vantrelDomain), or the proxy "
                  "or device that answers in its place."};
    case Failure::kOther:
      break;
  }
  return {"connection_failed", "No answer came from " + host +
                                   ": the Grafana server log holds the reason (message "
                                   "\"Connection test\")."};
}

}  // namespace plugin
