// Tracing that does nothing; replaced by the exporting tracer when it is
// set up at start.
#include "sdk/tracing/tracer.h"

namespace sdk::tracing {

// Spans made by StartSpan here hold no SpanImpl, so setters ignore their input and End has no data
// to send. Contexts come back empty, and their zero ids fail valid(), so a caller sees no parent.
// Setup and Shutdown return no error, though Enabled stays false.
class SpanImpl {};

Span& Span::operator=(Span&& other) noexcept {
  if (this != &other) {
    End();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
Span::~Span() { End(); }
SpanContext Span::context() const { return {}; }
void Span::SetAttribute(std::string_view, std::string_view) {}
void Span::SetAttribute(std::string_view, int64_t) {}
void Span::RecordError(std::string_view, std::string_view) {}
void Span::SetError(std::string_view) {}
void Span::End() { impl_.reset(); }

Span StartSpan(std::string_view, SpanKind, const SpanContext&) { return Span(); }
void Inject(const SpanContext&, http::Header&) {}
SpanContext Extract(const std::multimap<std::string, std::string>&) { return {}; }
bool Enabled() noexcept { return false; }
Error Setup(std::string_view, std::string_view) { return {}; }
Error Shutdown(std::chrono::milliseconds) { return {}; }

}  // namespace sdk::tracing
