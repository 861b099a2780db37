// Errors of the outbound client that callers may want to recognise.
#pragma once

#include <string>

#include "sdk/core/result.h"

namespace sdk::httpclient {

// "http: response body too large": the cause inside the error a body read
// returns once the response limit is reached (check with Error::Is).
const Error& ErrResponseTooLarge();

// Why an exchange got no answer (or lost its body), for callers that tell
// the cause in their own words. The error's text stays the client's own.
enum class Failure {
  kOther,                     // anything else, or no error
  kNameNotFound,              // the host's name did not resolve
  kProxyNameNotFound,         // the proxy's name did not resolve
  kConnectionRefused,         // no connection to the host (refused, unreachable)
  kProxyConnectionRefused,    // no connection to the proxy
  kProxyRefused,              // the proxy answered the tunnel's CONNECT with a failure status
  kTimedOut,                  // the exchange's time limit ran out
  kCertificateUntrusted,      // the host's certificate chain did not verify against the roots
  kCertificateNameMismatch,   // the host's certificate is valid but not for the host's name
};

// The failure an error of Send (or of a body read) stands for.
Failure FailureOf(const Error& err);

// An error with the given text that FailureOf reads as `failure` (for the
// client's own use).
Error WithFailure(std::string text, Failure failure);
// An error with the given text and the failure that `from` stands for.
Error WithFailureOf(std::string text, const Error& from);

}  // namespace sdk::httpclient
