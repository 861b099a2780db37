// The standard process_* metrics, read from /proc each time they are
// collected so that a collection always shows the current values.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <string>
#include <vector>

namespace sdk::metrics {

class ProcessCollector final : public prometheus::Collectable {
 public:
  // procRoot is "/proc/self" outside tests.
  explicit ProcessCollector(std::string procRoot = "/proc/self", std::string procStat = "/proc/stat");

  // process_cpu_seconds_total, process_resident_memory_bytes,
  // process_virtual_memory_bytes, process_open_fds, process_max_fds,
  // process_start_time_seconds. A value that cannot be read is left out.
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  std::string procRoot_;
  std::string procStat_;
};

}  // namespace sdk::metrics
