// The build-info record embedded into the program by the build.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sdk/core/result.h"

namespace sdk::buildinfo {

struct BuildInfo {
  int64_t time = 0;  // build time, milliseconds since the Unix epoch
  std::string pluginID;
  std::string version;
};

// Reads the embedded record. Fails with "build info was not set when this
// was compiled" when the build embedded none.
Result<BuildInfo> Get();

// The record as one line of JSON: "time", "pluginID", "version" in that
// order, zero or empty members left out.
std::string ToJson(const BuildInfo& info);

// Replaces the embedded text (tests only). An empty text means "none".
void OverrideForTesting(std::string_view json);

}  // namespace sdk::buildinfo
