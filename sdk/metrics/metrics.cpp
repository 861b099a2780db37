// Placeholder until the Prometheus registry is in place.
#include "sdk/metrics/metrics.h"

namespace sdk::metrics {

void ObserveRequest(std::string_view, std::string_view, std::string_view,
                    std::chrono::nanoseconds) {}

std::string Gather() { return {}; }

}  // namespace sdk::metrics
