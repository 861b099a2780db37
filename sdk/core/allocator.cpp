#include "sdk/core/allocator.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace sdk {
namespace {

constexpr int kTrimThreshold = 1 << 20;
constexpr int kMmapThreshold = 1 << 20;

bool SetInEnvironment() {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables && std::strstr(tunables, "glibc.malloc.")) return true;
  return std::getenv("MALLOC_TRIM_THRESHOLD_") || std::getenv("MALLOC_MMAP_THRESHOLD_") ||
         std::getenv("MALLOC_TOP_PAD_");
}

}  // namespace

void TuneAllocator() {
#if defined(__GLIBC__)
  if (SetInEnvironment()) return;
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
#endif
}

}  // namespace sdk
