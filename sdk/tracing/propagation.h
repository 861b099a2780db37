// Trace-context header formats: W3C trace-context ("traceparent",
// "tracestate") and Jaeger ("uber-trace-id").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/core/result.h"
#include "sdk/tracing/span_context.h"

namespace sdk::tracing {

enum class Format { kW3C, kJaeger };

// The formats named in a comma list such as "w3c,jaeger", in that order.
// Blanks around names and empty items are ignored; an empty list means W3C.
// An unknown name fails with "unsupported propagation format %q".
Result<std::vector<Format>> ParsePropagation(std::string_view list);

std::string FormatName(Format f);

// "00-<trace id>-<span id>-<flags>", lower-case hexadecimal.
std::string FormatTraceparent(const SpanContext& ctx);
// Accepts version 00 exactly and later versions by their first four fields;
// rejects upper-case hex, version ff and all-zero ids.
std::optional<SpanContext> ParseTraceparent(std::string_view value);
// A tracestate value worth passing on: printable ASCII, at most 512 bytes.
bool ValidTraceState(std::string_view value);

// "<trace id>:<span id>:0:<flags>" with flags 1 when sampled, else 0.
std::string FormatUberTraceId(const SpanContext& ctx);
// Accepts shortened ids (64-bit trace ids), percent-encoded colons, and the
// debug flag (which implies sampled).
std::optional<SpanContext> ParseUberTraceId(std::string_view value);

}  // namespace sdk::tracing
