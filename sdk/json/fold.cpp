#include "sdk/json/fold.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "sdk/json/utf8.h"

namespace sdk::json {
namespace {

// Cased letters end well below U+20000; everything above folds to itself.
constexpr char32_t kLastCased = 0x1FFFF;

// Sorted (code point, representative) pairs for every non-ASCII code point
// whose representative differs from itself. Built once from the C library's
// Unicode case tables, which know the same simple mappings the folding is
// made of: lower(upper(c)) lands every member of an orbit on one point.
class FoldTable {
 public:
  FoldTable() {
    locale_t loc = nullptr;
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
      loc = newlocale(LC_CTYPE_MASK, name, locale_t(0));
      if (loc) break;
    }
    if (!loc) return;  // ASCII folding only
    for (char32_t c = 0x80; c <= kLastCased; ++c) {
      // Dotted capital I and dotless small i fold only to themselves: their
      // lower/upper mappings join the ASCII i orbit, which folding does not.
      if (c == 0x130 || c == 0x131) continue;
      const auto up = char32_t(towupper_l(wint_t(c), loc));
      const auto rep = char32_t(towlower_l(wint_t(up), loc));
      if (rep != c) map_.emplace_back(c, rep);
    }
    freelocale(loc);
  }

  char32_t Find(char32_t cp) const noexcept {
    auto it = std::lower_bound(map_.begin(), map_.end(), cp,
                               [](const auto& e, char32_t v) { return e.first < v; });
    return it != map_.end() && it->first == cp ? it->second : cp;
  }

 private:
  std::vector<std::pair<char32_t, char32_t>> map_;
};

const FoldTable& Table() {
  static const FoldTable table;
  return table;
}

constexpr char AsciiLower(char c) noexcept { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }

}  // namespace

char32_t FoldRune(char32_t cp) noexcept {
  if (cp < 0x80) return char32_t(AsciiLower(char(cp)));
  if (cp > kLastCased) return cp;
  return Table().Find(cp);
}

bool EqualFold(std::string_view a, std::string_view b) noexcept {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    if ((ca | cb) < 0x80) {
      if (AsciiLower(char(ca)) != AsciiLower(char(cb))) return false;
      ++i;
      ++j;
      continue;
    }
    char32_t ra = kReplacementChar, rb = kReplacementChar;
    const size_t na = DecodeUtf8(a, i, ra);
    const size_t nb = DecodeUtf8(b, j, rb);
    i += na ? na : 1;
    j += nb ? nb : 1;
    if (ra != rb && FoldRune(ra) != FoldRune(rb)) return false;
  }
  return i == a.size() && j == b.size();
}

}  // namespace sdk::json
