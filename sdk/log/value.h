// Values of a host-log entry's key/value pairs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "sdk/core/result.h"

namespace sdk::log {

// One item of an entry's alternating key/value list. Keys are items too:
// a key that is not text is written in its text form.
class Value {
 public:
  using Storage = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string,
                               std::vector<std::string>, Error>;

  Value() = default;  // JSON null
  Value(std::nullptr_t) {}
  // A null pointer is written as JSON null, like a default Value.
  Value(const char* s) {
    if (s) v_ = std::string(s);
  }
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(bool b) : v_(b) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                          std::is_signed_v<I>,
                                      int> = 0>
  Value(I i) : v_(int64_t(i)) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                          std::is_unsigned_v<I>,
                                      int> = 0>
  Value(I i) : v_(uint64_t(i)) {}
  Value(double d) : v_(d) {}
  Value(std::vector<std::string> list) : v_(std::move(list)) {}
  Value(const Error& e) : v_(e) {}

  const Storage& storage() const noexcept { return v_; }

  // The value in its plain text form (used for keys).
  std::string Text() const;

  // Appends the value as JSON. Returns false when it has no JSON form
  // (a non-finite number).
  bool AppendJson(std::string& out) const;

 private:
  Storage v_;
};

}  // namespace sdk::log
