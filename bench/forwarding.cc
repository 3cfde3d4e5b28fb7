// Cost of forwarding a caller's headers: the plugin binary's CPU time for one legacy
// "/open-search" call that names all seven typed keys (seven Grafana requests, each carrying the
// caller's headers), at several counts of small incoming headers. The plugin runs as Grafana runs
// it (devhost's client) against a fake Grafana at 127.0.0.1:3000 that answers "[]" at once. Not a
// test: run it by hand, with nothing else on port 3000.
//
//   build/release/forwarding [--counts 10000,20000,40000] [--rounds 3] [--plugin PATH]
//
// For each count, `rounds` calls one after another: the process's user + system CPU time over
// each call, from /proc/<pid>/stat (clock ticks, 10 ms) and, finer, from the run time of each of
// its threads in /proc/<pid>/task/*/schedstat (nanoseconds; the plugin's threads live as long as
// it does). The line shows the least and the median of each, the incoming headers' size, and
// whether Grafana got every header on each of its seven requests. Last, the ratio of
// each count's least run time to the count before it's (doubling the count should about double
// it).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "devhost/devhost_lib.h"
#include "fakes/legacy_grafana.h"
#include "support.h"

namespace {

struct options {
  std::vector<int> counts{10000, 20000, 40000};
  int rounds = 3;
  std::string plugin = testsupport::pluginBinary();
};

std::vector<int> parseCounts(const char* text) {
  std::vector<int> out;
  for (const char* p = text; *p != '\0';) {
    char* end = nullptr;
    const long n = std::strtol(p, &end, 10);
    if (end == p || n <= 0) {
      std::fprintf(stderr, "bad --counts: %s\n", text);
      std::exit(2);
    }
    out.push_back(static_cast<int>(n));
    p = *end == ',' ? end + 1 : end;
  }
  return out;
}

options parseArgs(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    const bool hasValue = i + 1 < argc;
    if (std::strcmp(argv[i], "--counts") == 0 && hasValue) {
      o.counts = parseCounts(argv[++i]);
    } else if (std::strcmp(argv[i], "--rounds") == 0 && hasValue) {
      o.rounds = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--plugin") == 0 && hasValue) {
      o.plugin = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--counts N,N,...] [--rounds N] [--plugin PATH]\n", argv[0]);
      std::exit(2);
    }
  }
  return o;
}

// `n` headers "X-Fwd-<i>: v", about 15 bytes each on the wire.
std::map<std::string, std::vector<std::string>> smallHeaders(int n, size_t& bytes) {
  std::map<std::string, std::vector<std::string>> out;
  bytes = 0;
  for (int i = 0; i < n; ++i) {
    std::string name = "X-Fwd-" + std::to_string(i);
    std::string value = "v";
    bytes += name.size() + value.size() + 4;  // ": " and CRLF
    out.emplace(std::move(name), std::vector<std::string>{std::move(value)});
  }
  return out;
}

// Nanoseconds the threads of `pid` have run, in seconds.
double threadRunSeconds(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  double ns = 0;
  for (const auto& task : std::filesystem::directory_iterator(dir)) {
    std::ifstream f(task.path() / "schedstat");
    double run = 0;
    if (f >> run) ns += run;
  }
  return ns / 1e9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const options o = parseArgs(argc, argv);
  fakes::legacyGrafana grafana;
  if (base::error err = grafana.start()) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  auto plugin = bench::launchQuiet(o.plugin);
  const devhost::hostSettings settings;
  const std::string query =
      "title=a&ip=10.1.2.3&service=web&location=lab&monitoring_point=mp&protocol=tcp.http&"
      "conversation=c";

  std::printf("%8s %9s %10s %10s %12s %12s  %s\n", "headers", "KiB", "least s", "median s",
              "least run s", "median run s", "forwarded");
  std::vector<std::pair<int, double>> least;
  for (int n : o.counts) {
    size_t bytes = 0;
    const auto headers = smallHeaders(n, bytes);
    const auto req = devhost::resourceRequest(settings, "GET", "open-search", query, headers);
    std::vector<double> cpu;
    std::vector<double> run;
    bool forwarded = true;
    for (int round = 0; round < o.rounds; ++round) {
      const size_t before = grafana.requests().size();
      const double start = bench::readProcess(plugin->pid()).cpuSeconds;
      const double runStart = threadRunSeconds(plugin->pid());
      auto r = plugin->callResource(req);
      const double runEnd = threadRunSeconds(plugin->pid());
      const double end = bench::readProcess(plugin->pid()).cpuSeconds;
      if (!r.ok() || r->status != 200) {
        std::fprintf(
            stderr, "call with %d headers failed: %s\n", n,
            r.ok() ? (std::to_string(r->status) + " " + r->body).c_str() : r.err().text().c_str());
        return 1;
      }
      cpu.push_back(end - start);
      run.push_back(runEnd - runStart);
      const auto seen = grafana.requests();
      forwarded = forwarded && seen.size() == before + 7;
      for (size_t i = before; i < seen.size(); ++i) {
        const auto& got = seen[i].headers;
        forwarded = forwarded && got.contains("X-Fwd-0") &&
                    seen[i].header("X-Fwd-" + std::to_string(n - 1)) == "v" &&
                    std::count_if(got.begin(), got.end(),
                                  [](const auto& e) { return e.first.starts_with("X-Fwd-"); }) == n;
      }
    }
    const double low = *std::min_element(cpu.begin(), cpu.end());
    const double lowRun = *std::min_element(run.begin(), run.end());
    least.emplace_back(n, lowRun);
    std::printf("%8d %9.0f %10.3f %10.3f %12.4f %12.4f  %s\n", n, static_cast<double>(bytes) / 1024,
                low, median(cpu), lowRun, median(run),
                forwarded ? "all, on 7 requests" : "NOT ALL");
  }
  for (size_t i = 1; i < least.size(); ++i) {
    const auto& [n, low] = least[i];
    const auto& [prevN, prevLow] = least[i - 1];
    std::printf("least run time at %d headers / at %d: %.2f\n", n, prevN,
                prevLow > 0 ? low / prevLow : 0.0);
  }
  return 0;
}
