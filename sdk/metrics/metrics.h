// Process metrics for the host's metrics collection call.
//
// Everything lives in one process-wide registry (registry.h) that Gather()
// writes out in the Prometheus text format, together with the standard
// process_* metrics read from /proc at that moment.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace sdk::metrics {

// Counts one finished host call. status: "ok", "cancelled" or "error";
// statusSource: "plugin" or "downstream". Feeds grafana_plugin_request_total
// and grafana_plugin_request_duration_seconds. Cheap after the first call
// with a given label set: one shared-lock lookup, no allocation.
void ObserveRequest(std::string_view endpoint, std::string_view status,
                    std::string_view statusSource, std::chrono::nanoseconds duration);

// Sets plugins_active_instances, the number of live app instances.
void SetActiveInstances(int64_t count);
// Or lets Gather() ask for that number each time it runs (for example the
// instance manager's count). The source must stay callable from any thread;
// pass an empty function to go back to the set value.
void SetActiveInstancesSource(std::function<int64_t()> source);

// All metrics of the process in the Prometheus text format.
std::string Gather();

}  // namespace sdk::metrics
