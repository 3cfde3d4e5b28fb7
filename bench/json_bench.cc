// Reading a Grafana search answer of 50,000 dashboards: our binder against simdjson's bare DOM
// parse of the same bytes, and writing the same number of result records.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <string>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace {

// Times three jobs on one generated document: binding it into a vector of records through a table
// of keys and members, parsing it with simdjson, and writing a shorter record for each bound
// dashboard. The document is built once and shared by all three, so their figures rest on the same
// input. The two reading benchmarks report bytes per second; the writing one binds its input
// before the timed loop and reports time only.
struct dash {
  std::int64_t ID = 0;
  std::string UID, Title, URI, URL, Slug, Type;
  std::vector<std::string> Tags;
  bool IsStarred = false;
  std::int64_t FolderID = 0;
  std::string FolderUID, FolderTitle, FolderURL;
  std::int64_t SortMeta = 0;
};

// Compares the raw JSON token, quotes included: true and the three-character token "1" give true,
// while the number 1, null or any other token gives false.
void readFlexible(bool& out, std::string_view raw) { out = raw == "true" || raw == "\"1\""; }

const base::jsonRecordSpec<dash> dashSpec(
    "plugin.JsonDashboard", {
                                base::jsonInt64<&dash::ID>("id"),
                                base::jsonString<&dash::UID>("uid"),
                                base::jsonString<&dash::Title>("title"),
                                base::jsonString<&dash::URI>("uri"),
                                base::jsonString<&dash::URL>("url"),
                                base::jsonString<&dash::Slug>("slug"),
                                base::jsonString<&dash::Type>("type"),
                                base::jsonStrings<&dash::Tags>("tags"),
                                base::jsonCustom<&dash::IsStarred, &readFlexible>("isStarred"),
                                base::jsonInt64<&dash::FolderID>("folderId"),
                                base::jsonString<&dash::FolderUID>("folderUid"),
                                base::jsonString<&dash::FolderTitle>("folderTitle"),
                                base::jsonString<&dash::FolderURL>("folderUrl"),
                                base::jsonInt64<&dash::SortMeta>("sortMeta"),
                            });

const std::string& answer() {
  // The lambda runs on the first call only; later calls return the same string. The benchmarks
  // call this before their timed loops, so generating the text is not measured.
  static const std::string doc = [] {
    std::string out;
    base::jsonWriter w(out);
    w.beginArray();
    for (int i = 0; i < 50000; ++i) {
      const std::string n = std::to_string(i);
      w.beginObject();
      w.key("id");
      w.int64(i);
      w.key("uid");
      w.string("uid-" + n);
      w.key("title");
      w.string("Service overview " + n);
      w.key("uri");
      w.string("db/service-overview-" + n);
      w.key("url");
      w.string("/d/uid-" + n + "/service-overview-" + n);
      w.key("slug");
      w.string("");
      w.key("type");
      w.string("dash-db");
      w.key("tags");
      w.beginArray();
      w.string("search-service");
      w.string("network");
      w.endArray();
      w.key("isStarred");
      w.boolean(i % 7 == 0);
      w.key("folderId");
      // Spreads the dashboards over 50 folders of 1,000 each: i = 123 gets folderId 23,
      // "folder-23" and "Folder 23".
      w.int64(i % 50);
      w.key("folderUid");
      w.string("folder-" + std::to_string(i % 50));
      w.key("folderTitle");
      w.string("Folder " + std::to_string(i % 50));
      w.key("folderUrl");
      w.string("/dashboards/f/folder-" + std::to_string(i % 50) + "/");
      w.key("sortMeta");
      w.int64(0);
      w.endObject();
    }
    w.endArray();
    return out;
  }();
  return doc;
}

void BM_bindDashboards(benchmark::State& state) {
  const std::string& doc = answer();
  for (auto _ : state) {
    // Starts empty in each round, so growing the vector and freeing its records count towards the
    // time.
    std::vector<dash> out;
    base::error err = base::unmarshalJSONArray(doc, out, dashSpec, "[]plugin.JsonDashboard");
    if (err) state.SkipWithError(err.text().c_str());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_bindDashboards)->Unit(benchmark::kMillisecond);

void BM_simdjsonParseOnly(benchmark::State& state) {
  const std::string& doc = answer();
  // simdjson may read a little past the end of its input, so it gets a padded copy, made once
  // outside the timing.
  simdjson::padded_string padded(doc);
  // Reused between rounds, so its buffers are kept; root refers to memory of this parser and is
  // valid only until the next parse.
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element root;
    if (parser.parse(padded).get(root)) state.SkipWithError("parse");
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_simdjsonParseOnly)->Unit(benchmark::kMillisecond);

void BM_writeDashboards(benchmark::State& state) {
  std::vector<dash> list;
  base::unmarshalJSONArray(answer(), list, dashSpec, "[]plugin.JsonDashboard");
  for (auto _ : state) {
    std::string out;
    base::jsonWriter w(out);
    w.beginArray();
    for (const auto& d : list) {
      w.beginObject();
      w.key("uid");
      w.string(d.UID);
      w.key("title");
      w.string(d.Title);
      w.key("url");
      w.string(d.URL + "?var-service=web\u0026x");
      w.key("type");
      w.string(d.Type);
      w.key("tags");
      w.beginArray();
      for (const auto& t : d.Tags) w.string(t);
      w.endArray();
      w.key("isStarred");
      w.boolean(d.IsStarred);
      w.key("folderUid");
      w.string(d.FolderUID);
      w.endObject();
    }
    w.endArray();
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_writeDashboards)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
