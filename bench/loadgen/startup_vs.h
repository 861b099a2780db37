// Start-up of two plugin executables side by side: exec to hand-shake line
// and resident memory once idle, the two started in turn (A B A B ...) so
// that a drift of the machine's speed hits both alike.
#pragma once

#include <ostream>
#include <string>

namespace bench {

// Starts each executable `starts` times as the host does (with
// SSL_CERT_FILE=caFile when caFile is set), prints a table to `out` and
// returns 0, or throws std::runtime_error.
int StartupVs(const std::string& a, const std::string& b, int starts, const std::string& caFile,
              std::ostream& out);

}  // namespace bench
