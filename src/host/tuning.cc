#include "host/tuning.h"

#include <absl/synchronization/mutex.h>
#if !LUMENO_JEMALLOC
#include <malloc.h>
#endif

#include <algorithm>

#include "host/async.h"

namespace host {

void tuneServingProcess() {
#if !LUMENO_JEMALLOC
  // Builds on glibc's allocator (the sanitizer builds bring their own; the others link jemalloc,
  // see CMakeLists.txt). Calls allocate and free in bursts on several threads. By default glibc
  // hands freed memory back to the kernel and maps it again on the next burst, which cost about a
  // fifth of a /version call; keep what was asked for instead (the heap still shrinks past 64 MiB
  // spare).
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_TOP_PAD, 16 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  // glibc gives threads up to eight heaps per core, and gRPC starts threads under load: memory
  // freed in one heap is not reused by threads of another. One heap per core, like the worker
  // pool, costs nothing in calls per second.
  mallopt(M_ARENA_MAX, std::max(2, usableCores()));
#endif
#ifdef NDEBUG
  // Every resource call has a mutex of its own; release builds leave deadlock detection to the
  // debug builds and their tests.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
#endif
}

}  // namespace host
