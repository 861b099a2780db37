// Durations as text in the host's usual notation: "1.5ms", "2.003s",
// "850µs", "12ns", "1m30s", "1h0m0s".
#pragma once

#include <chrono>
#include <string>

namespace sdk::server {

std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace sdk::server
