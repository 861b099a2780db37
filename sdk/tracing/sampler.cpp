/*
 * Decides whether a new trace is recorded. Make turns the configured type and parameter into one
 * of four kinds, folding parameters at or beyond the limits into always or never, so that the
 * constructor sees a ratio or rate only inside its useful range. SampleRoot then applies the kind:
 * a fixed answer, a comparison of trace id bits with a precomputed bound, or a token bucket shared
 * by copies of the sampler.
 */
#include "sdk/tracing/sampler.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace sdk::tracing {

Sampler::Sampler(Kind kind, double value) : kind_(kind) {
  if (kind == Kind::kRatio) {
    ratio_ = value;
    // The lower 63 bits of the trace id's last eight bytes against the ratio,
    // as other trace-id-ratio samplers do, so that every service of a trace
    // with the same ratio takes the same decision.
    ratioBound_ = uint64_t(value * 9223372036854775808.0);  // 2^63
  } else if (kind == Kind::kRateLimit) {
    rate_ = value;
    bucket_ = std::make_shared<Bucket>();
    // Starting with at least one credit lets the first trace through even at rates below 1. At 0.5
    // a second the balance starts at 1, and a spent credit takes two seconds to return.
    bucket_->balance = std::max(value, 1.0);
    bucket_->last = std::chrono::steady_clock::now();
  }
}

Result<Sampler> Sampler::Make(std::string_view type, double param) {
  if (type.empty() || type == "const") {
    if (param >= 1) return Sampler(Kind::kAlways, 0);
    if (param <= 0) return Sampler(Kind::kNever, 0);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", param);
    return Error::New(std::string("const sampler needs a parameter of 0 or 1, not ") + buf);
  }
  if (type == "probabilistic" || type == "remote") {
    if (param >= 1) return Sampler(Kind::kAlways, 0);
    if (param <= 0) return Sampler(Kind::kNever, 0);
    return Sampler(Kind::kRatio, param);
  }
  if (type == "rateLimiting") {
    if (param <= 0) return Sampler(Kind::kNever, 0);
    return Sampler(Kind::kRateLimit, param);
  }
  std::string msg = "unsupported sampler type \"";
  msg.append(type);
  msg += '"';
  return Error::New(std::move(msg));
}

double Sampler::ParseParam(std::string_view text, bool& parsed) {
  parsed = false;
  std::string_view s = text;
  // from_chars accepts a minus sign but no leading plus, so the plus is removed first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed, so "0.5x" yields 1.0 with parsed left false.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || std::isnan(v)) return 1.0;
  parsed = true;
  return v;
}

bool Sampler::SampleRoot(const std::array<uint8_t, 16>& traceId) {
  switch (kind_) {
    case Kind::kAlways:
      return true;
    case Kind::kNever:
      return false;
    case Kind::kRatio: {
      uint64_t x = 0;
      // Reads bytes 8 to 15 as a big-endian number; the shift below drops its lowest bit, giving a
      // value under 2^63. With a ratio of 0.25 the bound is 2^61, which a quarter of those values
      // fall below.
      for (int i = 8; i < 16; ++i) x = x << 8 | traceId[i];
      return (x >> 1) < ratioBound_;
    }
    case Kind::kRateLimit: {
      // Token bucket: `rate_` credits a second, at most max(rate_, 1) saved.
      Bucket& b = *bucket_;
      std::lock_guard lock(b.mu);
      auto now = std::chrono::steady_clock::now();
      double elapsed = std::chrono::duration<double>(now - b.last).count();
      // Moved forward on refusals too, because the time since the last call is credited just below
      // and must not count twice.
      b.last = now;
      b.balance = std::min(std::max(rate_, 1.0), b.balance + elapsed * rate_);
      if (b.balance < 1) return false;
      b.balance -= 1;
      return true;
    }
  }
  return false;
}

std::string Sampler::Describe() const {
  char buf[64];
  switch (kind_) {
    case Kind::kAlways:
      return "parentBased(alwaysOn)";
    case Kind::kNever:
      return "parentBased(alwaysOff)";
    case Kind::kRatio:
      std::snprintf(buf, sizeof buf, "parentBased(traceIdRatio(%g))", ratio_);
      return buf;
    case Kind::kRateLimit:
      std::snprintf(buf, sizeof buf, "parentBased(rateLimiting(%g/s))", rate_);
      return buf;
  }
  return "";
}

}  // namespace sdk::tracing
