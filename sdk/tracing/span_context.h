// Identity of a span as it travels between processes.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace sdk::tracing {

struct SpanContext {
  std::array<uint8_t, 16> traceId{};
  std::array<uint8_t, 8> spanId{};
  uint8_t flags = 0;  // bit 0: sampled
  std::string traceState;
  bool remote = false;

  bool valid() const noexcept {
    bool t = false, s = false;
    for (auto b : traceId) t |= b != 0;
    for (auto b : spanId) s |= b != 0;
    return t && s;
  }
  bool sampled() const noexcept { return flags & 1; }
};

}  // namespace sdk::tracing
