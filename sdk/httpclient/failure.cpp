// Failure kinds carried by the client's errors. Each kind is a marker: a
// static error with no text of its own, kept as the cause of the errors of
// that kind, so that the error's text is exactly the client's message and
// FailureOf finds the kind with Error::Is.
#include <array>
#include <utility>

#include "sdk/httpclient/errors.h"

namespace sdk::httpclient {
namespace {

constexpr Failure kMarked[] = {
    Failure::kNameNotFound,          Failure::kProxyNameNotFound,
    Failure::kConnectionRefused,     Failure::kProxyConnectionRefused,
    Failure::kProxyRefused,          Failure::kTimedOut,
    Failure::kCertificateUntrusted,  Failure::kCertificateNameMismatch,
};

const Error& Marker(Failure failure) {
  static const auto markers = [] {
    std::array<Error, std::size(kMarked) + 1> all;
    for (Failure f : kMarked) all[static_cast<size_t>(f)] = Error::New("");
    return all;
  }();
  return markers[static_cast<size_t>(failure)];
}

}  // namespace

Failure FailureOf(const Error& err) {
  if (!err) return Failure::kOther;
  for (Failure f : kMarked) {
    if (err.Is(Marker(f))) return f;
  }
  return Failure::kOther;
}

Error WithFailure(std::string text, Failure failure) {
  if (failure == Failure::kOther) return Error::New(std::move(text));
  // "%w" in front takes the marker's empty text; only the first "%w" is
  // replaced, so one inside `text` stays as it is.
  return Error::Wrap("%w" + text, Marker(failure));
}

Error WithFailureOf(std::string text, const Error& from) {
  return WithFailure(std::move(text), FailureOf(from));
}

}  // namespace sdk::httpclient
