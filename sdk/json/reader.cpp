#include "sdk/json/reader.h"

#include <boost/json/basic_parser_impl.hpp>

#include <string>

#include "sdk/json/nesting.h"
#include "sdk/json/record_handler.h"
#include "sdk/json/surrogates.h"

namespace sdk::json {
namespace {

// Deepest nesting of arrays and objects accepted, the record's own object
// included, so that a skipped member may nest 10,000 levels.
constexpr size_t kMaxDepth = 10001;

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

// The tokeniser blames a misspelt literal (tru, nul) on its first letter.
// When the letter at `at` does begin a value there, the error lies further
// in: returns the offset of the first byte that breaks the literal.
size_t BlameInLiteral(std::string_view text, size_t at, const boost::json::parse_options& options) {
  for (std::string_view lit : {"true", "false", "null"}) {
    if (at >= text.size() || text[at] != lit[0]) continue;
    size_t k = 1;
    while (k < lit.size() && at + k < text.size() && text[at + k] == lit[k]) ++k;
    if (k == lit.size()) return at;
    // Does the text up to and including the letter read without error?
    boost::json::basic_parser<RecordHandler> probe(options, std::span<const Field>());
    boost::json::error_code ec;
    probe.write_some(true, text.data(), at + 1, ec);
    return ec ? at : at + k;
  }
  return at;
}

// Reads with at most maxDepth levels of nesting; tooDeep says whether that
// was what failed.
Error ReadToDepth(std::string_view text, std::span<const Field> fields, bool stream,
                  size_t maxDepth, bool& tooDeep) {
  tooDeep = false;
  boost::json::parse_options options;
  options.max_depth = maxDepth;
  // Invalid UTF-8 is no error here: the handler replaces each bad byte.
  options.allow_invalid_utf8 = true;

  // Lone surrogate escapes are rare: only when the tokeniser stops near one
  // is the text rewritten and read again.
  std::string rewritten;
  std::string_view input = text;
  bool retried = false;
  for (;;) {
    boost::json::basic_parser<RecordHandler> parser(options, fields);
    boost::json::error_code ec;
    const size_t used = parser.write_some(false, input.data(), input.size(), ec);
    if (ec) {
      if (!retried && HasLoneSurrogateBefore(text, used + 1)) {
        rewritten = WithoutLoneSurrogates(text);
        input = rewritten;
        retried = true;
        continue;
      }
      const size_t at = ec == boost::json::error::syntax
                            ? BlameInLiteral(input, used, options)
                            : used;
      // A value cut off by the end of the text ("1.", "-", "1e+", "tr")
      // reads as one that is incomplete, whatever the tokeniser calls it.
      tooDeep = ec == boost::json::error::too_deep;
      if (at >= input.size() && !tooDeep) {
        return SyntaxError(boost::json::error::incomplete, text, at, stream, options.max_depth);
      }
      return SyntaxError(ec, text, at, stream, options.max_depth);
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

// The tokeniser recurses once per level. A document deeper than the
// calling stack holds (a fiber's is small) is read again on a stack with
// room for the whole depth, so that what reads does not depend on where
// the call runs.
Error Read(std::string_view text, std::span<const Field> fields, bool stream) {
  const size_t fits = NestingLimit(kMaxDepth);
  bool tooDeep = false;
  Error err = ReadToDepth(text, fields, stream, fits, tooDeep);
  if (!tooDeep || fits >= kMaxDepth) return err;
  struct Again {
    std::string_view text;
    std::span<const Field> fields;
    bool stream;
    Error err;
  } again{text, fields, stream, {}};
  const bool ran = RunWithRoomFor(
      kMaxDepth,
      [](void* p) {
        auto* a = static_cast<Again*>(p);
        bool deep = false;
        a->err = ReadToDepth(a->text, a->fields, a->stream, kMaxDepth, deep);
      },
      &again);
  return ran ? std::move(again.err) : err;
}

}  // namespace

Error ReadWhole(std::string_view text, std::span<const Field> fields) {
  return Read(text, fields, false);
}

Error ReadStream(std::string_view text, std::span<const Field> fields) {
  return Read(text, fields, true);
}

}  // namespace sdk::json
