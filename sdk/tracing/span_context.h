// Identity of a span as it travels between processes.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

namespace sdk::tracing {

struct SpanContext {
  std::array<uint8_t, 16> traceId{};
  std::array<uint8_t, 8> spanId{};
  uint8_t flags = 0;  // bit 0: sampled
  std::string traceState;
  bool remote = false;

  // Both ids non-zero. Word-wise: this runs for every span started.
  bool valid() const noexcept {
    uint64_t t[2], s;
    std::memcpy(t, traceId.data(), sizeof t);
    std::memcpy(&s, spanId.data(), sizeof s);
    return (t[0] | t[1]) != 0 && s != 0;
  }
  bool sampled() const noexcept { return flags & 1; }
};

}  // namespace sdk::tracing
