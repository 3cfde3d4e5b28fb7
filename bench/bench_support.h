// Shared by the load driver, the growth tool and the soak tool: what /proc says about the plugin
// process, its quiet launch, and the canned answers of the fake Grafana and analytics server they
// run the plugin against.
//
// All functions are safe to call from any thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "devhost/devhost_lib.h"
#include "fakes/upstream.h"

namespace bench {

// One look at a process in /proc; -1 where a figure could not be read (the process is gone).
struct processStats {
  long rssKiB = -1;
  long threads = -1;
  long fds = -1;
  double cpuSeconds = -1;  // user + system
};
processStats readProcess(pid_t pid);

// The process's threads by name (/proc/<pid>/task/*/comm): name -> how many.
std::map<std::string, int> threadNames(pid_t pid);

// Grafana's /api/search answer with `n` dashboards: tags cycle through search-service,
// search-location, search-ip, search-transport + search-protocol and plain tags; the first one
// has the UID "service-details"; every ninth is starred.
std::string demoDashboards(int n);

// Canned answers for the five analytics-server lists and "/influxdb/query" (every statement gets
// the ports 80 and 443, so that the text "web" selects no port).
void serveAnalytics(fakes::upstream& lumeno);

// Starts the plugin binary as Grafana does, its log lines dropped; on failure prints why and ends
// this process.
std::unique_ptr<devhost::pluginProcess> launchQuiet(const std::string& binary);

// Dev-mode settings: the analytics server and InfluxDB under `lumeno`, Grafana on `grafanaPort`.
devhost::hostSettings devSettings(int grafanaPort, const fakes::upstream& lumeno);

// A command line of "--flag value" pairs: each pair goes to `take`, which returns false for a flag
// it does not know. A flag without a value or unknown ends this process with status 2, saying why
// as `tool`.
void parseFlags(const char* tool, int argc, char** argv,
                const std::function<bool(const char* flag, const char* value)>& take);

// `value` as a whole number of at least `least`; anything else ends this process with status 2,
// saying why as `tool`.
int intFlag(const char* tool, const char* flag, const char* value, int least = 1);

}  // namespace bench
