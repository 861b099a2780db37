#include "sdk/json/record_handler.h"

#include <charconv>
#include <limits>
#include <utility>

#include "sdk/json/fold.h"
#include "sdk/json/utf8.h"

namespace sdk::json {
namespace {

std::string_view KindTypeName(Field::Kind kind) noexcept {
  switch (kind) {
    case Field::Kind::kString: return "string";
    case Field::Kind::kInt64: return "int64";
    case Field::Kind::kInt32: return "int32";
  }
  return "?";
}

// An integer literal within the type's range; fractions and exponents are
// refused even when their value is whole.
std::optional<int64_t> ParseInteger(std::string_view lit, Field::Kind kind) {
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

std::string KindError(std::string_view what, const Field& f, std::string_view literal = {}) {
  std::string msg = "cannot unmarshal ";
  msg += what;
  if (!literal.empty()) {
    msg += ' ';
    msg += literal;
  }
  msg += " into field ";
  msg += f.name();
  msg += " of type ";
  msg += KindTypeName(f.kind());
  return msg;
}

}  // namespace

bool RecordHandler::on_object_begin(ErrorCode&) {
  if (depth_ == 0) {
    is_object_ = true;
  } else {
    WrongKind("object");
  }
  ++depth_;
  return true;
}

bool RecordHandler::on_object_end(std::size_t, ErrorCode&) {
  --depth_;
  return true;
}

bool RecordHandler::on_array_begin(ErrorCode&) {
  WrongKind("array");
  ++depth_;
  return true;
}

bool RecordHandler::on_array_end(std::size_t, ErrorCode&) {
  --depth_;
  return true;
}

// Only the record's own member names matter; keys of nested objects are
// never collected.
bool RecordHandler::on_key_part(StringView s, std::size_t, ErrorCode&) {
  if (depth_ == 1) key_.append(s.data(), s.size());
  return true;
}

bool RecordHandler::on_key(StringView s, std::size_t, ErrorCode&) {
  if (depth_ == 1) {
    key_.append(s.data(), s.size());
    current_ = Match(key_);
    key_.clear();
  }
  return true;
}

bool RecordHandler::on_string_part(StringView s, std::size_t, ErrorCode&) {
  if (Expect(Field::Kind::kString, "string")) text_.append(s.data(), s.size());
  return true;
}

bool RecordHandler::on_string(StringView s, std::size_t, ErrorCode&) {
  if (Expect(Field::Kind::kString, "string")) {
    std::string_view whole(s.data(), s.size());
    if (!text_.empty()) {
      text_.append(whole);
      whole = text_;
    }
    // The tokeniser lets invalid UTF-8 through; escapes it has decoded are
    // always valid, so replacing bad bytes here is the same as replacing
    // them in the raw text.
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

bool RecordHandler::on_number_part(StringView s, ErrorCode&) {
  if (ExpectInteger()) text_.append(s.data(), s.size());
  return true;
}

bool RecordHandler::on_bool(bool, ErrorCode&) {
  WrongKind("bool");
  return true;
}

// Null leaves the field (or, at the top, the whole record) as it is.
bool RecordHandler::on_null(ErrorCode&) {
  current_ = -1;
  return true;
}

void RecordHandler::Commit() {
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

// Exact match first, then the first field equal under case folding.
int RecordHandler::Match(std::string& key) const {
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

// True when the value being read is a member of the record that maps to a
// field (as opposed to a skipped member or something nested deeper).
bool RecordHandler::AtField() const noexcept {
  return depth_ == 1 && is_object_ && current_ >= 0;
}

// Notes a value of the given JSON kind where the top level or a field
// cannot take it; skipped and nested values are no one's concern.
void RecordHandler::WrongKind(std::string_view what) {
  if (depth_ == 0) {
    Fail("cannot unmarshal " + std::string(what) + " into record");
  } else if (AtField()) {
    Fail(KindError(what, fields_[size_t(current_)]));
  }
  if (depth_ == 1) current_ = -1;
}

// True when the value goes into a field of `kind`.
bool RecordHandler::Expect(Field::Kind kind, std::string_view what) {
  if (AtField() && fields_[size_t(current_)].kind() == kind) return true;
  WrongKind(what);
  return false;
}

bool RecordHandler::ExpectInteger() {
  if (AtField() && fields_[size_t(current_)].kind() != Field::Kind::kString) return true;
  WrongKind("number");
  return false;
}

bool RecordHandler::OnNumber(StringView s) {
  if (ExpectInteger()) {
    text_.append(s.data(), s.size());
    const Field& f = fields_[size_t(current_)];
    if (auto v = ParseInteger(text_, f.kind())) {
      ints_[size_t(current_)] = *v;
    } else {
      Fail(KindError("number", f, text_));
    }
    text_.clear();
  }
  current_ = -1;
  return true;
}

void RecordHandler::Fail(std::string message) {
  if (!kind_error_) kind_error_ = std::move(message);
}

}  // namespace sdk::json
