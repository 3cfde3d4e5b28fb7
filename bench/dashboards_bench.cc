// A Grafana answer of 50,000 dashboards: reading and filtering it beside simdjson's bare parse of
// the same bytes; `dashboardSearch` over the converted list; and the whole "/v2/search" handler
// with a warm dashboard cache, in process (no gRPC).
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "fakes/upstream.h"
#include "plugin/constants.h"
#include "plugin/dashboards.h"
#include "plugin/search_handler.h"

namespace {

constexpr int kDashboards = 50000;

const std::string& answer() {
  static const std::string doc = [] {
    std::string out;
    base::jsonWriter w(out);
    w.beginArray();
    for (int i = 0; i < kDashboards; ++i) {
      const std::string n = std::to_string(i);
      w.beginObject();
      w.key("id"); w.int64(i);
      w.key("uid"); w.string(i % 1000 == 0 ? "tbst_ip_service" : "uid-" + n);
      w.key("title"); w.string("Service overview " + n);
      w.key("uri"); w.string("db/service-overview-" + n);
      w.key("url"); w.string("/d/uid-" + n + "/service-overview-" + n);
      w.key("type"); w.string("dash-db");
      w.key("tags"); w.beginArray(); w.string(i % 2 ? "search-service" : "search-ip");
      w.string("network"); w.endArray();
      w.key("isStarred"); w.boolean(i % 7 == 0);
      w.key("folderId"); w.int64(i % 40);
      w.key("folderUid"); w.string("folder-" + std::to_string(i % 40));
      w.key("folderTitle"); w.string("Folder " + std::to_string(i % 40));
      w.key("folderUrl"); w.string("/dashboards/f/folder-" + std::to_string(i % 40));
      w.key("sortMeta"); w.int64(0);
      w.endObject();
    }
    w.endArray();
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

void BM_ReadAndFilterGrafanaAnswer(benchmark::State& state) {
  const std::string& doc = answer();
  for (auto _ : state) {
    std::vector<plugin::JsonDashboard> all;
    base::error err = base::unmarshalJSONArray(doc, all, plugin::jsonDashboardSpec(),
                                               "[]plugin.JsonDashboard");
    if (err) state.SkipWithError(err.text().c_str());
    std::vector<plugin::JsonDashboard> kept;
    kept.reserve(all.size());
    for (auto& d : all) {
      if (!plugin::isExcludedDashboardUID(d.UID)) kept.push_back(std::move(d));
    }
    benchmark::DoNotOptimize(kept.data());
  }
  state.SetBytesProcessed(state.iterations() * doc.size());
}
BENCHMARK(BM_ReadAndFilterGrafanaAnswer)->Unit(benchmark::kMillisecond);

std::vector<plugin::Dashboard> converted() {
  std::vector<plugin::JsonDashboard> all;
  (void)base::unmarshalJSONArray(answer(), all, plugin::jsonDashboardSpec(),
                                 "[]plugin.JsonDashboard");
  std::vector<plugin::Dashboard> out;
  for (const auto& d : all) out.push_back(plugin::toDashboard(d));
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
    (*handler)->handleSearch(w, req);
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
