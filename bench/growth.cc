// Growth of the warm type-ahead search: the plugin binary's CPU time per warm "/v2/open-search"
// call at two data sizes, and the upstream requests of warm one-character searches. The plugin
// runs as Grafana runs it (devhost's client), in dev mode, against loopback fakes of Grafana and
// the analytics server (InfluxDB under it) that answer at once. Not a test: run it by hand.
//
//   build/release/growth [--calls 2000] [--callers 8] [--rounds 3] [--short-calls 20]
//                        [--text svc-123] [--plugin PATH]
//
// Two sizes, each with fakes and a plugin process of its own, both up for the whole run: small,
// 2,000 dashboards and 5,000 services; large, 8,000 and 20,000.
//   1. `rounds` rounds, the sizes taking turns so that both see the same machine: each on a new
//      settings version (an instance with empty caches), "svc-123" once to fill the caches and
//      once more for the warm answer's size, then `calls` warm "svc-123" calls from `callers`
//      threads: the process's user + system CPU time (/proc, clock ticks) per call, and calls/s;
//   2. "1" once on a new instance, then up to `short-calls` more one after another, as many as
//      end before its caches expire (they keep a list 30 s): upstream requests per warm call
//      (`--short-calls 0` leaves this step out).
// Last, the ratio large / small of the CPU per warm call: of the least of the rounds (the run
// least disturbed by the rest of the machine) and of the medians; and how much larger the large
// answer is. "svc-123" finds 11 services at the small size and 111 at the large one, so its answer
// grows ten times; "--text svc-4999" finds one service at both sizes, so only the data grows.
//
// A round that outlasts the caches reloads them on the way; its line says so (upstream
// requests).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/url.h"
#include "bench_support.h"
#include "devhost/devhost_lib.h"
#include "fakes/analytics.h"
#include "fakes/influxdb.h"
#include "fakes/upstream.h"
#include "support.h"

namespace {

using clk = std::chrono::steady_clock;

constexpr char influxPath[] = "/influxdb/query";
// The plugin keeps a list 30 s after loading it; warm calls end a little before that.
constexpr double freshFor = 28;

struct options {
  int calls = 2000;
  int callers = 8;
  int shortCalls = 20;
  int rounds = 3;
  std::string text = "svc-123";
  std::string plugin = testsupport::pluginBinary();
};

struct dataSize {
  const char* name;
  int dashboards;
  int services;
};

// Grafana's /api/search answer: the first 20 dashboards tagged search-service, the next 10
// search-location, 5 search-transport + search-protocol, 5 search-ip, the rest one team tag.
std::string dashboardsAnswer(int n) {
  std::string out = "[";
  out.reserve(static_cast<size_t>(n) * 260);
  for (int i = 0; i < n; ++i) {
    std::string tags = "\"team-" + std::to_string(i % 7) + "\"";
    if (i < 20) {
      tags = R"("search-service")";
    } else if (i < 30) {
      tags = R"("search-location")";
    } else if (i < 35) {
      tags = R"("search-transport","search-protocol")";
    } else if (i < 40) {
      tags = R"("search-ip")";
    }
    char uid[16];
    std::snprintf(uid, sizeof uid, "d%05d", i);
    const std::string s = std::to_string(i);
    const std::string folder = std::to_string(i % 9);
    if (i > 0) out += ',';
    out += R"({"id":)" + std::to_string(i + 1) + R"(,"uid":")" + uid + R"(","title":"Dashboard )" +
           s + R"( svc view","url":"/d/)" + uid + R"(/view","type":"dash-db","tags":[)" + tags +
           R"(],"isStarred":)" + (i % 50 == 0 ? "true" : "false") + R"(,"folderUid":"f)" + folder +
           R"(","folderTitle":"Folder )" + folder + R"(","folderUrl":"/dashboards/f/f)" + folder +
           R"("})";
  }
  out += ']';
  return out;
}

