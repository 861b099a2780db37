// Escaped UTF-16 surrogates that are not part of a pair (a lone \ud800, a
// \udc00 without its leading half). The tokeniser refuses them; the reader
// takes each as U+FFFD by rewriting it as \uFFFD, which has the same length
// so that offsets in error messages stay true.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sdk::json {

// True when a lone surrogate escape starts before text[end].
bool HasLoneSurrogateBefore(std::string_view text, size_t end);

// text with every lone surrogate escape rewritten as \uFFFD.
std::string WithoutLoneSurrogates(std::string_view text);

}  // namespace sdk::json
