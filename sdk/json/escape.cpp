#include "sdk/json/escape.h"

#include "sdk/json/utf8.h"

namespace sdk::json {
namespace {

// For each ASCII byte: 0 = raw, otherwise the character after the backslash
// ('u' for the \u00xx form).
constexpr auto kEscape = [] {
  struct Table {
    char v[128]{};
  } t;
  for (int c = 0; c < 0x20; ++c) t.v[c] = 'u';
  auto set = [&t](unsigned char c, char e) { t.v[c] = e; };
  set('\b', 'b');
  set('\t', 't');
  set('\n', 'n');
  set('\f', 'f');
  set('\r', 'r');
  set('"', '"');
  set('\\', '\\');
  set('<', 'u');
  set('>', 'u');
  set('&', 'u');
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t run = 0;
  auto flush = [&](size_t i) { out.append(s.data() + run, i - run); };
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      const char e = kEscape.v[c];
      if (e == 0) {
        ++i;
        continue;
      }
      flush(i);
      out += '\\';
      out += e;
      if (e == 'u') {
        out += "00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      }
      run = ++i;
      continue;
    }
    char32_t cp;
    const size_t n = DecodeUtf8(s, i, cp);
    if (n == 0) {
      flush(i);
      AppendUtf8(out, kReplacementChar);
      run = ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      flush(i);
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
      run = i;
    } else {
      i += n;
    }
  }
  flush(s.size());
  out += '"';
}

}  // namespace sdk::json
