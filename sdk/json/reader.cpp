#include "sdk/json/reader.h"

#include <boost/json/basic_parser_impl.hpp>

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "sdk/json/fold.h"
#include "sdk/json/utf8.h"

namespace sdk::json {
namespace {

// Deepest nesting of arrays and objects accepted, the record's own object
// included, so that a skipped member may nest 10,000 levels.
constexpr size_t kMaxDepth = 10001;

// The tokeniser recurses once per level of nesting. Measured: about 60
// bytes a level in optimised builds, under 200 without optimisation; the
// budget below leaves a wide margin. On a thread whose stack cannot hold
// kMaxDepth levels the limit shrinks to what fits, so deep input is an
// error and never a stack overflow.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kStackPerLevel = 1024;
#elif defined(__OPTIMIZE__)
constexpr size_t kStackPerLevel = 160;
#else
constexpr size_t kStackPerLevel = 512;
#endif
constexpr size_t kStackReserve = 64 * 1024;  // for the handler and what it calls

// The lowest usable address of the calling thread's stack, or null when
// it cannot be told.
const char* StackLimit() noexcept {
  thread_local const char* limit = [] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return static_cast<const char*>(nullptr);
    void* addr = nullptr;
    size_t size = 0;
    size_t guard = 0;
    const bool ok = pthread_attr_getstack(&attr, &addr, &size) == 0;
    pthread_attr_getguardsize(&attr, &guard);
    pthread_attr_destroy(&attr);
    return ok ? static_cast<const char*>(addr) + guard : nullptr;
  }();
  return limit;
}

size_t DepthLimit() noexcept {
  const char* limit = StackLimit();
  if (!limit) return kMaxDepth;
  const char* here = static_cast<const char*>(__builtin_frame_address(0));
  if (here <= limit + kStackReserve) return 1;
  return std::min(kMaxDepth, size_t(here - limit - kStackReserve) / kStackPerLevel);
}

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

// The tokeniser refuses an escaped surrogate that is not part of a pair; we
// read such an escape as U+FFFD. Each one is rewritten as \uFFFD, which has
// the same length, so offsets in error messages stay true.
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

bool IsSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A byte for an error message: 'x' when printable, '\xNN' otherwise.
std::string QuoteByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  switch (c) {
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    default: break;
  }
  if (b >= 0x20 && b < 0x7F) return std::string{'\'', c, '\''};
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string{'\'', '\\', 'x', kHex[b >> 4], kHex[b & 0xF], '\''};
}

std::string_view KindTypeName(Field::Kind kind) noexcept {
  switch (kind) {
    case Field::Kind::kString: return "string";
    case Field::Kind::kInt64: return "int64";
    case Field::Kind::kInt32: return "int32";
  }
  return "?";
}

