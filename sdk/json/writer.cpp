#include "sdk/json/writer.h"

#include "sdk/json/escape.h"

namespace sdk::json {

std::string WriteStringMap(const std::map<std::string, std::string>& members) {
  // std::string compares through char_traits<char>, which orders bytes as
  // unsigned values: the map's order is already ascending byte order.
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : members) {
    if (!first) out += ',';
    first = false;
    AppendQuoted(out, name);
    out += ':';
    AppendQuoted(out, value);
  }
  out += '}';
  return out;
}

std::string WriteStringRecord(
    std::initializer_list<std::pair<std::string_view, std::string_view>> fields, bool stream) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : fields) {
    if (!first) out += ',';
    first = false;
    AppendQuoted(out, name);
    out += ':';
    AppendQuoted(out, value);
  }
  out += '}';
  if (stream) out += '\n';
  return out;
}

}  // namespace sdk::json
