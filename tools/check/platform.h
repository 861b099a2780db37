// The platform name the host uses for the machine it runs on
// ("<os>_<arch>" with Go's words: linux_amd64, linux_arm64, linux_arm),
// which picks the executable of a package: <executable>_<platform>.
#pragma once

#include <string>
#include <string_view>

namespace check {

// From a kernel machine name (uname -m): "x86_64" gives "linux_amd64",
// "aarch64" "linux_arm64", "armv7l" "linux_arm", "i686" "linux_386".
// Empty for a machine without a name here.
std::string PlatformOfMachine(std::string_view machine);

// This machine's platform, from uname(2); `fallback` (the platform this
// program was built for) when the machine has no name here.
std::string MachinePlatform(const std::string& fallback);

}  // namespace check
