// The program's bill of materials: the libraries it links statically, as
// CycloneDX JSON, embedded by the build in the section ".sbom" (see
// cmake/Sbom.cmake). Tools read it from the file without running it.
#pragma once

#include <string_view>

namespace sdk::buildinfo {

// The section that holds the text, NUL-terminated.
inline constexpr std::string_view kSbomSection = ".sbom";

// The embedded text; empty when the build embedded none.
std::string_view EmbeddedSbom();

}  // namespace sdk::buildinfo
