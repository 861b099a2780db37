// The process tracer: spans for incoming host calls and outgoing HTTP hops,
// and the propagation of trace context in headers.
//
// Until tracing is set up (or when it is off) every span is a no-op and
// nothing is injected anywhere. When it is on, a span the sampler leaves out
// still has a context (ids, sampled flag clear) so that the decision travels
// downstream, but it records nothing and allocates nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "sdk/core/result.h"
#include "sdk/http/header.h"
#include "sdk/tracing/export_options.h"
#include "sdk/tracing/span_context.h"

namespace sdk::tracing {

enum class SpanKind { kInternal = 1, kServer = 2, kClient = 3 };

class SpanImpl;

// A started span. Movable; ends when End() is called or when destroyed.
class Span {
 public:
  Span() = default;  // no-op span
  explicit Span(std::shared_ptr<SpanImpl> impl) : impl_(std::move(impl)) {}
  // A span that records nothing but carries a context (not sampled).
  explicit Span(SpanContext ctx) : ctx_(std::move(ctx)) {}
  Span(Span&&) noexcept = default;
  Span& operator=(Span&&) noexcept;
  ~Span();

  bool recording() const noexcept { return impl_ != nullptr; }
  SpanContext context() const;
  void SetAttribute(std::string_view key, std::string_view value);
  void SetAttribute(std::string_view key, int64_t value);
  // Records an error event and marks the span failed with the description.
  void RecordError(std::string_view error, std::string_view description);
  // Marks the span failed with the description.
  void SetError(std::string_view description);
  void End();

 private:
  std::shared_ptr<SpanImpl> impl_;
  SpanContext ctx_;  // context of a non-recording span
};

// Starts a span; a valid parent makes it a child of that span.
Span StartSpan(std::string_view name, SpanKind kind, const SpanContext& parent = {});

// Writes the span's context into the headers in the configured formats.
// Does nothing when tracing is off or the context is invalid.
void Inject(const SpanContext& ctx, http::Header& header);

// Reads a trace context from incoming metadata (lower-case keys such as
// "traceparent", "uber-trace-id"). Invalid when none is present.
SpanContext Extract(const std::multimap<std::string, std::string>& metadata);

bool Enabled() noexcept;

// Sets the process tracer up from the environment ("GF_INSTANCE_OTLP_*").
// Errors read "setup tracer: ...". Without an address tracing stays off and
// only W3C trace context is read. An empty version falls back to
// "GF_PLUGIN_VERSION". Setting up again replaces an earlier tracer.
Error Setup(std::string_view pluginId, std::string_view version);
// The same with other queue and batch limits (tests).
Error Setup(std::string_view pluginId, std::string_view version, const ExportOptions& options);

// Flushes and stops the exporter, waiting at most `wait`. Tracing is off
// afterwards. Fails when spans could not be delivered in time.
Error Shutdown(std::chrono::milliseconds wait);

// Counters of the current (or last) exporter.
ExportStats Stats();

}  // namespace sdk::tracing
