// Process metrics for the host's metrics collection call.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace sdk::metrics {

// Counts one finished host call. status: "ok", "cancelled" or "error";
// statusSource: "plugin" or "downstream".
void ObserveRequest(std::string_view endpoint, std::string_view status,
                    std::string_view statusSource, std::chrono::nanoseconds duration);

// All metrics of the process in the Prometheus text format.
std::string Gather();

}  // namespace sdk::metrics
