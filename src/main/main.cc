// The process entry: Grafana starts this binary; the host runtime serves the plugin protocol
// until Grafana stops it.
#include <absl/synchronization/mutex.h>

#include <string>

#include "host/log.h"
#include "host/plugin.h"
#include "plugin/app.h"

int main() {
#ifdef NDEBUG
  // Abseil's lock-order graph costs a global lock whenever a mutex dies, and every resource call
  // has its own; release builds leave deadlock detection to the debug builds and their tests.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
#endif
  base::error err = host::serveApp(std::string(plugin::pluginID), plugin::NewApp);
  if (err) {
    host::logger().error(err.text());
    return 1;
  }
  return 0;
}
