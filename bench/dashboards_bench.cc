// A Grafana answer of 50,000 dashboards: reading and filtering it (decodeDashboards, and the
// Go-compatible reader alone) beside simdjson's bare parse of the same bytes, and the ratio of the
// two in CPU time; `dashboardSearch` over the converted list; the whole "/v2/search" handler
// with a warm dashboard cache, in process (no gRPC); and the per-result work of a large open-search
// answer.
#include <benchmark/benchmark.h>
#include <simdjson.h>
#include <sys/resource.h>
#include <time.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "fakes/upstream.h"
#include "host/async.h"
#include "plugin/constants.h"
#include "plugin/dashboard_json.h"
#include "plugin/dashboard_list.h"
#include "plugin/dashboard_matcher.h"
#include "plugin/dashboard_search.h"
#include "plugin/search_handler.h"

namespace {

constexpr int dashboardCount = 50000;

const std::string& answer() {
  static const std::string doc = [] {
    std::string out;
    base::jsonWriter w(out);
    w.beginArray();
    for (int i = 0; i < dashboardCount; ++i) {
      const std::string n = std::to_string(i);
      w.beginObject();
      w.key("id");
      w.int64(i);
      w.key("uid");
      w.string(i % 1000 == 0 ? "tbst_ip_service" : "uid-" + n);
      w.key("title");
      w.string("Service overview " + n);
      w.key("uri");
      w.string("db/service-overview-" + n);
      w.key("url");
      w.string("/d/uid-" + n + "/service-overview-" + n);
      w.key("type");
      w.string("dash-db");
      w.key("tags");
      w.beginArray();
      w.string(i % 2 ? "search-service" : "search-ip");
      w.string("network");
      w.endArray();
      w.key("isStarred");
      w.boolean(i % 7 == 0);
      w.key("folderId");
      w.int64(i % 40);
      w.key("folderUid");
      w.string("folder-" + std::to_string(i % 40));
      w.key("folderTitle");
      w.string("Folder " + std::to_string(i % 40));
      w.key("folderUrl");
      w.string("/dashboards/f/folder-" + std::to_string(i % 40));
      w.key("sortMeta");
      w.int64(0);
      w.endObject();
    }
    w.endArray();
    // Room for simdjson's padding, so that its parser does not copy the answer first.
    out.reserve(out.size() + simdjson::SIMDJSON_PADDING);
    return out;
  }();
  return doc;
}

void BM_SimdjsonBareParse(benchmark::State& state) {
  simdjson::dom::parser parser;
  const std::string& doc = answer();
  for (auto _ : state) {
    auto el = parser.parse(doc);
    benchmark::DoNotOptimize(el.error());
  }
  state.SetBytesProcessed(state.iterations() * doc.size());
}
BENCHMARK(BM_SimdjsonBareParse)->Unit(benchmark::kMillisecond);

double threadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Page faults of the process so far (this benchmark runs on one thread).
double pageFaults() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_minflt + ru.ru_majflt);
}

// The answer as the Grafana client holds it once it has arrived: a string of its own, with the
// spare capacity a growing string has.
std::string arrived() {
  const std::string& doc = answer();
  std::string copy;
  copy.reserve(doc.size() + simdjson::SIMDJSON_PADDING);
  copy = doc;
  return copy;
}

// What the Grafana client does with an answer: read it and drop the excluded dashboards. The
// list is handed back to be freed outside the measured time, with the answer it holds (freeing
// the answer is not part of reading it, and the old reader freed it too).
bool readAndFilter(benchmark::State& state, std::string body,
                   std::optional<plugin::dashboardList>& out) {
  base::result<plugin::dashboardList> list = plugin::decodeDashboards(std::move(body));
  if (!list.ok()) {
    state.SkipWithError(list.err().text().c_str());
    return false;
  }
  out.emplace(std::move(*list));
  return true;
}

void BM_ReadAndFilterGrafanaAnswer(benchmark::State& state) {
  const std::string& doc = answer();
  double faults = 0;
  std::optional<plugin::dashboardList> list;
  for (auto _ : state) {
    state.PauseTiming();
    list.reset();
    std::string body = arrived();
    state.ResumeTiming();
    const double f0 = pageFaults();
    if (!readAndFilter(state, std::move(body), list)) break;
    faults += pageFaults() - f0;
  }
  state.counters["faults"] = faults / static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * doc.size());
}
BENCHMARK(BM_ReadAndFilterGrafanaAnswer)->Unit(benchmark::kMillisecond);

// The same with the Go-compatible reader alone (what any answer it cannot read exactly costs).
void BM_ReadAndFilterGoReader(benchmark::State& state) {
  const std::string& doc = answer();
  for (auto _ : state) {
    base::result<plugin::dashboardList> list = plugin::decodeDashboardsGoReader(doc);
    if (!list.ok()) state.SkipWithError(list.err().text().c_str());
    benchmark::DoNotOptimize(list.ok());
  }
  state.SetBytesProcessed(state.iterations() * doc.size());
}
BENCHMARK(BM_ReadAndFilterGoReader)->Unit(benchmark::kMillisecond);

