// The body of "/v2/open-search": decoding, the types record as logged, the log line, and the
// typed search of the decoded text over the scene pages and a Grafana list, with label sets
// found by the label matching rule. Checks that what we write is canonical JSON that reads back
// to what was written, and that the per-list lower-cased titles and type masks give the same
// results as working them out per call.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string_view>

#include "base/json_reader.h"
#include "base/text.h"
#include "base/text_index.h"
#include "fuzz_support.h"
#include "host/log.h"
#include "plugin/constants.h"
#include "plugin/route.h"
#include "plugin/scene_db.h"
#include "plugin/search.h"
#include "plugin/simple_resolver.h"
#include "plugin/typed_search.h"

namespace {

// Label sets as the resolvers would find them among a few known values and the text itself.
std::map<plugin::SearchType, std::vector<plugin::tagMap>> labelSetsFor(const std::string& text) {
  const std::vector<std::string> values = {"webshop", "Web API", "db-primary",
                                           "Zürich",  text,      "WEBSHOP"};
  std::map<plugin::SearchType, std::vector<plugin::tagMap>> sets;
  for (const char* type : {"service", "location", "monitoring_point"}) {
    sets[type] = plugin::filterAndMap(values, text, type);
  }
  sets["protocol"] = {{{"transport", "TCP"}, {"protocol", text}},
                      {{"transport", "UDP"}, {"protocol", "dns"}}};
  return sets;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  plugin::searchRequest req;
  if (base::error err =
          base::decodeJSONBody(body, plugin::maxBodyBytes, req, plugin::searchRequestSpec())) {
    fuzz::checkErrorAnswer(400, "invalid request body: " + err.text());
    return 0;
  }
  const auto& known = plugin::allSearchTypes();
  std::string typesJSON = "null";
  if (req.Types) {
    for (const auto& t : req.Types->List) {
      if (std::find(known.begin(), known.end(), t) == known.end()) {
        fuzz::checkErrorAnswer(400, "unknown search type: " + t);
        return 0;
      }
    }
    typesJSON = plugin::typesRequestJSON(*req.Types);
    fuzz::checkCanonicalJSON(typesJSON, "types record");
  }
  fuzz::checkCanonicalJSON(
      host::log::format(
          host::logLevel::debug, "open-search",
          {{"text", req.Text}, {"types", host::rawJSON{typesJSON}}, {"favorite", req.Favorite}}),
      "log line");
  if (req.Text.empty()) return 0;

  const std::vector<plugin::Dashboard> scene = plugin::getSceneDashboards();
  const std::vector<plugin::Dashboard>& grafana = fuzz::grafanaFixture();
  // Each list's parts, worked out once as the engine does.
  struct listParts {
    base::textIndex lowerTitles;
    std::vector<std::uint8_t> masks;
    std::vector<plugin::dashboardJSON> written;
    std::vector<plugin::linkTemplate> links;
    explicit listParts(const std::vector<plugin::Dashboard>& list) {
      for (const auto& d : list) {
        lowerTitles.add(base::toLowerUnicode(d.Title));
        masks.push_back(plugin::searchTypeMask(d));
        written.push_back(plugin::writeDashboardParts(d));
        links.push_back(plugin::makeLinkTemplate(d));
      }
    }
    plugin::listIndexes indexes() const { return {&lowerTitles, &masks, &links}; }
  };
  const listParts sceneParts(scene);
  const listParts grafanaParts(grafana);
  plugin::typedSearch memoised(req.Text, scene, grafana, labelSetsFor(req.Text),
                               grafanaParts.indexes(), sceneParts.indexes());
  plugin::typedSearch direct(req.Text, scene, grafana, labelSetsFor(req.Text));

  const std::vector<plugin::SearchType>& types =
      req.Types && !req.Types->List.empty() ? req.Types->List : known;
  std::vector<plugin::Dashboard> answer;
  std::vector<plugin::dashboardMatch> matches;
  for (const auto& t : types) {
    auto [sm, gm] = memoised.search(t);
    auto [s2, g2] = direct.search(t);
    const std::vector<plugin::Dashboard> s = plugin::toDashboards(sm);
    const std::vector<plugin::Dashboard> g = plugin::toDashboards(gm);
    fuzz::checkSameDashboards(s, plugin::toDashboards(s2),
                              "scene matches with per-list titles, masks and links");
    fuzz::checkSameDashboards(g, plugin::toDashboards(g2),
                              "Grafana matches with per-list titles, masks and links");
    answer.insert(answer.end(), s.begin(), s.end());
    answer.insert(answer.end(), g.begin(), g.end());
    for (plugin::dashboardMatch& m : sm)
      m.written = &sceneParts.written[m.dashboard - scene.data()];
    matches.insert(matches.end(), sm.begin(), sm.end());
    for (plugin::dashboardMatch& m : gm) {
      m.written = &grafanaParts.written[m.dashboard - grafana.data()];
    }
    matches.insert(matches.end(), gm.begin(), gm.end());
  }
  const std::string written = fuzz::checkedDashboardsJSON(answer, "/v2/open-search answer");
  // The matches write the bytes of the records they stand for (the Grafana ones from their
  // pre-written parts).
  std::string fromMatches;
  base::jsonWriter json(fromMatches);
  json.beginArray();
  for (const plugin::dashboardMatch& m : matches) plugin::writeDashboard(json, m);
  json.endArray();
  fuzz::checkEqual(fromMatches, written, "matches written directly, against their records");
  return 0;
}
