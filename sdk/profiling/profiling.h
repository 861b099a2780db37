// The runtime-profiling listener switched on from the environment
// ("GF_PLUGIN_PROFILING_ENABLED" and its companions).
//
// A C++ process has no built-in profiler to expose, so the listener offers
// what it can show honestly: the command line, the process status, its
// threads and the metrics, under /debug/pprof/ on 127.0.0.1 only. For CPU
// and heap profiles attach perf or a debugger to the process.
#pragma once

#include <string_view>

#include "sdk/core/result.h"

namespace sdk::profiling {

// Starts the listener when the environment asks for it; does nothing
// otherwise. "GF_PLUGINS_PROFILER", when set, alone decides (on only when
// it names this plugin, taken from the build-info record); otherwise
// "GF_PLUGIN_PROFILING_ENABLED" must be "true". The port comes from
// "GF_PLUGINS_PROFILER_PORT", else "GF_PLUGIN_PROFILING_PORT", else 6060.
// Fails when the port is invalid or taken; the caller may go on without it.
Error StartFromEnvironment();
// The same with the plugin id given.
Error StartFromEnvironment(std::string_view pluginId);

// The port the listener is bound to, 0 when it is not running.
int Port();

// Stops the listener (tests; the process otherwise keeps it to the end).
void Stop();

}  // namespace sdk::profiling
