// How the process's allocator gives memory back to the system.
#pragma once

namespace sdk {

// glibc's default returns the free top of a thread's heap to the system
// (madvise) whenever a block of 64 KiB or more is freed and 128 KiB lie free
// above it, and takes the pages back with faults on the next allocation. A
// server that handles bodies of that size on every call pays an
// inter-processor TLB flush and a run of page faults per call for it. This
// keeps up to 256 KiB of free heap per arena, and serves blocks of 1 MiB
// and more (large bodies) from their own mappings, returned when freed.
//
// Call once at start-up, before threads start. Settings the administrator
// gave the allocator through the environment (GLIBC_TUNABLES, MALLOC_*_)
// are left as they are.
void TuneAllocator();

}  // namespace sdk
