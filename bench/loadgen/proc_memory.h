// Resident memory of a process, from /proc/<pid>/status.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace bench {

struct Memory {
  int64_t rssKiB = -1;  // VmRSS
  int64_t hwmKiB = -1;  // VmHWM: peak resident size since start or the last reset
  int threads = -1;     // Threads
};

Memory ReadMemory(pid_t pid);

// Resets the peak (VmHWM) to the current size, so that the next reading
// shows the peak of what happened in between. Returns false when the
// kernel refuses.
bool ResetPeak(pid_t pid);

}  // namespace bench
