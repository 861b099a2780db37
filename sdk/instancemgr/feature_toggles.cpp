#include <string_view>

#include "sdk/instancemgr/instance_manager.h"

namespace sdk::instancemgr {
namespace {

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

}  // namespace

bool TtlToggleEnabled(std::string_view toggles) {
  constexpr std::string_view kToggle = "ttlPluginInstanceManager";
  while (true) {
    const auto comma = toggles.find(',');
    if (Trim(toggles.substr(0, comma)) == kToggle) return true;
    if (comma == std::string_view::npos) return false;
    toggles.remove_prefix(comma + 1);
  }
}

}  // namespace sdk::instancemgr
