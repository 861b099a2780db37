#include "sdk/netdb/resolver_options.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace sdk::netdb {
namespace {

constexpr int kMaxTimeout = 30;
constexpr int kMaxAttempts = 5;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// atoi's reading: blanks, a sign, digits; anything else ends the number.
int AtoI(std::string_view s) {
  const std::string text(s);
  const long v = std::strtol(text.c_str(), nullptr, 10);
  return int(std::clamp<long>(v, -1000000, 1000000));
}

}  // namespace

void ApplyOptionWords(std::string_view words, ResolverOptions& o) {
  while (!words.empty()) {
    size_t b = 0;
    while (b < words.size() && IsBlank(words[b])) ++b;
    size_t e = b;
    while (e < words.size() && !IsBlank(words[e])) ++e;
    const std::string_view word = words.substr(b, e - b);
    words.remove_prefix(e);
    if (word.starts_with("timeout:")) {
      o.timeoutSeconds = std::clamp(AtoI(word.substr(8)), 1, kMaxTimeout);
    } else if (word.starts_with("attempts:")) {
      o.attempts = std::clamp(AtoI(word.substr(9)), 1, kMaxAttempts);
    } else if (word == "rotate") {
      o.rotate = true;
    }
  }
}

ResolverOptions ReadResolverOptions(const std::string& resolvConf, const char* resOptions) {
  ResolverOptions o;
  std::ifstream in(resolvConf);
  std::string line;
  while (std::getline(in, line)) {
    // "options" followed by a blank; lines starting with ';' or '#' are
    // comments, so they never match.
    constexpr std::string_view kKey = "options";
    if (line.size() > kKey.size() && line.starts_with(kKey) && (line[kKey.size()] == ' ' || line[kKey.size()] == '\t')) {
      ApplyOptionWords(std::string_view(line).substr(kKey.size()), o);
    }
  }
  if (resOptions) ApplyOptionWords(resOptions, o);
  return o;
}

}  // namespace sdk::netdb
