// The pages of the profiling listener, built from /proc on each request.
#pragma once

#include <string>

namespace sdk::profiling {

// HTML index linking the other pages.
std::string IndexPage();
// The command line, arguments separated by NUL bytes.
std::string CmdlinePage(const std::string& procRoot = "/proc/self");
// The kernel's status record of the process.
std::string StatusPage(const std::string& procRoot = "/proc/self");
// One line per thread: id, name and state, after a count.
std::string ThreadsPage(const std::string& procRoot = "/proc/self");

}  // namespace sdk::profiling