// Both in turn in every iteration, so that both meet the same machine (on a busy one the two
// benchmarks above can run minutes apart): "bare_ms" and "ours_ms" are CPU milliseconds per
// answer, "ratio" is ours / bare, "ours_faults" the page faults of ours per answer. The bare parse
// runs twice and only the second is counted, so that it is measured warm, as above, and ours
// meets the caches the bare parse left.
void BM_ReadAndFilterVsBareParse(benchmark::State& state) {
  simdjson::dom::parser parser;
  const std::string& doc = answer();
  double bare = 0;
  double ours = 0;
  double faults = 0;
  std::optional<plugin::dashboardList> list;
  for (auto _ : state) {
    list.reset();
    std::string body = arrived();
    benchmark::DoNotOptimize(parser.parse(doc).error());
    const double t0 = threadCPUSeconds();
    benchmark::DoNotOptimize(parser.parse(doc).error());
    const double t1 = threadCPUSeconds();
    const double f1 = pageFaults();
    if (!readAndFilter(state, std::move(body), list)) break;
    const double t2 = threadCPUSeconds();
    bare += t1 - t0;
    ours += t2 - t1;
    faults += pageFaults() - f1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["bare_ms"] = bare / n * 1e3;
  state.counters["ours_ms"] = ours / n * 1e3;
  state.counters["ratio"] = bare > 0 ? ours / bare : 0;
  state.counters["ours_faults"] = faults / n;
}
BENCHMARK(BM_ReadAndFilterVsBareParse)->Unit(benchmark::kMillisecond);

std::vector<plugin::Dashboard> converted() {
  base::result<plugin::dashboardList> list = plugin::decodeDashboards(answer());
  std::vector<plugin::Dashboard> out;
  if (!list.ok()) return out;
  for (const auto& d : *list) out.push_back(plugin::toDashboard(d));
  return out;
}

void BM_DashboardSearchOverAll(benchmark::State& state) {
  const std::vector<plugin::Dashboard> list = converted();
  const std::vector<plugin::tagMap> labels = {{{"service", "webshop"}}};
  for (auto _ : state) {
    auto got = plugin::dashboardSearch(list, "service", labels);
    benchmark::DoNotOptimize(got.data());
  }
}
BENCHMARK(BM_DashboardSearchOverAll)->Unit(benchmark::kMillisecond);

// The per-result work of a large open-search answer, in process: matching 8,000 dashboards, 21 of
// them service dashboards, against 111 service label sets (2,331 results, as growth's large
// "svc-123" search), each result written from its pre-written parts as it is matched, as the
// engine does.
void BM_MatchAndWriteLargeAnswer(benchmark::State& state) {
  std::vector<plugin::Dashboard> list;
  for (int i = 0; i < 8000; ++i) {
    const std::string n = std::to_string(i);
    plugin::Dashboard d;
    d.UID = "uid-" + n;
    d.Title = "Overview " + n;
    d.URL = "/d/uid-" + n + "/overview-" + n + "?orgId=1";
    d.Type = std::string(plugin::typeDashDB);
    d.Tags = {i % 381 == 0 ? "search-service" : "search-location", "network"};
    d.FolderUID = "folder-" + std::to_string(i % 50);
    d.FolderTitle = "Folder " + std::to_string(i % 50);
    list.push_back(std::move(d));
  }
  std::vector<std::uint8_t> masks;
  std::vector<plugin::linkTemplate> links;
  std::vector<plugin::dashboardJSON> written;
  for (const auto& d : list) {
    masks.push_back(plugin::searchTypeMask(d));
    links.push_back(plugin::makeLinkTemplate(d));
    written.push_back(plugin::writeDashboardParts(d));
  }
  std::vector<plugin::tagMap> labelSets;
  for (int i = 0; i < 111; ++i) labelSets.push_back({{"service", "svc-123" + std::to_string(i)}});
  std::size_t results = 0;
  for (auto _ : state) {
    std::vector<plugin::labelsJSON> labelTexts;
    plugin::dashboardMatcher matcher(list, "service", "service", labelSets, &masks, &links,
                                     &written, &labelTexts);
    std::string out;
    out.reserve(std::size_t{1} << 20);
    base::jsonWriter w(out);
    w.beginArray();
    for (plugin::dashboardMatch m; matcher.next(m); ++results) plugin::writeDashboard(w, m);
    w.endArray();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["results"] =
      static_cast<double>(results) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_MatchAndWriteLargeAnswer)->Unit(benchmark::kMicrosecond);

class recorder final : public host::responseWriter {
 public:
  host::headerMap& header() override { return headers; }
  void writeHeader(int s) override { status = s; }
  void write(std::string_view d) override { body.append(d); }
  host::headerMap headers;
  int status = 200;
  std::string body;
};

void searchBench(benchmark::State& state, const std::string& body) {
  fakes::upstream grafana;
  if (grafana.start()) {
    state.SkipWithError("fake Grafana did not start");
    return;
  }
  grafana.respond("/api/search", 200, answer());
  plugin::devConfig cfg;
  cfg.GrafanaPort = std::to_string(grafana.port());
  auto handler = plugin::newSearchHandler(cfg);
  host::request req;
  req.method = "POST";
  req.path = "/v2/search";
  req.body = body;
  for (auto _ : state) {
    recorder w;
    host::syncWait((*handler)->handleSearch(w, req));
    if (w.status != 200) state.SkipWithError(w.body.c_str());
    benchmark::DoNotOptimize(w.body.data());
  }
}

// The default target (the details dashboard): the common call of the pages.
void BM_WarmSearchRouteDetails(benchmark::State& state) {
  searchBench(state, R"({"type":"service","labels":["webshop","db"]})");
}
BENCHMARK(BM_WarmSearchRouteDetails)->Unit(benchmark::kMicrosecond);

// "all": every one of the 25,000 service dashboards is a result.
void BM_WarmSearchRouteAll(benchmark::State& state) {
  searchBench(state, R"({"type":"service","labels":["webshop"],"dashboardUIDs":["all"]})");
}
BENCHMARK(BM_WarmSearchRouteAll)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
