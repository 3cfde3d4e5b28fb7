// What many waiting upstream requests cost the plugin binary: descriptors and name look-ups. The
// plugin runs as Grafana runs it (devhost's client), against loopback fakes. Not a test: run it
// by hand (both figures need root for what they wrap the plugin in).
//
//   build/release/upstream_limits descriptors [--calls 1500] [--soft 1024] [--hard 20000]
//                                             [--plugin PATH]
//   build/release/upstream_limits lookups [--calls 200] [--plugin PATH]
//
// descriptors: the plugin under `prlimit --nofile=soft:hard`; `calls` title searches at once,
//   each of a user of its own, so each makes one request to a Grafana that answers after 1 s and
//   keeps connections alive. Prints the plugin's descriptor limits, how many calls answered 200
//   (and the first failure), how many requests Grafana held at once, and the plugin's
//   connections to Grafana right after the burst and 3 s later.
// lookups: the plugin in a mount namespace whose resolv.conf names a name server that never
//   answers, with a host name in lumenoURL; `calls` cold service searches at once (a user each,
//   so each loads the label list). Prints the threads idle and at most during the calls
//   (/proc/<pid>/status), the queries the name server got, how many calls answered 200 and the
//   shortest and longest call.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/dns.h"
#include "fakes/upstream.h"
#include "support.h"
#include "support/e2e.h"
#include "support/proc.h"
#include "support/wrapped.h"

namespace {

using namespace std::chrono_literals;

struct options {
  std::string mode;
  int calls = 0;
  long soft = 1024;
  long hard = 20000;
  std::string plugin = testsupport::pluginBinary();
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: upstream_limits descriptors [--calls N] [--soft N] [--hard N] "
               "[--plugin PATH]\n"
               "       upstream_limits lookups [--calls N] [--plugin PATH]\n");
  std::exit(2);
}

options parse(int argc, char** argv) {
  if (argc < 2) usage();
  options o;
  o.mode = argv[1];
  if (o.mode != "descriptors" && o.mode != "lookups") usage();
  o.calls = o.mode == "descriptors" ? 1500 : 200;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--calls") {
      o.calls = std::atoi(argv[i + 1]);
    } else if (flag == "--soft") {
      o.soft = std::atol(argv[i + 1]);
    } else if (flag == "--hard") {
      o.hard = std::atol(argv[i + 1]);
    } else if (flag == "--plugin") {
      o.plugin = argv[i + 1];
    } else {
      usage();
    }
  }
  return o;
}

std::unique_ptr<devhost::pluginProcess> launch(testsupport::scratchDir& dir,
                                               const std::string& wrapper) {
  auto p = testsupport::launchWrapped(dir, wrapper);
  if (!p.ok()) {
    std::fprintf(stderr, "upstream_limits: %s\n", p.err().text().c_str());
    std::exit(1);
  }
  return std::move(p).value();
}

// The outcome of a burst: how many answered 200, the first other answer, the shortest and
// longest call.
void report(const std::vector<testsupport::callOutcome>& outcomes) {
  int ok = 0;
  std::string firstFailure;
  auto shortest = std::chrono::steady_clock::duration::max();
  auto longest = std::chrono::steady_clock::duration::zero();
  for (const auto& o : outcomes) {
    if (o.status == 200) {
      ++ok;
    } else if (firstFailure.empty()) {
      firstFailure = std::to_string(o.status) + " " + o.body;
    }
    shortest = std::min(shortest, o.elapsed);
    longest = std::max(longest, o.elapsed);
  }
  std::printf("answered 200: %d of %zu\n", ok, outcomes.size());
  if (!firstFailure.empty()) std::printf("first failure: %s\n", firstFailure.c_str());
  std::printf("calls took %.2f s to %.2f s\n", std::chrono::duration<double>(shortest).count(),
              std::chrono::duration<double>(longest).count());
}

int descriptors(const options& o) {
  fakes::upstream grafana(static_cast<size_t>(o.calls) + 64);
  grafana.keepAlive(120s);
  if (grafana.start()) return 1;
  grafana.respond("/api/search", 200, R"([{"uid":"web","title":"WEB","type":"dash-db"}])");
  grafana.keepRequests(false);
  testsupport::scratchDir dir;
  auto plugin = launch(dir, testsupport::descriptorLimitWrapper(o.soft, o.hard, o.plugin));
  std::ifstream limits("/proc/" + std::to_string(plugin->pid()) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (line.rfind("Max open files", 0) == 0) std::printf("%s\n", line.c_str());
  }
  devhost::hostSettings s;
  s.jsonData = testsupport::grafanaPortSettings(grafana.port());
  grafana.delay(1000ms);
  report(testsupport::concurrentSearches(*plugin, s, o.calls,
                                         R"({"text":"web","types":{"list":["title"]}})"));
  std::printf("grafana held at most %zu requests at once\n", grafana.mostAtOnce());
  std::printf("connections to grafana after the burst: %d\n",
              testsupport::socketsTo(plugin->pid(), grafana.port()));
  std::this_thread::sleep_for(3s);
  std::printf("connections to grafana 3 s later: %d\n",
              testsupport::socketsTo(plugin->pid(), grafana.port()));
  return 0;
}

int lookups(const options& o) {
  if (!testsupport::canUnshareMounts()) {
    std::fprintf(stderr, "upstream_limits lookups: needs root and unshare\n");
    return 1;
  }
  const std::string silentIP = "127.53.0." + std::to_string(::getpid() % 250 + 1);
  fakes::dnsServer silent(true);
  fakes::upstream grafana;
  if (silent.start(silentIP, 53) || grafana.start()) return 1;
  grafana.respond("/api/search", 200, R"([{"uid":"web","title":"WEB","type":"dash-db"}])");
  testsupport::scratchDir dir;
  const std::string resolv = dir.write("resolv.conf", "nameserver " + silentIP + "\n");
  const std::string hosts = dir.write("hosts", "127.0.0.1 localhost\n");
  auto plugin = launch(dir, testsupport::nameFilesWrapper(resolv, hosts, o.plugin));
  devhost::hostSettings s;
  s.jsonData = R"({"devMode":true,"lumenoURL":"http://lumeno.test:8080","grafanaPort":")" +
               std::to_string(grafana.port()) + R"("})";
  // The first search starts the worker pool; idle is counted after it.
  testsupport::concurrentSearches(*plugin, s, 1, R"({"text":"web","types":{"list":["title"]}})",
                                  "warm");
  const int idle = testsupport::threadsOf(plugin->pid());
  testsupport::threadPeak peak(plugin->pid());
  auto outcomes = testsupport::concurrentSearches(*plugin, s, o.calls,
                                                  R"({"text":"web","types":{"list":["service"]}})");
  const int highest = peak.stop();
  std::printf("threads: idle %d, at most %d during %d cold searches (idle + %d)\n", idle, highest,
              o.calls, highest - idle);
  std::printf("queries to the silent name server: %zu\n", silent.queries());
  report(outcomes);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const options o = parse(argc, argv);
  return o.mode == "descriptors" ? descriptors(o) : lookups(o);
}
