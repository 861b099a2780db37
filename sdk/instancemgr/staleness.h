// When a stored instance no longer fits a call: the app settings were saved
// again or the host configuration changed. Other parts of the plugin context
// (version, user, ...) never make an instance stale.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sdk::instancemgr {

using GrafanaConfig = std::map<std::string, std::string>;

// What a stored instance was built from.
struct BuiltFrom {
  int64_t lastUpdatedMS = 0;
  GrafanaConfig grafanaConfig;
};

// The keys present in only one of the maps or with different values, in
// ascending order.
std::vector<std::string> ConfigDiff(const GrafanaConfig& stored, const GrafanaConfig& current);

struct Staleness {
  bool settingsChanged = false;
  bool configChanged = false;
  std::vector<std::string> configDiff;  // filled when configChanged

  bool stale() const { return settingsChanged || configChanged; }
};

// Cheap test for the lookup path: compares without building the diff.
inline bool IsStale(const BuiltFrom& stored, int64_t lastUpdatedMS, const GrafanaConfig& config) {
  return stored.lastUpdatedMS != lastUpdatedMS || stored.grafanaConfig != config;
}

Staleness CheckStaleness(const BuiltFrom& stored, int64_t lastUpdatedMS,
                         const GrafanaConfig& config);

}  // namespace sdk::instancemgr
