// Memory of one large answer: how far the plugin binary's peak resident size (VmHWM) rises over
// one call that answers a few hundred megabytes, from a quiet baseline. The plugin runs as
// Grafana runs it (devhost's client), in dev mode, against loopback fakes of Grafana and the
// analytics server. Not a test: run it by hand.
//
//   build/release/answer_memory [--labels 200000] [--names 300000] [--plugin PATH]
//
// Two calls, each on a plugin process of its own:
//   1. exact: "/v2/search" of type "service" with `labels` repeated labels and
//      "dashboardUIDs": ["all"] (a body of about 1 MB), warm (the dashboard list cached);
//   2. open: "/v2/open-search" for "svc" of type "service" where the analytics server lists
//      `names` services, every one of them matching: first cold (the growth counts the list the
//      plugin then caches), then the same call warm.
// Before each call the process is left alone for a moment and its peak is reset to what it holds
// (/proc/<pid>/clear_refs); the figure is the peak during the call less that baseline, with the
// answer's size and how many messages it came in.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "devhost/devhost_lib.h"
#include "fakes/analytics.h"
#include "fakes/upstream.h"
#include "support.h"

namespace {

struct options {
  int labels = 200000;
  int names = 300000;
  std::string plugin = testsupport::pluginBinary();
};

// Grafana's /api/search answer: two service dashboards among 200 others.
std::string dashboardsAnswer() {
  std::string out = "[";
  for (int i = 0; i < 202; ++i) {
    const std::string n = std::to_string(i);
    const char* tags = i < 2 ? R"("search-service")" : R"("team")";
    if (i > 0) out += ',';
    out += R"({"id":)" + std::to_string(i + 1) + R"(,"uid":"d)" + n + R"(","title":"Board )" + n +
           R"(","url":"/d/d)" + n + R"(/board?orgId=1","type":"dash-db","tags":[)" + tags +
           R"(],"folderUid":"f1","folderTitle":"Folder","folderUrl":"/dashboards/f/f1"})";
  }
  return out + "]";
}

long statusKiB(pid_t pid, const char* field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  const std::size_t len = std::strlen(field);
  for (std::string line; std::getline(f, line);) {
    if (line.compare(0, len, field) == 0) return std::stol(line.substr(len));
  }
  return -1;
}

// Lets the process settle, then makes its peak its present size; returns that size.
long quietBaseline(pid_t pid) {
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
  return statusKiB(pid, "VmRSS:");
}

// One call, measured; false when it failed.
bool measure(const char* name, const devhost::pluginProcess& p,
             const pluginv2::CallResourceRequest& req) {
  const long base = quietBaseline(p.pid());
  const auto t0 = std::chrono::steady_clock::now();
  auto r = p.callResource(req);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long peak = statusKiB(p.pid(), "VmHWM:");
  if (!r.ok() || r->status != 200) {
    std::printf("  %-10s failed: %s\n", name,
                r.ok() ? ("status " + std::to_string(r->status)).c_str() : r.err().text().c_str());
    return false;
  }
  std::printf(
      "  %-10s RSS growth %7.1f MiB (baseline %6.1f MiB)  answer %7.1f MB in %d messages, "
      "%.2f s\n",
      name, static_cast<double>(peak - base) / 1024, static_cast<double>(base) / 1024,
      static_cast<double>(r->body.size()) / 1e6, r->messages, seconds);
  std::fflush(stdout);
  return true;
}

bool exactSearch(const options& o) {
  fakes::upstream grafana;
  fakes::upstream lumeno;
  if (grafana.start() || lumeno.start()) return false;
  grafana.respond("/api/search", 200, dashboardsAnswer());
  auto plugin = bench::launchQuiet(o.plugin);
  devhost::hostSettings settings = bench::devSettings(grafana.port(), lumeno);
  std::string body = R"({"type":"service","dashboardUIDs":["all"],"labels":[)";
  for (int i = 0; i < o.labels; ++i) body += i == 0 ? R"("ab")" : R"(,"ab")";
  body += "]}";
  auto small = devhost::resourceRequest(settings, "POST", "v2/search", "", {},
                                        R"({"type":"service","labels":["ab"]})");
  if (auto r = plugin->callResource(small); !r.ok() || r->status != 200) return false;
  std::printf("exact search, %d labels (body %.2f MB), dashboards cached:\n", o.labels,
              static_cast<double>(body.size()) / 1e6);
  return measure("exact", *plugin,
                 devhost::resourceRequest(settings, "POST", "v2/search", "", {}, body));
}

bool openSearch(const options& o) {
  fakes::upstream grafana;
  fakes::upstream lumeno;
  if (grafana.start() || lumeno.start()) return false;
  grafana.respond("/api/search", 200, dashboardsAnswer());
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(o.names));
  for (int i = 0; i < o.names; ++i) names.push_back("svc-" + std::to_string(100000 + i));
  lumeno.respond("/api/epg_fr/labels/services/", 200, fakes::lumenoList("name", names));
  lumeno.respond("/influxdb/query", 200, R"({"results":[{"statement_id":0}]})");
  auto plugin = bench::launchQuiet(o.plugin);
  devhost::hostSettings settings = bench::devSettings(grafana.port(), lumeno);
  if (auto r =
          plugin->callResource(devhost::resourceRequest(settings, "GET", "version", "", {}, ""));
      !r.ok()) {
    return false;
  }
  std::printf("open search, %d matching service names:\n", o.names);
  const auto req = devhost::resourceRequest(settings, "POST", "v2/open-search", "", {},
                                            R"({"text":"svc","types":{"list":["service"]}})");
  return measure("open cold", *plugin, req) && measure("open warm", *plugin, req);
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  bench::parseFlags("answer_memory", argc, argv, [&o](const char* flag, const char* value) {
    if (std::strcmp(flag, "--labels") == 0) {
      o.labels = bench::intFlag("answer_memory", flag, value);
    } else if (std::strcmp(flag, "--names") == 0) {
      o.names = bench::intFlag("answer_memory", flag, value);
    } else if (std::strcmp(flag, "--plugin") == 0) {
      o.plugin = value;
    } else {
      return false;
    }
    return true;
  });
  const bool exact = exactSearch(o);
  const bool open = openSearch(o);
  return exact && open ? 0 : 1;
}
