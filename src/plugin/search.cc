#include "plugin/search.h"

#include <chrono>
#include <map>

#include "host/log.h"
#include "host/task_group.h"
#include "plugin/constants.h"
#include "plugin/resources.h"
#include "plugin/scene_db.h"
#include "plugin/typed_search.h"
#include "plugin/upstream_metrics.h"

namespace plugin {

const base::jsonRecordSpec<searchRequest>& searchRequestSpec() {
  static const base::jsonRecordSpec<typesRequest> typesSpec(
      "plugin.typesRequest",
      {
          base::jsonStrings<&typesRequest::List>("list", "[]plugin.SearchType",
                                                 "plugin.SearchType"),
          base::jsonString<&typesRequest::Logical>("logical"),
      });
  static const base::jsonRecordSpec<searchRequest> spec(
      "plugin.searchRequest", {
                                  base::jsonString<&searchRequest::Text>("text"),
                                  base::jsonRecord<&searchRequest::Types>("types", typesSpec),
                                  base::jsonBool<&searchRequest::Favorite>("favorite"),
                              });
  return spec;
}

std::string typesRequestJSON(const typesRequest& t) {
  std::string out;
  base::jsonWriter w(out);
  w.beginObject();
  w.key("list");
  if (t.List.empty()) {
    w.null();
  } else {
    w.beginArray();
    for (const auto& s : t.List) w.string(s);
    w.endArray();
  }
  w.key("logical");
  w.string(t.Logical);
  w.endObject();
  return out;
}

bool isAnalyticsType(std::string_view type) {
  return type == "service" || type == "location" || type == "monitoring_point" ||
         type == "protocol";
}

std::unique_ptr<searchEngine> newSearchEngine(labelResolver& labels, grafanaClient& grafana) {
  return std::make_unique<searchEngine>(labels, grafana);
}

base::result<std::vector<Dashboard>> searchEngine::search(const host::request& req,
                                                         const searchRequest& q) {
  const auto start = std::chrono::steady_clock::now();
  struct totalLog {
    std::chrono::steady_clock::time_point start;
    const std::string& text;
    ~totalLog() { host::logger().debug("search total", {{"ms", elapsedMS(start)}, {"text", text}}); }
  } logOnExit{start, q.Text};

  const std::vector<SearchType>& types =
      q.Types && !q.Types->List.empty() ? q.Types->List : allSearchTypes();
  std::vector<SearchType> labelTypes;
  for (const auto& t : types) {
    if (isAnalyticsType(t)) labelTypes.push_back(t);
  }

  host::taskGroup group(req.ctx);
  // The label lookups see the caller's identity and the group's cancellation, not the body.
  host::request bound;
  bound.method = req.method;
  bound.path = req.path;
  bound.rawQuery = req.rawQuery;
  bound.headers = req.headers;
  bound.ctx = group.ctx();

  std::vector<std::vector<tagMap>> found(labelTypes.size());
  if (!q.Text.empty()) {
    for (size_t i = 0; i < labelTypes.size(); ++i) {
      group.go([&, i]() {
        found[i] = labels_.lookup(bound, labelTypes[i], q.Text);
        return base::error();
      });
    }
  }
  std::shared_ptr<const dashboardList> fetched;
  group.run([&]() {
    auto got = grafana_.fetchDashboards(group.ctx(), extractAuth(req));
    if (!got.ok()) return got.err();
    fetched = *got;
    return base::error();
  });
  if (base::error err = group.wait()) {
    host::logger().error("fetchJsonDashboards failed", {{"error", err}});
    return base::wrapError("failed to fetch dashboards", err);
  }

  std::map<SearchType, std::vector<tagMap>> labelSets;
  for (size_t i = 0; i < labelTypes.size(); ++i) labelSets[labelTypes[i]] = std::move(found[i]);

  std::vector<Dashboard> sceneList;
  for (auto& d : getSceneDashboards()) {
    if (!q.Favorite || d.IsStarred) sceneList.push_back(std::move(d));
  }
  std::vector<Dashboard> grafanaList;
  grafanaList.reserve(fetched->size());
  for (const auto& jd : *fetched) {
    if (!q.Favorite || jd.IsStarred) grafanaList.push_back(toDashboard(jd));
  }

  if (q.Text.empty()) {
    if (!q.Favorite) return std::vector<Dashboard>{};
    std::vector<Dashboard> out = std::move(sceneList);
    out.insert(out.end(), std::make_move_iterator(grafanaList.begin()),
               std::make_move_iterator(grafanaList.end()));
    return out;
  }

  typedSearch ts(q.Text, sceneList, grafanaList, std::move(labelSets));
  std::vector<Dashboard> sceneResults;
  std::vector<Dashboard> grafanaResults;
  for (const auto& t : types) {
    auto [s, g] = ts.search(t);
    sceneResults.insert(sceneResults.end(), std::make_move_iterator(s.begin()),
                        std::make_move_iterator(s.end()));
    grafanaResults.insert(grafanaResults.end(), std::make_move_iterator(g.begin()),
                          std::make_move_iterator(g.end()));
  }
  sceneResults.insert(sceneResults.end(), std::make_move_iterator(grafanaResults.begin()),
                      std::make_move_iterator(grafanaResults.end()));
  return sceneResults;
}

}  // namespace plugin
