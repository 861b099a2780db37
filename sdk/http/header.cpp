#include "sdk/http/header.h"

namespace sdk::http {
namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= 0x80 || c <= 0x20 || c == 0x7F) return false;
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':':
    case '\\': case '"': case '/': case '[': case ']': case '?': case '=': case '{':
    case '}':
      return false;
    default:
      return true;
  }
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = char(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = char(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

void Header::Set(std::string_view name, std::string value) {
  auto& v = m_[CanonicalHeaderKey(name)];
  v.clear();
  v.push_back(std::move(value));
}

void Header::Add(std::string_view name, std::string value) {
  m_[CanonicalHeaderKey(name)].push_back(std::move(value));
}

std::string Header::Get(std::string_view name) const {
  auto* v = Values(name);
  return v && !v->empty() ? v->front() : std::string();
}

bool Header::Has(std::string_view name) const { return m_.count(CanonicalHeaderKey(name)) != 0; }

const std::vector<std::string>* Header::Values(std::string_view name) const {
  auto it = m_.find(CanonicalHeaderKey(name));
  return it == m_.end() ? nullptr : &it->second;
}

void Header::Del(std::string_view name) { m_.erase(CanonicalHeaderKey(name)); }

}  // namespace sdk::http
