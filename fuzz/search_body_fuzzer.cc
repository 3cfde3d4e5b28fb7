// The body of "/v2/search": decoding, label parsing and the search over the scene pages and a
// Grafana list, as the route runs them. Checks that error answers and result lists are canonical
// JSON that reads back to what was written, and that the per-list type masks pick the same
// dashboards as matching the tags directly.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_reader.h"
#include "fuzz_support.h"
#include "plugin/constants.h"
#include "plugin/dashboard_list.h"
#include "plugin/dashboard_match.h"
#include "plugin/dashboard_search.h"
#include "plugin/route.h"
#include "plugin/scene_db.h"
#include "plugin/search_handler.h"

namespace {

std::vector<plugin::Dashboard> searchWithMasks(const std::vector<plugin::Dashboard>& list,
                                               std::string_view type,
                                               const std::vector<plugin::tagMap>& sets) {
  std::vector<std::uint8_t> masks;
  for (const auto& d : list) masks.push_back(plugin::searchTypeMask(d));
  return plugin::dashboardSearch(list, type, sets, &masks);
}

// The Grafana fixture as the route gets it from the dashboard cache.
const plugin::dashboardList& grafanaList() {
  static const plugin::dashboardList list = [] {
    auto decoded = plugin::decodeDashboards(std::string(fuzz::grafanaFixtureJSON()));
    fuzz::check(decoded.ok(), "the Grafana fixture reads");
    return std::move(*decoded);
  }();
  return list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  plugin::exactSearchRequest req;
  if (base::error err =
          base::decodeJSONBody(body, plugin::maxBodyBytes, req, plugin::exactSearchRequestSpec())) {
    fuzz::checkErrorAnswer(400, "invalid request body: " + err.text());
    return 0;
  }
  const auto& types = plugin::exactSearchTypes();
  if (std::find(types.begin(), types.end(), req.Type) == types.end()) return 0;
  auto sets = plugin::parseLabels(req);
  if (!sets.ok()) {
    fuzz::checkErrorAnswer(400, sets.err().text());
    return 0;
  }

  auto [grafana, scene] =
      plugin::targetDashboards(grafanaList(), plugin::getSceneDashboards(), req);
  std::vector<plugin::tagMap> labelSets(sets->size());
  for (std::size_t j = 0; j < labelSets.size(); ++j) sets->at(j, labelSets[j]);
  std::vector<plugin::Dashboard> answer = plugin::dashboardSearch(scene, req.Type, labelSets);
  std::vector<plugin::Dashboard> fromGrafana =
      plugin::dashboardSearch(grafana, req.Type, labelSets);
  fuzz::checkSameDashboards(searchWithMasks(grafana, req.Type, labelSets), fromGrafana,
                            "search with type masks");
  answer.insert(answer.end(), fromGrafana.begin(), fromGrafana.end());
  fuzz::checkedDashboardsJSON(answer, "/v2/search answer");
  return 0;
}
