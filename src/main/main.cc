// The process entry: Grafana starts this binary; the host runtime serves the plugin protocol
// until Grafana stops it.
#include <string>

#include "host/log.h"
#include "host/plugin.h"
#include "plugin/app.h"

int main() {
  base::error err = host::serveApp(std::string(plugin::pluginID), LUMENO_VERSION, plugin::NewApp);
  if (err) {
    host::logger().error(err.text());
    return 1;
  }
  return 0;
}
