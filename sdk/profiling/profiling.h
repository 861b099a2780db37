// The runtime-profiling listener switched on from the environment
// ("GF_PLUGIN_PROFILING_ENABLED" and its companions).
#pragma once

#include "sdk/core/result.h"

namespace sdk::profiling {

// Starts the listener when the environment asks for it; does nothing
// otherwise.
Error StartFromEnvironment();

}  // namespace sdk::profiling
