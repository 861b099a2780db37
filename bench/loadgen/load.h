// Closed-loop load: N callers, each issuing its next call as soon as the
// previous one returns, for a fixed time after a short warm-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// One call; returns false when the call failed or its answer was wrong.
using Call = std::function<bool()>;
// Builds the call of caller number i (its own stub, curl handle...).
using CallerFactory = std::function<Call(int i)>;

struct LoadResult {
  int callers = 0;
  uint64_t calls = 0;   // completed in the measured window
  uint64_t errors = 0;  // of those, failed
  double seconds = 0;
  double callsPerSecond = 0;
  double p50us = 0, p99us = 0, p999us = 0;
  // CPU time of the callers' own threads per measured call, when asked for
  // (the direct client's cost, apart from the upstream in the same process).
  double callerCpuUsPerCall = -1;
};

struct LoadOptions {
  int callers = 1;
  std::chrono::milliseconds warmup{300};
  std::chrono::milliseconds measure{2000};
  // Run on the driving thread when the measured window opens and closes
  // (to read counters such as the upstream's connection count).
  std::function<void()> onMeasureStart, onMeasureEnd;
  bool callerCpu = false;  // fill LoadResult::callerCpuUsPerCall
};

LoadResult RunLoad(const LoadOptions& options, const CallerFactory& factory);

// Percentile q (0..1) of sorted samples, nearest rank.
double Percentile(const std::vector<uint64_t>& sorted, double q);

}  // namespace bench
