// Limits of the span exporter and its counters.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace sdk::tracing {

struct ExportOptions {
  size_t queueSize = 2048;
  size_t batchSize = 512;
  std::chrono::milliseconds interval{5000};  // longest wait before a batch goes
  std::chrono::milliseconds timeout{10000};  // per export call
};

struct ExportStats {
  uint64_t exported = 0;  // accepted by the collector
  uint64_t dropped = 0;   // refused because the queue was full or stopped
  uint64_t failed = 0;    // sent, but the export call failed or was rejected
};

}  // namespace sdk::tracing
