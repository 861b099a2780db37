#include "sdk/json/reader.h"

#include <boost/json/basic_parser_impl.hpp>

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
// included. The tokeniser recurses once per level; at this depth it needs
// well under a megabyte of stack (see the reader's tests).
constexpr size_t kMaxDepth = 10001;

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

// The tokeniser refuses an escaped surrogate that is not part of a pair; we
// read such an escape as U+FFFD. Each one is rewritten in place as \uFFFD,
// which has the same length, so offsets in error messages stay true. A
// backslash can only stand inside a string before the first syntax error,
// so walking escapes pairwise from the start keeps in step with the strings.
std::string_view WithoutLoneSurrogates(std::string_view text, std::string& storage) {
  const char* base = text.data();
  bool copied = false;
  size_t i = 0;
  while (i < text.size()) {
    const void* hit = std::memchr(base + i, '\\', text.size() - i);
    if (!hit) break;
    i = size_t(static_cast<const char*>(hit) - base);
    const int unit = EscapedUnit(text, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      i += unit < 0 ? 2 : 6;
      continue;
    }
    if (unit <= 0xDBFF) {
      const int low = EscapedUnit(text, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 12;
        continue;
      }
    }
    if (!copied) {
      storage.assign(text);
      base = storage.data();
      copied = true;
    }
    std::memcpy(storage.data() + i + 2, "FFFD", 4);
    i += 6;
  }
  return copied ? std::string_view(storage) : text;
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
      text_.append(s.data(), s.size());
      auto& slot = strings_[size_t(current_)];
      if (IsValidUtf8(text_)) {
        slot = std::move(text_);
      } else {
        slot.emplace();
        AppendSanitizedUtf8(*slot, text_);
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

  void Commit() const {
    for (size_t i = 0; i < fields_.size(); ++i) {
      const Field& f = fields_[i];
      switch (f.kind()) {
        case Field::Kind::kString:
          if (strings_[i]) *static_cast<std::string*>(f.target()) = *strings_[i];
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
                  bool stream) {
  using boost::json::error;
  if (ec == error::incomplete) {
    if (!stream) return Error::New("unexpected end of JSON input");
    for (char c : text) {
      if (!IsSpace(c)) return Error::New("unexpected EOF");
    }
    return Error::New("EOF");
  }
  const std::string where = " at offset " + std::to_string(at);
  const std::string what = at < text.size() ? "invalid character " + QuoteByte(text[at])
                                            : std::string("unexpected end of input");
  if (ec == error::too_deep) {
    return Error::New("nesting deeper than " + std::to_string(kMaxDepth) + " levels" + where);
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
  std::string storage;
  const std::string_view input = WithoutLoneSurrogates(text, storage);

  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  // Invalid UTF-8 is no error here: the handler replaces each bad byte.
  options.allow_invalid_utf8 = true;
  boost::json::basic_parser<RecordHandler> parser(options, fields);
  boost::json::error_code ec;
  const size_t used = parser.write_some(false, input.data(), input.size(), ec);
  if (ec) return SyntaxError(ec, text, used, stream);
  if (!stream && used != input.size()) {
    return Error::New("invalid character " + QuoteByte(text[used]) +
                      " after top-level value at offset " + std::to_string(used));
  }
  const RecordHandler& handler = parser.handler();
  if (handler.kind_error()) return Error::New(*handler.kind_error());
  handler.Commit();
  return {};
}

}  // namespace

Error ReadWhole(std::string_view text, std::span<const Field> fields) {
  return Read(text, fields, false);
}

Error ReadStream(std::string_view text, std::span<const Field> fields) {
  return Read(text, fields, true);
}

}  // namespace sdk::json
