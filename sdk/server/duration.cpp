#include "sdk/server/duration.h"

#include <cstdint>

namespace sdk::server {
namespace {

// Splits v into v / 10^prec and a fraction text (".5", ".003", or empty when
// the fraction is zero; trailing zeros dropped).
std::string TakeFraction(uint64_t& v, int prec) {
  std::string digits(prec, '0');
  bool any = false;
  for (int i = prec - 1; i >= 0; --i) {
    int d = int(v % 10);
    any |= d != 0;
    digits[i] = char('0' + d);
    v /= 10;
  }
  if (!any) return {};
  digits.erase(digits.find_last_not_of('0') + 1);
  return "." + digits;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  bool negative = n < 0;
  uint64_t v = negative ? uint64_t(0) - uint64_t(n) : uint64_t(n);
  std::string out;
  if (v == 0) return "0s";
  if (v < 1'000'000'000) {
    if (v < 1'000) {
      out = std::to_string(v) + "ns";
    } else if (v < 1'000'000) {
      std::string frac = TakeFraction(v, 3);
      out = std::to_string(v) + frac + "\u00b5s";
    } else {
      std::string frac = TakeFraction(v, 6);
      out = std::to_string(v) + frac + "ms";
    }
  } else {
    std::string frac = TakeFraction(v, 9);  // v is now whole seconds
    out = std::to_string(v % 60) + frac + "s";
    uint64_t minutes = v / 60;
    if (minutes > 0) {
      out = std::to_string(minutes % 60) + "m" + out;
      uint64_t hours = minutes / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

}  // namespace sdk::server
