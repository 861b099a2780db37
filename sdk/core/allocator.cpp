#include "sdk/core/allocator.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace sdk {
namespace {

// Enough for the few 64 KiB blocks a call frees at once to go back on the
// heap without a trim (measured: none left per call at 64 KiB answers, where
// the default trims on almost every call), and little enough that the heaps
// of sixteen busy threads stay at the default's size.
constexpr int kTrimThreshold = 256 << 10;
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
