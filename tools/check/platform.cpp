#include "tools/check/platform.h"

#include <sys/utsname.h>

#include <array>
#include <utility>

namespace check {

std::string PlatformOfMachine(std::string_view machine) {
  // Exact names first, then the families whose names carry a version.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kExact{{
      {"x86_64", "amd64"},
      {"amd64", "amd64"},
      {"aarch64", "arm64"},
      {"arm64", "arm64"},
  }};
  for (const auto& [name, arch] : kExact) {
    if (machine == name) return "linux_" + std::string(arch);
  }
  // A 64-bit kernel running 32-bit ARM code reports armv8l.
  if (machine.starts_with("armv") || machine == "arm") return "linux_arm";
  if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86") return "linux_386";
  return {};
}

std::string MachinePlatform(const std::string& fallback) {
  struct utsname u {};
  if (::uname(&u) != 0) return fallback;
  std::string platform = PlatformOfMachine(u.machine);
  return platform.empty() ? fallback : platform;
}

}  // namespace check
