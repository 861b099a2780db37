// Case-insensitive comparison of member names under Unicode simple case
// folding: two texts are equal when each character of one lies in the case
// orbit of the matching character of the other (k, K and U+212A KELVIN SIGN
// are one orbit; s, S and U+017F LONG S another). Every other character,
// '_' and '-' included, must match exactly.
#pragma once

#include <string_view>

namespace sdk::json {

// One representative of cp's simple case-folding orbit.
char32_t FoldRune(char32_t cp) noexcept;

// True when a and b are equal under simple case folding. Both must be valid
// UTF-8 (the reader sanitises names before comparing them).
bool EqualFold(std::string_view a, std::string_view b) noexcept;

}  // namespace sdk::json
