#include "sdk/instancemgr/staleness.h"

namespace sdk::instancemgr {

std::vector<std::string> ConfigDiff(const GrafanaConfig& stored, const GrafanaConfig& current) {
  std::vector<std::string> diff;
  auto a = stored.begin();
  auto b = current.begin();
  // Both maps are ordered, so one merge walk yields the keys sorted.
  while (a != stored.end() || b != current.end()) {
    if (b == current.end() || (a != stored.end() && a->first < b->first)) {
      diff.push_back(a->first);
      ++a;
    } else if (a == stored.end() || b->first < a->first) {
      diff.push_back(b->first);
      ++b;
    } else {
      if (a->second != b->second) diff.push_back(a->first);
      ++a;
      ++b;
    }
  }
  return diff;
}

Staleness CheckStaleness(const BuiltFrom& stored, int64_t lastUpdatedMS,
                         const GrafanaConfig& config) {
  Staleness s;
  s.settingsChanged = stored.lastUpdatedMS != lastUpdatedMS;
  if (stored.grafanaConfig != config) {
    s.configChanged = true;
    s.configDiff = ConfigDiff(stored.grafanaConfig, config);
  }
  return s;
}

}  // namespace sdk::instancemgr