// Receives the tokeniser's events and keeps only what the record's fields
// take. Values are held back until the whole reading has succeeded, so a
// failed reading leaves every target as it was.
class RecordHandler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  using ErrorCode = boost::json::error_code;
  using StringView = boost::json::string_view;

  explicit RecordHandler(std::span<const Field> fields)
      : fields_(fields), strings_(fields.size()), ints_(fields.size()) {}

  bool on_document_begin(ErrorCode&) { return true; }
  bool on_document_end(ErrorCode&) { return true; }

  bool on_object_begin(ErrorCode&) {
    if (depth_ == 0) {
      is_object_ = true;
    } else {
      WrongKind("object");
    }
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, ErrorCode&) {
    --depth_;
    return true;
  }
  bool on_array_begin(ErrorCode&) {
    WrongKind("array");
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, ErrorCode&) {
    --depth_;
    return true;
  }

  // Only the record's own member names matter; keys of nested objects are
  // never collected.
  bool on_key_part(StringView s, std::size_t, ErrorCode&) {
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(StringView s, std::size_t, ErrorCode&) {
    if (depth_ == 1) {
      key_.append(s.data(), s.size());
      current_ = Match(key_);
      key_.clear();
    }
    return true;
  }

  bool on_string_part(StringView s, std::size_t, ErrorCode&) {
    if (Expect(Field::Kind::kString, "string")) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(StringView s, std::size_t, ErrorCode&) {
    if (Expect(Field::Kind::kString, "string")) {
      std::string_view whole(s.data(), s.size());
      if (!text_.empty()) {
        text_.append(whole);
        whole = text_;
      }
      auto& slot = strings_[size_t(current_)];
      slot.emplace();
      if (IsValidUtf8(whole)) {
        slot->assign(whole);
      } else {
        AppendSanitizedUtf8(*slot, whole);
      }
      text_.clear();
    }
    current_ = -1;
    return true;
  }

  bool on_number_part(StringView s, ErrorCode&) {
    if (ExpectInteger()) text_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t, StringView s, ErrorCode&) { return OnNumber(s); }
  bool on_uint64(uint64_t, StringView s, ErrorCode&) { return OnNumber(s); }
  bool on_double(double, StringView s, ErrorCode&) { return OnNumber(s); }

  bool on_bool(bool, ErrorCode&) {
    WrongKind("bool");
    return true;
  }
  // Null leaves the field (or, at the top, the whole record) as it is.
  bool on_null(ErrorCode&) {
    current_ = -1;
    return true;
  }

  bool on_comment_part(StringView, ErrorCode&) { return true; }
  bool on_comment(StringView, ErrorCode&) { return true; }

  // The first value of the wrong kind, if any.
  const std::optional<std::string>& kind_error() const noexcept { return kind_error_; }

  void Commit() {
    for (size_t i = 0; i < fields_.size(); ++i) {
      const Field& f = fields_[i];
      switch (f.kind()) {
        case Field::Kind::kString:
          if (strings_[i]) *static_cast<std::string*>(f.target()) = std::move(*strings_[i]);
          break;
        case Field::Kind::kInt64:
          if (ints_[i]) *static_cast<int64_t*>(f.target()) = *ints_[i];
          break;
        case Field::Kind::kInt32:
          if (ints_[i]) *static_cast<int32_t*>(f.target()) = int32_t(*ints_[i]);
          break;
      }
    }
  }

 private:
  // Exact match first, then the first field equal under case folding.
  int Match(std::string& key) const {
    if (!IsValidUtf8(key)) {
      std::string clean;
      AppendSanitizedUtf8(clean, key);
      key = std::move(clean);
    }
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].name() == key) return int(i);
    }
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (EqualFold(fields_[i].name(), key)) return int(i);
    }
    return -1;
  }

  // True when the value being read is a member of the record that maps to
  // a field (as opposed to a skipped member or something nested deeper).
  bool AtField() const noexcept { return depth_ == 1 && is_object_ && current_ >= 0; }

  // Notes a value of the given JSON kind that no field or top level takes.
  void WrongKind(std::string_view what) {
    if (depth_ == 0) {
      Fail("cannot unmarshal " + std::string(what) + " into record");
    } else if (AtField()) {
      const Field& f = fields_[size_t(current_)];
      Fail("cannot unmarshal " + std::string(what) + " into field " + std::string(f.name()) +
           " of type " + std::string(KindTypeName(f.kind())));
    }
    if (depth_ == 1) current_ = -1;
  }

  // True when the value goes into a field of `kind`; otherwise notes a kind
  // error where one is due.
  bool Expect(Field::Kind kind, std::string_view what) {
    if (AtField() && fields_[size_t(current_)].kind() == kind) return true;
    WrongKind(what);
    return false;
  }

  bool ExpectInteger() {
    if (AtField() && fields_[size_t(current_)].kind() != Field::Kind::kString) return true;
    WrongKind("number");
    return false;
  }

  bool OnNumber(StringView s) {
    if (ExpectInteger()) {
      text_.append(s.data(), s.size());
      const Field& f = fields_[size_t(current_)];
      if (auto v = ParseInteger(text_, f.kind())) {
        ints_[size_t(current_)] = *v;
      } else {
        Fail("cannot unmarshal number " + text_ + " into field " + std::string(f.name()) +
             " of type " + std::string(KindTypeName(f.kind())));
      }
      text_.clear();
    }
    current_ = -1;
    return true;
  }

  // An integer literal within the type's range; fractions and exponents
  // are refused even when their value is whole.
  static std::optional<int64_t> ParseInteger(std::string_view lit, Field::Kind kind) {
    if (lit.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
    int64_t v = 0;
    const auto [ptr, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
    if (ec != std::errc() || ptr != lit.data() + lit.size()) return std::nullopt;
    if (kind == Field::Kind::kInt32 &&
        (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())) {
      return std::nullopt;
    }
    return v;
  }

  void Fail(std::string message) {
    if (!kind_error_) kind_error_ = std::move(message);
  }

  std::span<const Field> fields_;
  std::vector<std::optional<std::string>> strings_;  // per field, when set
  std::vector<std::optional<int64_t>> ints_;         // per field, when set
  size_t depth_ = 0;      // containers open around the current event
  bool is_object_ = false;  // the top-level value is an object
  int current_ = -1;      // field of the member being read, or -1
  std::string key_;       // member name being collected
  std::string text_;      // string or number text being collected
  std::optional<std::string> kind_error_;
};

Error SyntaxError(const boost::json::error_code& ec, std::string_view text, size_t at,
                  bool stream, size_t max_depth) {
  using boost::json::error;
  if (ec == error::incomplete) {
    if (!stream) return Error::New("unexpected end of JSON input");
    for (char c : text) {
      if (!IsSpace(c)) return Error::New("unexpected EOF");
    }
    return Error::New("EOF");
  }
  // The tokeniser blames a misspelt literal on its first letter; point at
  // the first byte that is actually wrong.
  for (std::string_view lit : {"true", "false", "null"}) {
    if (at < text.size() && text[at] == lit[0]) {
      size_t k = 1;
      while (k < lit.size() && at + k < text.size() && text[at + k] == lit[k]) ++k;
      if (k < lit.size()) at += k;
      break;
    }
  }
  const std::string where = " at offset " + std::to_string(at);
  const std::string what = at < text.size() ? "invalid character " + QuoteByte(text[at])
                                            : std::string("unexpected end of input");
  if (ec == error::too_deep) {
    return Error::New("nesting deeper than " + std::to_string(max_depth) + " levels" + where);
  }
  if (ec == error::expected_hex_digit || ec == error::expected_utf16_escape ||
      ec == error::illegal_leading_surrogate || ec == error::illegal_trailing_surrogate) {
    return Error::New(what + " in \\u escape" + where);
  }
  if (ec == error::exponent_overflow) return Error::New("number exponent out of range" + where);
  if (ec == error::syntax || ec == error::extra_data) return Error::New(what + where);
  return Error::New(ec.message() + where);
}

Error Read(std::string_view text, std::span<const Field> fields, bool stream) {
  boost::json::parse_options options;
  options.max_depth = DepthLimit();
  // Invalid UTF-8 is no error here: the handler replaces each bad byte.
  options.allow_invalid_utf8 = true;

  // Lone surrogate escapes are rare: only when the tokeniser stops near one
  // is the text rewritten and read again.
  std::string rewritten;
  std::string_view input = text;
  for (;;) {
    boost::json::basic_parser<RecordHandler> parser(options, fields);
    boost::json::error_code ec;
    const size_t used = parser.write_some(false, input.data(), input.size(), ec);
    if (ec) {
      if (rewritten.empty() && HasLoneSurrogateBefore(text, used + 1)) {
        rewritten = WithoutLoneSurrogates(text);
        input = rewritten;
        continue;
      }
      return SyntaxError(ec, text, used, stream, options.max_depth);
    }
    if (!stream && used != input.size()) {
      return Error::New("invalid character " + QuoteByte(text[used]) +
                        " after top-level value at offset " + std::to_string(used));
    }
    RecordHandler& handler = parser.handler();
    if (handler.kind_error()) return Error::New(*handler.kind_error());
    handler.Commit();
    return {};
  }
}

}  // namespace

Error ReadWhole(std::string_view text, std::span<const Field> fields) {
  return Read(text, fields, false);
}

Error ReadStream(std::string_view text, std::span<const Field> fields) {
  return Read(text, fields, true);
}

}  // namespace sdk::json
