// The program's command line: switches "buildinfo", "version", "sbom" and
// "standalone" (one or two dashes, "=true"/"=false" accepted), and
// "h"/"help".
#pragma once

#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace sdk::server {

struct CommandLine {
  bool buildInfo = false;
  bool version = false;
  bool standalone = false;
  bool sbom = false;
};

struct ParsedCommandLine {
  CommandLine options;
  std::optional<int> exitCode;  // set when the program must stop now
};

// Parses the arguments after the program name. Help goes to `err` with exit
// status 0; an unknown option or bad value prints the complaint and the
// usage to `err` with exit status 2.
ParsedCommandLine ParseCommandLine(std::string_view program, std::span<const std::string> args,
                                   std::ostream& err);

// Answers "version" (which wins), "buildinfo" or "sbom" on `out` with exit
// status 0; a missing build-info record prints "<date time> get build info:
// <cause>" on `err` with exit status 1, a missing bill of materials the same
// way. Nothing to answer: nullopt.
std::optional<int> RunInfoOptions(const CommandLine& options, std::ostream& out,
                                  std::ostream& err);

}  // namespace sdk::server
