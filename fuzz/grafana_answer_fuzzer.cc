// Grafana's dashboard search answer, through the decoder of the current routes' client and the
// legacy one's, then through every label search and the title search, whose links are filled
// with awkward label values. Checks that both decoders accept and refuse the same documents,
// that results read back from JSON as written, and that the per-list titles, type masks and
// parsed links give the same results as working them out per call.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string_view>

#include "base/text.h"
#include "base/text_index.h"
#include "fuzz_support.h"
#include "plugin/dashboard_search.h"
#include "plugin/grafana_client.h"
#include "plugin/typed_search.h"
#include "plugin/v1/handler.h"
#include "plugin/v1/json_search.h"

namespace {

const std::vector<plugin::tagMap>& labelSets(std::string_view type) {
  static const std::map<std::string_view, std::vector<plugin::tagMap>> sets = {
      {"ip", {{{"ip", "10.0.0.1"}}, {{"ip", "fe80::1"}}}},
      {"service", {{{"service", "web api"}}, {{"service", "a&b=c#d/e:f?<g>%zz"}}}},
      {"location", {{{"location", "Zürich \xff"}}}},
      {"monitoring_point", {{{"monitoring_point", ""}}}},
      {"protocol", {{{"transport", "TCP"}, {"protocol", "http"}}}},
  };
  return sets.at(type);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  base::result<plugin::dashboardList> current =
      plugin::dashboardsFromGrafanaAnswer(std::string(body));
  base::result<std::vector<plugin::v1::JsonDashboard>> legacy =
      plugin::v1::decodeJsonDashboards(body);
  if (current.ok() != legacy.ok()) {
    fuzz::fail("the two Grafana decoders disagree", current.ok() ? "ok" : current.err().text(),
               legacy.ok() ? "ok" : legacy.err().text());
  }
  if (!current.ok()) return 0;

  std::vector<plugin::Dashboard> list;
  base::textIndex lowerTitles;
  std::vector<std::uint8_t> masks;
  std::vector<plugin::linkTemplate> links;
  for (const auto& jd : *current) {
    list.push_back(plugin::toDashboard(jd));
    lowerTitles.add(base::toLowerUnicode(jd.Title));
    masks.push_back(plugin::searchTypeMask(list.back()));
    links.push_back(plugin::makeLinkTemplate(list.back()));
  }
  std::vector<plugin::Dashboard> answer;
  for (std::string_view type : {"ip", "service", "location", "monitoring_point", "protocol"}) {
    std::vector<plugin::Dashboard> found =
        plugin::dashboardSearch(list, type, labelSets(type), &masks, &links);
    fuzz::checkSameDashboards(found, plugin::dashboardSearch(list, type, labelSets(type)),
                              "search with type masks and links parsed once");
    answer.insert(answer.end(), found.begin(), found.end());
  }
  const std::vector<plugin::Dashboard> noScenes;
  for (std::string_view text : {"e", "DETAILS", "ß"}) {
    // The matches point into their search: both searches live as long as their matches.
    const plugin::typedSearch indexed(std::string(text), noScenes, list, {}, {&lowerTitles});
    const plugin::typedSearch scanned(std::string(text), noScenes, list, {});
    auto [s, g] = indexed.search("title");
    auto [s2, g2] = scanned.search("title");
    const std::vector<plugin::Dashboard> found = plugin::toDashboards(g);
    fuzz::checkSameDashboards(found, plugin::toDashboards(g2),
                              "title search with per-list lower-cased titles");
    answer.insert(answer.end(), found.begin(), found.end());
  }
  fuzz::checkedDashboardsJSON(answer, "results from Grafana's list");

  for (std::string_view type : {"", "title", "service", "protocol", "conversation"}) {
    auto filled = plugin::v1::applySearchValues(*legacy, type, {"web api", "tcp.dns", "a.b.c"});
    if (!filled.ok()) continue;
    fuzz::checkCanonicalJSON(plugin::v1::encodeDashboards(*filled), "legacy results");
  }
  return 0;
}
