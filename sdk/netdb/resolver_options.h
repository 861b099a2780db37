// How long and how often DNS is asked, read the way the C library's
// resolver reads it: the "options" lines of resolv.conf, then the
// RES_OPTIONS environment variable, which overrides them.
#pragma once

#include <string>
#include <string_view>

namespace sdk::netdb {

struct ResolverOptions {
  int timeoutSeconds = 5;  // "timeout:n": wait for one server's answer; 1 to 30
  int attempts = 2;        // "attempts:n": rounds over the servers; 1 to 5
  bool rotate = false;     // "rotate": start each query at another server
};

// Applies the words of one "options" line (or of RES_OPTIONS) to `o`;
// words it does not know are skipped. Numbers are read as atoi does and
// capped as the C library caps them (timeout 30, attempts 5); a timeout
// below 1 waits one second, as the C library does, and fewer than one
// attempt still asks once.
void ApplyOptionWords(std::string_view words, ResolverOptions& o);

// The options of the file at `resolvConf` (absent or unreadable: the
// defaults), then those of `resOptions` when it is not null.
ResolverOptions ReadResolverOptions(const std::string& resolvConf, const char* resOptions);

}  // namespace sdk::netdb
