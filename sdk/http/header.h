// HTTP header maps, shared by the resource router and the outbound client.
//
// A Header maps names to lists of values. Set, Add, Get, Values and Del put
// the name into canonical form first ("content-type" -> "Content-Type");
// raw() gives the map as it is, for copying names unchanged.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace sdk::http {

// Canonical form of a header name: the first letter and each letter after a
// hyphen upper case, the rest lower case. A name holding a space or a byte
// that is not a token character is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;

  Header() = default;
  explicit Header(Map m) : m_(std::move(m)) {}

  // Replaces all values of the name with one value.
  void Set(std::string_view name, std::string value);
  // Appends a value to the name's list.
  void Add(std::string_view name, std::string value);
  // The first value, or empty text.
  std::string Get(std::string_view name) const;
  // True when the name has at least one entry (even an empty list).
  bool Has(std::string_view name) const;
  const std::vector<std::string>* Values(std::string_view name) const;
  void Del(std::string_view name);

  Map& raw() noexcept { return m_; }
  const Map& raw() const noexcept { return m_; }
  bool empty() const noexcept { return m_.empty(); }

  friend bool operator==(const Header&, const Header&) = default;

 private:
  Map m_;
};

}  // namespace sdk::http
