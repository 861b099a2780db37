// The reader's side of the tokeniser: receives its events for one JSON text
// and keeps only what the record's fields take.
#pragma once

#include <boost/json/error.hpp>
#include <boost/json/string_view.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/json/reader.h"

namespace sdk::json {

// Values are held back until the whole reading has succeeded, so a failed
// reading leaves every target as it was. A value of the wrong kind is noted
// and reading goes on, so that a later syntax error is the one reported.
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
  bool on_object_begin(ErrorCode&);
  bool on_object_end(std::size_t, ErrorCode&);
  bool on_array_begin(ErrorCode&);
  bool on_array_end(std::size_t, ErrorCode&);
  bool on_key_part(StringView s, std::size_t, ErrorCode&);
  bool on_key(StringView s, std::size_t, ErrorCode&);
  bool on_string_part(StringView s, std::size_t, ErrorCode&);
  bool on_string(StringView s, std::size_t, ErrorCode&);
  bool on_number_part(StringView s, ErrorCode&);
  bool on_int64(int64_t, StringView s, ErrorCode&) { return OnNumber(s); }
  bool on_uint64(uint64_t, StringView s, ErrorCode&) { return OnNumber(s); }
  bool on_double(double, StringView s, ErrorCode&) { return OnNumber(s); }
  bool on_bool(bool, ErrorCode&);
  bool on_null(ErrorCode&);
  bool on_comment_part(StringView, ErrorCode&) { return true; }
  bool on_comment(StringView, ErrorCode&) { return true; }

  // The first value of the wrong kind, if any.
  const std::optional<std::string>& kind_error() const noexcept { return kind_error_; }

  // Stores the values read into the fields' targets.
  void Commit();

 private:
  int Match(std::string& key) const;
  bool AtField() const noexcept;
  void WrongKind(std::string_view what);
  bool Expect(Field::Kind kind, std::string_view what);
  bool ExpectInteger();
  bool OnNumber(StringView s);
  void Fail(std::string message);

  std::span<const Field> fields_;
  std::vector<std::optional<std::string>> strings_;  // per field, when set
  std::vector<std::optional<int64_t>> ints_;         // per field, when set
  size_t depth_ = 0;        // containers open around the current event
  bool is_object_ = false;  // the top-level value is an object
  int current_ = -1;        // field of the member being read, or -1
  std::string key_;         // member name being collected
  std::string text_;        // string or number text being collected
  std::optional<std::string> kind_error_;
};

}  // namespace sdk::json
