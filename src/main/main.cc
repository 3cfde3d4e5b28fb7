// The process entry: Grafana starts this binary; the host runtime serves the plugin protocol
// until Grafana stops it.
#include <absl/synchronization/mutex.h>
#if !LUMENO_JEMALLOC
#include <malloc.h>
#endif

#include <algorithm>
#include <string>

#include "host/async.h"
#include "host/log.h"
#include "host/plugin.h"
#include "plugin/app.h"

int main() {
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
  mallopt(M_ARENA_MAX, std::max(2, host::usableCores()));
#endif
#ifdef NDEBUG
  // Abseil's lock-order graph costs a global lock whenever a mutex dies, and every resource call
  // has its own; release builds leave deadlock detection to the debug builds and their tests.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
#endif
  base::error err = host::serveApp(std::string(plugin::pluginID), LUMENO_VERSION, plugin::NewApp);
  if (err) {
    host::logger().error(err.text());
    return 1;
  }
  return 0;
}
