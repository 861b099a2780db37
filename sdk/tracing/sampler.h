// Which new traces are recorded. A span with a parent always follows the
// parent's decision; the sampler decides only for root spans.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "sdk/core/result.h"
#include "sdk/tracing/span_context.h"

namespace sdk::tracing {

class Sampler {
 public:
  enum class Kind { kAlways, kNever, kRatio, kRateLimit };

  // From the sampler type ("", "const", "probabilistic", "rateLimiting",
  // "remote") and its parameter. "remote" samples with the parameter as a
  // fixed ratio (there is no polling of a sampling server). Fails with
  // "unsupported sampler type %q", or for "const" with a parameter strictly
  // between 0 and 1.
  static Result<Sampler> Make(std::string_view type, double param);

  // The sampler parameter as the host gives it: a decimal number; anything
  // else (or nothing) reads as 1.0, and `parsed` tells the caller to warn.
  static double ParseParam(std::string_view text, bool& parsed);

  // The decision for a span: follows a valid parent, else asks the root rule.
  bool ShouldSample(const SpanContext& parent, const std::array<uint8_t, 16>& traceId) {
    return parent.valid() ? parent.sampled() : SampleRoot(traceId);
  }
  // The decision for a span without a parent.
  bool SampleRoot(const std::array<uint8_t, 16>& traceId);

  Kind kind() const noexcept { return kind_; }
  // Human-readable description for the log, e.g. "traceIdRatio(0.25)".
  std::string Describe() const;

 private:
  Sampler(Kind kind, double value);

  Kind kind_;
  double ratio_ = 0;             // kRatio: share of traces kept
  uint64_t ratioBound_ = 0;      // kRatio: ids below this bound are kept
  double rate_ = 0;              // kRateLimit: traces per second
  struct Bucket {
    std::mutex mu;
    double balance = 0;                           // guarded by mu
    std::chrono::steady_clock::time_point last;   // guarded by mu
  };
  std::shared_ptr<Bucket> bucket_;  // kRateLimit; copies share it
};

}  // namespace sdk::tracing
