#include "sdk/buildinfo/sbom.h"

// Defined by the program's build (a generated source file); absent in
// programs built without a bill of materials.
extern "C" const char sdk_embedded_sbom[] __attribute__((weak));

namespace sdk::buildinfo {

std::string_view EmbeddedSbom() {
  return sdk_embedded_sbom ? std::string_view(sdk_embedded_sbom) : std::string_view();
}

}  // namespace sdk::buildinfo
