/*
 * Matches one search text against the scene and Grafana lists, for one search type at a time.
 * `search` runs `collect` once per list, and `collect` sends the type to title matching or to
 * label matching. Matches hold pointers into the lists and this object, which is why the label
 * values are stored in members.
 */
#include "plugin/typed_search.h"

#include "base/ip.h"
#include "base/text.h"
#include "plugin/constants.h"

namespace plugin {

// An unknown type, a text that is not an IP address, or a type without label sets leaves `out` as
// it was.
void typedSearch::collect(const SearchType& type, side list,
                          std::vector<dashboardMatch>& out) const {
  if (type == "ip") {
    if (base::isValidIPText(text_)) collectTags("ip", ipLabels_, list, out);
  } else if (type == "title") {
    collectTitles(list, out);
  } else if (isAnalyticsType(type)) {
    auto it = labelSets_.find(type);
    if (it != labelSets_.end() && !it->second.empty()) collectTags(type, it->second, list, out);
  }
}

matchPair typedSearch::search(const SearchType& type) const {
  matchPair found;
  collect(type, side::scenes, found.first);
  collect(type, side::grafana, found.second);
  return found;
}

void typedSearch::collectTags(const SearchType& type, const std::vector<tagMap>& labelSets,
                              side list, std::vector<dashboardMatch>& out) const {
  const searchTypeInfo* info = findSearchType(type);
  if (info == nullptr) return;
  // Creates the entry on first use and shares it between both lists. Map nodes do not move, so the
  // pointer survives entries added for other types.
  std::vector<labelsJSON>* texts = &labelTexts_[type];
  const listIndexes& parts = list == side::scenes ? scenes_ : grafana_;
  matchDashboards(list == side::scenes ? sceneList_ : grafanaList_, type, info->name, labelSets,
                  parts.typeMasks, parts.links, out, texts);
}

void typedSearch::collectTitles(side list, std::vector<dashboardMatch>& out) const {
  const std::string needle = base::toLowerUnicode(text_);
  const std::vector<Dashboard>& dashboards = list == side::scenes ? sceneList_ : grafanaList_;
  const base::textIndex* lowerTitles = (list == side::scenes ? scenes_ : grafana_).lowerTitles;
  // Takes a position in the dashboard list, so `lowerTitles` must have been built from the same
  // list in the same order.
  auto take = [&](std::size_t i) {
    const Dashboard& d = dashboards[i];
    if (!zeroSearchTags(d)) return;
    dashboardMatch& m = out.emplace_back();
    m.dashboard = &d;
    m.matchType = "title";
    m.labels = &titleLabels_.emplace_back(tagMap{{"title", d.Title}});
  };
  if (lowerTitles != nullptr) {
    lowerTitles->forEachContaining(needle, take);
  } else {
    // Without an index, each title is lower-cased again on every search.
    for (std::size_t i = 0; i < dashboards.size(); ++i) {
      if (base::toLowerUnicode(dashboards[i].Title).find(needle) != std::string::npos) take(i);
    }
  }
}

matchPair typedSearch::titleSearch() const { return search("title"); }

matchPair typedSearch::ipSearch() const { return search("ip"); }

}  // namespace plugin
