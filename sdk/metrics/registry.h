// The process-wide Prometheus registry behind Gather(), for framework parts
// that keep metrics of their own (they show up in the same collection).
#pragma once

#include <prometheus/registry.h>

namespace sdk::metrics {

prometheus::Registry& DefaultRegistry();

}  // namespace sdk::metrics
