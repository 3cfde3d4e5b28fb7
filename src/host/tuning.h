// Process-wide settings of the serving process, made once before it starts serving.
//
// `tuneServingProcess` keeps glibc's allocator from handing memory back to the kernel between
// bursts of calls and gives it one heap per usable core (nothing when jemalloc is the allocator),
// and in release builds turns off abseil's deadlock detection, whose lock-order graph takes a
// global lock whenever a mutex dies. Call it from the process's first thread before others start;
// tests and tools keep the defaults.
#pragma once

namespace host {

void tuneServingProcess();

}  // namespace host
