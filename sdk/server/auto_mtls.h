// Mutual TLS set up on the spot when the host hands over its client
// certificate (PLUGIN_CLIENT_CERT): a fresh ECDSA P-521 key and a
// self-signed certificate for "localhost" that the host learns from the
// hand-shake line.
#pragma once

#include <string>

#include "sdk/core/result.h"

namespace sdk::server {

struct ServerCertificate {
  std::string keyPem;
  std::string certPem;
  std::string certDerBase64;  // standard alphabet, no padding
};

Result<ServerCertificate> GenerateServerCertificate();

// Standard base64 without padding.
std::string RawStdBase64(std::string_view bytes);

}  // namespace sdk::server
