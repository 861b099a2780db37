#include "sdk/json/surrogates.h"

#include <algorithm>
#include <cstring>

namespace sdk::json {
namespace {

int HexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the \uXXXX escape whose backslash is at text[i], or -1.
int EscapedUnit(std::string_view text, size_t i) noexcept {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const int d = HexValue(text[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// True when the \uXXXX escape at text[i] is a surrogate that is not part
// of a pair; *next is set past the escape (or escape pair).
bool LoneSurrogateAt(std::string_view text, size_t i, size_t* next) noexcept {
  const int unit = EscapedUnit(text, i);
  if (unit < 0xD800 || unit > 0xDFFF) {
    *next = i + (unit < 0 ? 2 : 6);
    return false;
  }
  if (unit <= 0xDBFF) {
    const int low = EscapedUnit(text, i + 6);
    if (low >= 0xDC00 && low <= 0xDFFF) {
      *next = i + 12;
      return false;
    }
  }
  *next = i + 6;
  return true;
}

// Calls fn(i) for each lone surrogate escape whose backslash lies before
// `end`, until fn returns false. A backslash can only stand inside a string
// before the first syntax error, so walking escapes pairwise from the start
// keeps in step with the strings.
template <class Fn>
void ForEachLoneSurrogate(std::string_view text, size_t end, Fn fn) {
  end = std::min(end, text.size());
  size_t i = 0;
  while (i < end) {
    const void* hit = std::memchr(text.data() + i, '\\', end - i);
    if (!hit) return;
    i = size_t(static_cast<const char*>(hit) - text.data());
    size_t next;
    if (LoneSurrogateAt(text, i, &next) && !fn(i)) return;
    i = next;
  }
}

}  // namespace

std::string WithoutLoneSurrogates(std::string_view text) {
  std::string out(text);
  ForEachLoneSurrogate(text, text.size(), [&](size_t i) {
    std::memcpy(out.data() + i + 2, "FFFD", 4);
    return true;
  });
  return out;
}

bool HasLoneSurrogateBefore(std::string_view text, size_t end) {
  bool found = false;
  ForEachLoneSurrogate(text, end, [&](size_t) {
    found = true;
    return false;
  });
  return found;
}

}  // namespace sdk::json
