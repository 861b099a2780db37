// What a finished span hands to the exporter.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "sdk/tracing/span_context.h"

namespace sdk::tracing {

struct Attribute {
  std::string key;
  std::variant<std::string, int64_t> value;
};

struct SpanEvent {
  uint64_t timeUnixNano = 0;
  std::string name;
  std::vector<Attribute> attributes;
};

struct SpanData {
  enum class StatusCode { kUnset = 0, kOk = 1, kError = 2 };

  SpanContext context;
  std::array<uint8_t, 8> parentSpanId{};  // all zero for a root span
  std::string name;
  int kind = 1;  // the SpanKind value
  uint64_t startUnixNano = 0;
  uint64_t endUnixNano = 0;
  std::vector<Attribute> attributes;
  std::vector<SpanEvent> events;
  uint32_t droppedAttributes = 0;
  uint32_t droppedEvents = 0;
  StatusCode status = StatusCode::kUnset;
  std::string statusMessage;
};

}  // namespace sdk::tracing
