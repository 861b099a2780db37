// JSON reading into records.
//
// A record is described by a list of fields, each a JSON member name and a
// target. Members are matched to fields by name exactly first, then under
// Unicode simple case folding (underscores and hyphens must still match).
// Unmatched members are skipped whatever their value; a repeated member's
// last occurrence wins; null (for a member or the whole value) leaves the
// target as it is; a value of the wrong kind fails the whole reading.
// Strings have their escapes decoded and invalid UTF-8 replaced by U+FFFD,
// one U+FFFD per bad byte; an escaped surrogate without its other half
// becomes U+FFFD too. Integer fields take integer literals only (no
// fraction, no exponent, not quoted) within the range of their type.
//
// Limits: arrays and objects may nest 10,001 levels (the record's object
// and 10,000 below it), on whatever stack the caller runs (a fiber's
// included: a document deeper than its stack holds is read on a thread with
// room for it); deeper input is an error. A number whose exponent does not fit in 32 bits
// is an error even in a skipped member. Error texts name what went wrong
// and where: a byte offset, or the field.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "sdk/core/result.h"

namespace sdk::json {

class Field {
 public:
  enum class Kind { kString, kInt64, kInt32 };

  Field(std::string_view name, std::string* target)
      : name_(name), kind_(Kind::kString), target_(target) {}
  Field(std::string_view name, int64_t* target)
      : name_(name), kind_(Kind::kInt64), target_(target) {}
  Field(std::string_view name, int32_t* target)
      : name_(name), kind_(Kind::kInt32), target_(target) {}

  std::string_view name() const noexcept { return name_; }
  Kind kind() const noexcept { return kind_; }
  void* target() const noexcept { return target_; }

 private:
  std::string_view name_;
  Kind kind_;
  void* target_;
};

// Reads a whole text: exactly one value with optional whitespace around it.
// An empty text, malformed JSON or anything after the value is an error.
Error ReadWhole(std::string_view text, std::span<const Field> fields);

// Reads the first value of a stream; whatever follows it is not looked at.
// Only whitespace: "EOF". Ends inside the first value: "unexpected EOF".
Error ReadStream(std::string_view text, std::span<const Field> fields);

inline Error ReadWhole(std::string_view text, std::initializer_list<Field> fields) {
  return ReadWhole(text, std::span<const Field>(fields.begin(), fields.size()));
}
inline Error ReadStream(std::string_view text, std::initializer_list<Field> fields) {
  return ReadStream(text, std::span<const Field>(fields.begin(), fields.size()));
}

}  // namespace sdk::json