std::vector<std::string> numbered(const char* prefix, int from, int to) {
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(to - from));
  for (int i = from; i < to; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// The analytics server's lists, and InfluxDB's answers by statement: 300 application ports, "tcp"
// for every port, custom applications svc-<0.8 S>..svc-<1.2 S - 1>, nothing for the rest.
void serveData(fakes::upstream& grafana, fakes::upstream& lumeno, const dataSize& size) {
  grafana.respond("/api/search", 200, dashboardsAnswer(size.dashboards));
  lumeno.respond("/api/epg_fr/labels/services/", 200,
                 fakes::lumenoList("name", numbered("svc-", 0, size.services)));
  lumeno.respond("/api/epg_fr/labels/locations/", 200,
                 fakes::lumenoList("name", numbered("site-", 0, 1000)));
  lumeno.respond("/api/epg_fr/monitoring_points/", 200,
                 fakes::lumenoList("monitoring_point", numbered("mp-", 0, 200)));
  lumeno.respond("/api/epg_fr/known_tcp_protocols/", 200,
                 fakes::lumenoList("protocol", numbered("P", 0, 300)));
  lumeno.respond("/api/epg_fr/known_udp_protocols/", 200,
                 fakes::lumenoList("protocol", numbered("U", 0, 300)));

  auto ports = std::make_shared<const std::string>(
      fakes::tagValuesAnswer("application_port", {numbered("", 1000, 1300)}));
  auto transports =
      std::make_shared<const std::string>(fakes::tagValuesAnswer("ip_protocol_name", {{"tcp"}}));
  auto applications = std::make_shared<const std::string>(fakes::tagValuesAnswer(
      "custom_application", {numbered("svc-", size.services * 4 / 5, size.services * 6 / 5)}));
  auto none = std::make_shared<const std::string>(fakes::tagValuesAnswer("", {}));
  lumeno.respondBy(influxPath, [=](const std::string& rawQuery) -> std::pair<int, std::string> {
    const std::string q = base::parseQuery(rawQuery).values.get("q");
    const bool protocolName = q.find("ip_protocol_name") != std::string::npos;
    if (q.find("application_port") != std::string::npos && !protocolName) return {200, *ports};
    if (protocolName) return {200, *transports};
    if (q.find("custom_application") != std::string::npos) return {200, *applications};
    return {200, *none};
  });
}

// The answer's body size, or -1 when the call failed or was not answered 200.
long callOnce(const devhost::pluginProcess& p, const pluginv2::CallResourceRequest& req) {
  auto r = p.callResource(req);
  if (!r.ok() || r->status != 200) return -1;
  return static_cast<long>(r->body.size());
}

// Requests the fakes have received, by kind.
struct upstreamCounts {
  size_t grafana = 0;
  size_t analytics = 0;
  size_t influx = 0;
  size_t total() const { return grafana + analytics + influx; }
  upstreamCounts operator-(const upstreamCounts& o) const {
    return {grafana - o.grafana, analytics - o.analytics, influx - o.influx};
  }
};

upstreamCounts countRequests(const fakes::upstream& grafana, const fakes::upstream& lumeno) {
  upstreamCounts c;
  c.grafana = grafana.requests().size();
  for (const auto& r : lumeno.requests()) {
    ++(r.path == influxPath ? c.influx : c.analytics);
  }
  return c;
}

double cpuSeconds(pid_t pid) { return bench::readProcess(pid).cpuSeconds; }

pluginv2::CallResourceRequest openSearch(const devhost::hostSettings& settings, const char* text) {
  return devhost::resourceRequest(settings, "POST", "v2/open-search", "", {},
                                  std::string(R"({"text":")") + text + "\"}");
}

double secondsSince(clk::time_point t0) {
  return std::chrono::duration<double>(clk::now() - t0).count();
}

// One size, set up: its fakes and a plugin process of its own, called as "alice" (as Grafana
// names the caller) with dev-mode settings.
struct rig {
  rig(const options& o, const dataSize& s) : size(s) {
    if (grafana.start() || lumeno.start()) {
      std::fprintf(stderr, "growth: fake upstreams did not start\n");
      std::exit(1);
    }
    serveData(grafana, lumeno, size);
    plugin = bench::launchQuiet(o.plugin);
    settings = bench::devSettings(grafana.port(), lumeno);
    settings.userLogin = "alice";
    settings.userName = "alice";
    settings.userEmail = "";
    settings.userRole = "Viewer";
  }
  upstreamCounts requests() const { return countRequests(grafana, lumeno); }

  const dataSize size;
  fakes::upstream grafana;
  fakes::upstream lumeno;
  std::unique_ptr<devhost::pluginProcess> plugin;
  devhost::hostSettings settings;
};

// What a round measured: CPU microseconds per call (-1 when a call failed) and the answer's size.
struct roundResult {
  double cpuPerCallUS = -1;
  long answerBytes = 0;
};

// One round of warm calls with the text on an instance of its own (a new settings version: its
// caches are filled by a first call, outside the count).
roundResult warmRound(const options& o, rig& r, int round) {
  r.settings.lastUpdatedMS = 100 + round;
  const auto search = openSearch(r.settings, o.text.c_str());
  const upstreamCounts beforeCold = r.requests();
  const auto t0 = clk::now();
  const long cold = callOnce(*r.plugin, search);
  const double coldMS = secondsSince(t0) * 1e3;
  const long answerBytes = callOnce(*r.plugin, search);
  if (cold < 0 || answerBytes < 0) {
    std::printf("  %-5s  the first calls failed\n", r.size.name);
    return {};
  }

  const upstreamCounts before = r.requests();
  const size_t coldRequests = (before - beforeCold).total();
  std::atomic<int> next{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> callers;
  const double cpu0 = cpuSeconds(r.plugin->pid());
  const auto start = clk::now();
  for (int i = 0; i < o.callers; ++i) {
    callers.emplace_back([&] {
      while (next.fetch_add(1, std::memory_order_relaxed) < o.calls) {
        if (callOnce(*r.plugin, search) != answerBytes) failed++;
      }
    });
  }
  for (auto& t : callers) t.join();
  const double elapsed = secondsSince(start);
  const double cpuPerCallUS = (cpuSeconds(r.plugin->pid()) - cpu0) * 1e6 / o.calls;
  const upstreamCounts during = r.requests() - before;
  std::printf(
      "  %-5s  CPU %7.1f us/call  answer %7ld bytes  %6.0f calls/s  (%.2f us per KiB answered; "
      "%.1f s, %d failed, %zu upstream requests; first call %.0f ms, %zu upstream requests)\n",
      r.size.name, cpuPerCallUS, answerBytes, o.calls / elapsed, cpuPerCallUS * 1024 / answerBytes,
      elapsed, failed.load(), during.total(), coldMS, coldRequests);
  std::fflush(stdout);
  return {failed.load() == 0 ? cpuPerCallUS : -1, answerBytes};
}

// The one-character text on an instance of its own, so that its first call fills every cache;
// the warm calls after it stop before that fill can expire.
void oneCharacter(const options& o, rig& r) {
  r.settings.lastUpdatedMS = 1000;
  const auto req = openSearch(r.settings, "1");
  const upstreamCounts beforeFirst = r.requests();
  const auto firstStart = clk::now();
  const long first = callOnce(*r.plugin, req);
  const double firstS = secondsSince(firstStart);
  const upstreamCounts before = r.requests();
  const size_t firstRequests = (before - beforeFirst).total();
  const double cpu0 = cpuSeconds(r.plugin->pid());
  const auto start = clk::now();
  long bytes = first;
  int failed = first < 0 ? 1 : 0;
  int calls = 0;
  double lastS = firstS;
  while (calls < o.shortCalls && secondsSince(firstStart) + lastS < freshFor) {
    const auto t = clk::now();
    bytes = callOnce(*r.plugin, req);
    lastS = secondsSince(t);
    if (bytes < 0) failed++;
    ++calls;
  }
  const double elapsed = secondsSince(start);
  const double cpu = cpuSeconds(r.plugin->pid()) - cpu0;
  const upstreamCounts during = r.requests() - before;
  if (calls == 0) {
    std::printf("  %-5s  not measured: the first call took %.1f s (%zu upstream requests)\n",
                r.size.name, firstS, firstRequests);
    return;
  }
  std::printf(
      "  %-5s  %.2f upstream requests/call (Grafana %zu, analytics %zu, %s %zu over %d calls "
      "after the first)  answer %ld bytes, CPU %.0f us/call, %.1f s, %d failed; first call "
      "%.1f s, %zu upstream requests\n",
      r.size.name, static_cast<double>(during.total()) / calls, during.grafana, during.analytics,
      influxPath, during.influx, calls, bytes, cpu * 1e6 / calls, elapsed, failed, firstS,
      firstRequests);
  std::fflush(stdout);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  bench::parseFlags("growth", argc, argv, [&o](const char* flag, const char* value) {
    if (std::strcmp(flag, "--calls") == 0) {
      o.calls = bench::intFlag("growth", flag, value);
    } else if (std::strcmp(flag, "--callers") == 0) {
      o.callers = bench::intFlag("growth", flag, value);
    } else if (std::strcmp(flag, "--short-calls") == 0) {
      o.shortCalls = bench::intFlag("growth", flag, value, 0);
    } else if (std::strcmp(flag, "--rounds") == 0) {
      o.rounds = bench::intFlag("growth", flag, value);
    } else if (std::strcmp(flag, "--text") == 0) {
      o.text = value;
    } else if (std::strcmp(flag, "--plugin") == 0) {
      o.plugin = value;
    } else {
      return false;
    }
    return true;
  });

  std::vector<std::unique_ptr<rig>> rigs;
  for (const dataSize& size : {dataSize{"small", 2000, 5000}, dataSize{"large", 8000, 20000}}) {
    rigs.push_back(std::make_unique<rig>(o, size));
    std::printf("%s: %d dashboards, %d services\n", size.name, size.dashboards, size.services);
  }
  std::printf("warm \"%s\": %d calls from %d callers a round, the sizes taking turns\n",
              o.text.c_str(), o.calls, o.callers);
  std::vector<std::vector<double>> cpu(rigs.size());
  std::vector<long> answerBytes(rigs.size());
  bool ok = true;
  for (int round = 0; round < o.rounds; ++round) {
    std::printf("round %d\n", round + 1);
    for (size_t i = 0; i < rigs.size(); ++i) {
      const roundResult got = warmRound(o, *rigs[i], round);
      ok = ok && got.cpuPerCallUS > 0;
      cpu[i].push_back(got.cpuPerCallUS);
      answerBytes[i] = got.answerBytes;
    }
  }
  if (o.shortCalls > 0) {
    std::printf("warm \"1\" (one-character text):\n");
    for (const auto& r : rigs) oneCharacter(o, *r);
  }
  if (!ok) {
    std::printf("ratio large/small: not measured (a call failed, or no CPU time was counted)\n");
    return 1;
  }
  const double smallMin = *std::min_element(cpu[0].begin(), cpu[0].end());
  const double largeMin = *std::min_element(cpu[1].begin(), cpu[1].end());
  std::printf(
      "CPU per warm call, least / median of %d rounds: small %.1f / %.1f us, large %.1f / "
      "%.1f us\n",
      o.rounds, smallMin, median(cpu[0]), largeMin, median(cpu[1]));
  std::printf(
      "ratio large/small of the CPU per warm call: %.2f of the least, %.2f of the medians "
      "(target <= 4), for an answer %.2f times as large\n",
      largeMin / smallMin, median(cpu[1]) / median(cpu[0]),
      static_cast<double>(answerBytes[1]) / static_cast<double>(answerBytes[0]));
  return 0;
}
