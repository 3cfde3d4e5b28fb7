/*
 * Runs the label search in two steps: the matches are collected first, pointing into the caller's
 * lists, and are then copied out as records that own their text.
 */
#include "plugin/dashboard_search.h"

#include "plugin/dashboard_matcher.h"

namespace plugin {

std::vector<Dashboard> dashboardSearch(const std::vector<Dashboard>& dashboards,
                                       std::string_view searchType,
                                       const std::vector<tagMap>& labelSets) {
  return dashboardSearch(dashboards, searchType, labelSets, nullptr);
}

std::vector<Dashboard> dashboardSearch(const std::vector<Dashboard>& dashboards,
                                       std::string_view searchType,
                                       const std::vector<tagMap>& labelSets,
                                       const std::vector<std::uint8_t>* masks,
                                       const std::vector<linkTemplate>* links) {
  std::vector<dashboardMatch> matches;
  // The search type is also passed as the match type; the matches only view it, so they must be
  // copied before it goes away.
  matchDashboards(dashboards, searchType, searchType, labelSets, masks, links, matches);
  return toDashboards(matches);
}

}  // namespace plugin
