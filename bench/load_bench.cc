// Load driver: the plugin binary through the protocol Grafana speaks, with fake upstreams on
// loopback. Prints one line per figure. Not a test: run it by hand on a quiet machine.
//
//   build/release/load_bench [seconds-per-throughput-run]
//
// Figures: start-up to handshake, idle resident memory, throughput with 64 concurrent callers of
// a bare gRPC unary call (health check), "/version", warm "/v2/search" and warm
// "/v2/open-search"; an uncached open search with every upstream answering after 200 ms; and the
// upstream calls made by 200 concurrent cold searches of one user.
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "devhost/devhost_lib.h"
#include "fakes/upstream.h"
#include "health.grpc.pb.h"
#include "support.h"

namespace {

using clk = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::unique_ptr<devhost::pluginProcess> launch() {
  return bench::launchQuiet(testsupport::binaryDir() + "/gpx_lumenodeck");
}

struct runStats {
  double perSecond = 0;
  double p50ms = 0;
  double p99ms = 0;
  long failures = 0;
};

// Runs `op` from `callers` threads for `seconds`; op returns false on failure.
runStats hammer(int callers, double seconds, const std::function<bool()>& op) {
  std::atomic<bool> stop{false};
  std::atomic<long> failures{0};
  std::vector<std::vector<double>> lat(callers);
  std::vector<std::thread> threads;
  auto start = clk::now();
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&, i] {
      while (!stop.load(std::memory_order_relaxed)) {
        auto t0 = clk::now();
        if (!op()) failures++;
        lat[i].push_back(std::chrono::duration<double, std::milli>(clk::now() - t0).count());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(clk::now() - start).count();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  runStats s;
  s.perSecond = all.size() / elapsed;
  if (!all.empty()) {
    s.p50ms = all[all.size() / 2];
    s.p99ms = all[all.size() * 99 / 100];
  }
  s.failures = failures;
  return s;
}

void report(const char* name, const runStats& s) {
  std::printf("%-34s %10.0f calls/s   p50 %7.3f ms   p99 %7.3f ms   failures %ld\n", name,
              s.perSecond, s.p50ms, s.p99ms, s.failures);
  std::fflush(stdout);
}

bool call(devhost::pluginProcess& p, const pluginv2::CallResourceRequest& req) {
  auto r = p.callResource(req);
  return r.ok() && r->status == 200;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const int callers = 64;

  // Start-up and idle memory.
  std::vector<double> startMS;
  long rss = 0;
  for (int i = 0; i < 5; ++i) {
    auto t0 = clk::now();
    auto p = launch();
    startMS.push_back(std::chrono::duration<double, std::milli>(clk::now() - t0).count());
    if (i == 0) {
      std::this_thread::sleep_for(1s);
      rss = bench::readProcess(p->pid()).rssKiB;
    }
    p->stop();
  }
  std::sort(startMS.begin(), startMS.end());
  std::printf("start-up to handshake (median of 5)  %7.1f ms\n", startMS[2]);
  std::printf("idle resident memory                 %7ld KiB\n", rss);

  fakes::upstream grafana;
  fakes::upstream lumeno;
  if (grafana.start() || lumeno.start()) return 1;
  const int dashboards = 5000;
  grafana.respond("/api/search", 200, bench::demoDashboards(dashboards));
  bench::serveAnalytics(lumeno);

  auto p = launch();
  devhost::hostSettings settings = bench::devSettings(grafana.port(), lumeno);

  auto stub = grpc::health::v1::Health::NewStub(p->channel());
  report("bare gRPC unary (health check)", hammer(callers, seconds, [&] {
           grpc::ClientContext ctx;
           grpc::health::v1::HealthCheckRequest req;
           req.set_service("plugin");
           grpc::health::v1::HealthCheckResponse resp;
           return stub->Check(&ctx, req, &resp).ok();
         }));
  auto version = devhost::resourceRequest(settings, "GET", "version", "");
  report("/version", hammer(callers, seconds, [&] { return call(*p, version); }));

  auto search = devhost::resourceRequest(settings, "POST", "v2/search", "", {},
                                         R"({"type":"service","labels":["webshop"]})");
  call(*p, search);  // warm the cache
  std::printf("(%d Grafana dashboards in the warm lists)\n", dashboards);
  report("warm /v2/search", hammer(callers, seconds, [&] { return call(*p, search); }));
  // The open search answers with every matching label set on every tagged dashboard, so its
  // figure uses a deployment-sized list (300 dashboards, 60 of them tagged per label type)
  // instead: a new settings version gives an instance whose cache loads it.
  grafana.respond("/api/search", 200, bench::demoDashboards(300));
  settings.lastUpdatedMS = 2;
  auto open =
      devhost::resourceRequest(settings, "POST", "v2/open-search", "", {}, R"({"text":"web"})");
  call(*p, open);
  {
    auto r = p->callResource(open);
    if (r.ok()) std::printf("(open search answer: %zu bytes)\n", r->body.size());
  }
  report("warm /v2/open-search (all types)",
         hammer(callers, seconds, [&] { return call(*p, open); }));

  // Uncached open search with every upstream answering after 200 ms: a new settings version
  // gives a new instance with empty caches each time.
  grafana.delay(200ms);
  lumeno.delay(200ms);
  std::vector<double> coldMS;
  for (int i = 0; i < 5; ++i) {
    settings.lastUpdatedMS = 100 + i;
    auto req =
        devhost::resourceRequest(settings, "POST", "v2/open-search", "", {}, R"({"text":"web"})");
    auto t0 = clk::now();
    if (!call(*p, req)) std::printf("cold search failed\n");
    coldMS.push_back(std::chrono::duration<double, std::milli>(clk::now() - t0).count());
  }
  std::sort(coldMS.begin(), coldMS.end());
  std::printf("uncached open search, 200 ms upstreams: median %.0f ms = %.2f upstream delays\n",
              coldMS[2], coldMS[2] / 200.0);

  // 200 concurrent cold searches of one user.
  settings.lastUpdatedMS = 1000;
  auto req =
      devhost::resourceRequest(settings, "POST", "v2/open-search", "", {}, R"({"text":"web"})");
  size_t g0 = grafana.count("/api/search");
  std::vector<std::pair<std::string, size_t>> before;
  for (const char* path : {"/api/epg_fr/labels/services/", "/api/epg_fr/labels/locations/",
                           "/api/epg_fr/monitoring_points/", "/api/epg_fr/known_tcp_protocols/",
                           "/api/epg_fr/known_udp_protocols/", "/influxdb/query"}) {
    before.emplace_back(path, lumeno.count(path));
  }
  std::vector<std::thread> burst;
  std::atomic<int> ok{0};
  for (int i = 0; i < 200; ++i) burst.emplace_back([&] { ok += call(*p, req) ? 1 : 0; });
  for (auto& t : burst) t.join();
  std::printf("200 concurrent cold searches of one user: %d ok; Grafana calls %zu", ok.load(),
              grafana.count("/api/search") - g0);
  for (const auto& [path, n] : before)
    std::printf("; %s %zu", path.c_str(), lumeno.count(path) - n);
  std::printf("\n");
  p->stop();
  return 0;
}
