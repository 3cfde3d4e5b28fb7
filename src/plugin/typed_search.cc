#include "plugin/typed_search.h"

#include "base/ip.h"
#include "base/text.h"
#include "plugin/constants.h"

namespace plugin {

matchPair tagsSearch(const std::vector<Dashboard>& sceneList,
                     const std::vector<Dashboard>& grafanaList, const SearchType& type,
                     const std::vector<tagMap>& labelSets,
                     const std::vector<std::uint8_t>* grafanaTypeMasks,
                     const std::vector<linkTemplate>* grafanaLinks,
                     std::vector<labelsJSON>* labelTexts) {
  const searchTypeInfo* info = findSearchType(type);
  if (info == nullptr) return {};
  matchPair found;
  matchDashboards(sceneList, type, info->name, labelSets, nullptr, nullptr, found.first,
                  labelTexts);
  matchDashboards(grafanaList, type, info->name, labelSets, grafanaTypeMasks, grafanaLinks,
                  found.second, labelTexts);
  return found;
}

matchPair typedSearch::search(const SearchType& type) const {
  if (type == "ip") return ipSearch();
  if (type == "title") return titleSearch();
  if (isAnalyticsType(type)) {
    auto it = labelSets_.find(type);
    if (it == labelSets_.end() || it->second.empty()) return {};
    return tagsSearch(sceneList_, grafanaList_, type, it->second, grafanaTypeMasks_, grafanaLinks_,
                      &labelTexts_[type]);
  }
  return {};
}

matchPair typedSearch::titleSearch() const {
  const std::string needle = base::toLowerUnicode(text_);
  auto scan = [&needle](const std::vector<Dashboard>& list, const base::textIndex* lowerTitles) {
    std::vector<dashboardMatch> out;
    auto take = [&](std::size_t i) {
      const Dashboard& d = list[i];
      if (!zeroSearchTags(d)) return;
      dashboardMatch& m = out.emplace_back();
      m.dashboard = &d;
      m.matchType = "title";
      m.ownLabels.emplace("title", d.Title);
    };
    if (lowerTitles != nullptr) {
      lowerTitles->forEachContaining(needle, take);
    } else {
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (base::toLowerUnicode(list[i].Title).find(needle) != std::string::npos) take(i);
      }
    }
    return out;
  };
  return {scan(sceneList_, nullptr), scan(grafanaList_, grafanaLowerTitles_)};
}

matchPair typedSearch::ipSearch() const {
  if (!base::isValidIPText(text_)) return {};
  return tagsSearch(sceneList_, grafanaList_, "ip", ipLabels_, grafanaTypeMasks_, grafanaLinks_,
                    &labelTexts_["ip"]);
}

}  // namespace plugin
