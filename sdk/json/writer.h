// JSON writing: compact, members of a record in field order, members of a
// map in ascending byte order of the keys, strings escaped as AppendQuoted
// says.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace sdk::json {

// A map of texts as an object, keys in ascending byte order. No line feed.
std::string WriteStringMap(const std::map<std::string, std::string>& members);

// A record of text fields as an object, members in the order given.
// With stream = true a line feed follows the closing brace.
std::string WriteStringRecord(
    std::initializer_list<std::pair<std::string_view, std::string_view>> fields,
    bool stream = false);

}  // namespace sdk::json
