#include "plugin/typed_search.h"

#include "base/ip.h"
#include "base/text.h"

namespace plugin {

matchPair tagsSearch(const std::vector<Dashboard>& sceneList,
                     const std::vector<Dashboard>& grafanaList, const SearchType& type,
                     const std::vector<tagMap>& labelSets,
                     const std::vector<std::uint8_t>* grafanaTypeMasks) {
  return {dashboardSearch(sceneList, type, labelSets),
          dashboardSearch(grafanaList, type, labelSets, grafanaTypeMasks)};
}

matchPair typedSearch::search(const SearchType& type) const {
  if (type == "ip") return ipSearch();
  if (type == "title") return titleSearch();
  if (type == "service" || type == "location" || type == "monitoring_point" ||
      type == "protocol") {
    auto it = labelSets_.find(type);
    if (it == labelSets_.end() || it->second.empty()) return {};
    return tagsSearch(sceneList_, grafanaList_, type, it->second, grafanaTypeMasks_);
  }
  return {};
}

matchPair typedSearch::titleSearch() const {
  const std::string needle = base::toLowerUnicode(text_);
  auto scan = [&needle](const std::vector<Dashboard>& list,
                        const std::vector<std::string>* lowerTitles) {
    std::vector<Dashboard> out;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const Dashboard& d = list[i];
      if (!zeroSearchTags(d)) continue;
      const bool found = lowerTitles != nullptr
                             ? (*lowerTitles)[i].find(needle) != std::string::npos
                             : base::toLowerUnicode(d.Title).find(needle) != std::string::npos;
      if (!found) continue;
      Dashboard m = d;
      setQueryMatch(m, "title", {{"title", d.Title}});
      out.push_back(std::move(m));
    }
    return out;
  };
  return {scan(sceneList_, nullptr), scan(grafanaList_, grafanaLowerTitles_)};
}

matchPair typedSearch::ipSearch() const {
  if (!base::isValidIPText(text_)) return {};
  return tagsSearch(sceneList_, grafanaList_, "ip", {{{"ip", text_}}}, grafanaTypeMasks_);
}

}  // namespace plugin
