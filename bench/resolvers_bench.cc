// Latency of uncached label lookups when every upstream answers after a fixed delay: the
// requests of one lookup go out side by side, so a protocol lookup costs about two delays
// (ports, then one window of transports) and a simple lookup about one. Reported as the
// counter "delays" = wall time / upstream delay.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fakes/analytics.h"
#include "fakes/influxdb.h"
#include "fakes/upstream.h"
#include "plugin/influx_client.h"
#include "plugin/lumeno_client.h"
#include "plugin/protocol_resolver.h"
#include "plugin/simple_resolver.h"

namespace {

// Both the delay the fakes are given and the divisor in report(), so changing it leaves the
// "delays" counter comparable.
constexpr std::chrono::milliseconds upstreamDelay{200};

// The clients are declared after the fakes they talk to, so they are destroyed first, while the
// servers still exist.
struct upstreams {
  fakes::upstream analytics;
  fakes::influxStub influx;
  std::shared_ptr<plugin::lumenoClient> lumeno;
  std::shared_ptr<plugin::influxClient> influxC;

  // The handler captures `ports` by value because it outlives the constructor's parameter. It
  // tells statements apart by text alone: the port listing gets the ports, anything else gets two
  // transports.
  explicit upstreams(int ports)
      : influx([ports](const std::string&, const std::string& q) {
          if (q.find("WITH KEY = application_port") != std::string::npos) {
            std::vector<std::string> list;
            // 16 ports give 1000 to 1015 and 64 give 1000 to 1063. Each contains the "1" that the
            // protocol benchmark searches for, so the text leaves none out.
            for (int i = 0; i < ports; ++i) list.push_back(std::to_string(1000 + i));
            return fakes::influxAnswer{200, fakes::tagValuesAnswer("application_port", {list})};
          }
          return fakes::influxAnswer{200, fakes::tagValuesAnswer("k", {{"tcp", "udp"}})};
        }) {
    if (analytics.start() || influx.start()) std::abort();
    for (const char* p : {"/api/epg_fr/known_udp_protocols/", "/api/epg_fr/known_tcp_protocols/",
                          "/api/epg_fr/labels/services/"}) {
      // The services path gets the same body, which is why BM_serviceLookupUncached names
      // "protocol" beside that path.
      analytics.respond(p, 200, fakes::lumenoList("protocol", {"HTTP", "DNS"}));
    }
    analytics.delay(upstreamDelay);
    influx.delay(upstreamDelay);
    auto http = plugin::newHTTPClient(plugin::devConfig{});
    if (!http.ok()) std::abort();
    lumeno =
        std::make_shared<plugin::lumenoClient>(plugin::devConfig{}, *http, analytics.baseURL());
    influxC = std::make_shared<plugin::influxClient>(plugin::devConfig{}, *http, influx.baseURL());
  }
};

// Call it after the benchmark loop, when iterations() is the final count. Five lookups taking 2 s
// in total give 0.4 s each, and 0.4 / 0.2 = 2 delays.
void report(benchmark::State& state, std::chrono::steady_clock::duration total) {
  const double perLookup =
      std::chrono::duration<double>(total).count() / static_cast<double>(state.iterations());
  state.counters["delays"] = perLookup / std::chrono::duration<double>(upstreamDelay).count();
}

// Arg: number of ports the text selects (16 = one window, 64 = four windows).
void BM_protocolLookupUncached(benchmark::State& state) {
  upstreams up(static_cast<int>(state.range(0)));
  host::request req;
  std::chrono::steady_clock::duration total{};
  for (auto _ : state) {
    // A new resolver for each iteration keeps answers held by the previous one from shortening
    // this lookup. The clients and fakes are shared by all iterations.
    plugin::protocolResolver r(up.lumeno, up.influxC,
                               {{"flows", "flows_summary_application_port"},
                                {"tcp", "tcp_timeslice_summary_application_port"}});
    // Timed by hand so that the counter covers the lookup alone, without building the resolver.
    auto start = std::chrono::steady_clock::now();
    auto got = host::syncWait(r.findTags(req.ctx, plugin::requestAuth{}, "1"));
    total += std::chrono::steady_clock::now() - start;
    benchmark::DoNotOptimize(got);
  }
  report(state, total);
}
// Real time is needed because a lookup is mostly waiting, which CPU time would hardly show.
BENCHMARK(BM_protocolLookupUncached)
    ->Arg(16)
    ->Arg(64)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_serviceLookupUncached(benchmark::State& state) {
  upstreams up(0);
  host::request req;
  std::chrono::steady_clock::duration total{};
  for (auto _ : state) {
    // Neither statement holds the WITH KEY clause, so the stub answers both with "tcp" and "udp",
    // and the port count of 0 plays no part.
    plugin::simpleResolver r(
        "service", plugin::lumenoTagSource{up.lumeno, {"/api/epg_fr/labels/services/", "protocol"}},
        plugin::influxTagSource{up.influxC, {{"flows", "SHOW 1"}, {"tcp", "SHOW 2"}}});
    auto start = std::chrono::steady_clock::now();
    auto got = host::syncWait(r.findTags(req.ctx, plugin::requestAuth{}, "t"));
    total += std::chrono::steady_clock::now() - start;
    benchmark::DoNotOptimize(got);
  }
  report(state, total);
}
BENCHMARK(BM_serviceLookupUncached)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// 64 port look-ups, four of them slow (600 ms) and the rest fast (50 ms), 16 at most in flight:
// a sliding window takes about one slow look-up plus a few fast ones, where windows finished in
// order would take several slow ones.
void BM_transportLookupWindow(benchmark::State& state) {
  fakes::upstream analytics;
  fakes::influxStub influx([](const std::string&, const std::string& q) {
    if (q.find("WITH KEY = application_port") != std::string::npos) {
      std::vector<std::string> list;
      for (int i = 0; i < 64; ++i) list.push_back(std::to_string(1000 + i));
      return fakes::influxAnswer{200, fakes::tagValuesAnswer("application_port", {list})};
    }
    // The slow ports are numbers 0, 17, 34 and 51 of the list, one in each block of 16. Blocks
    // finished in order would take 4 x 600 = 2400 ms. A sliding window starts them at about 0, 50,
    // 100 and 150 ms, so the last ends near 750 ms.
    const bool slow =
        q.find("'1000'") != std::string::npos || q.find("'1017'") != std::string::npos ||
        q.find("'1034'") != std::string::npos || q.find("'1051'") != std::string::npos;
    // The handler sleeps itself because the delay depends on the statement. The port listing has
    // already returned above, without any delay.
    std::this_thread::sleep_for(std::chrono::milliseconds(slow ? 600 : 50));
    return fakes::influxAnswer{200, fakes::tagValuesAnswer("k", {{"tcp"}})};
  });
  if (analytics.start() || influx.start()) std::abort();
  for (const char* p : {"/api/epg_fr/known_udp_protocols/", "/api/epg_fr/known_tcp_protocols/"}) {
    // Empty lists, so that the tags counted below come from the port look-ups alone.
    analytics.respond(p, 200, R"({"data":[]})");
  }
  auto http = plugin::newHTTPClient(plugin::devConfig{});
  if (!http.ok()) std::abort();
  auto lumeno =
      std::make_shared<plugin::lumenoClient>(plugin::devConfig{}, *http, analytics.baseURL());
  auto influxC =
      std::make_shared<plugin::influxClient>(plugin::devConfig{}, *http, influx.baseURL());
  host::request req;
  for (auto _ : state) {
    plugin::protocolResolver r(
        lumeno, influxC,
        std::vector<plugin::influxProtocolConfig>{{"flows", "flows_summary_application_port"}});
    auto got = host::syncWait(r.findTags(req.ctx, plugin::requestAuth{}, "1"));
    // Each port has the single transport "tcp", so 64 ports must give 64 tags. Without this check
    // a lookup that dropped ports would pass as a fast one.
    if (got.size() != 64) state.SkipWithError("not every port was looked up");
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_transportLookupWindow)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Defines main(), so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
