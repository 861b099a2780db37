// UTF-8 decoding with the replacement rule used by the JSON reader and
// writer: every byte that does not begin a valid sequence (overlong forms,
// surrogates and code points above U+10FFFF included) stands for one U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sdk::json {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the sequence that starts at s[pos]. Returns its length (1 to 4) and
// stores the code point, or returns 0 when s[pos] does not start a valid
// sequence (the caller then treats that one byte as U+FFFD).
size_t DecodeUtf8(std::string_view s, size_t pos, char32_t& cp) noexcept;

// Appends the UTF-8 encoding of cp.
void AppendUtf8(std::string& out, char32_t cp);

// True when s is entirely valid UTF-8.
bool IsValidUtf8(std::string_view s) noexcept;

// Appends s with each invalid byte replaced by U+FFFD.
void AppendSanitizedUtf8(std::string& out, std::string_view s);

}  // namespace sdk::json
