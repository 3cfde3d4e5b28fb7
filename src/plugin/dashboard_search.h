// The label search over a dashboard list as records: the results of a dashboardMatcher
// (dashboard_matcher.h) copied out, each with its filled link and its match
// (QueryMatchType = the search type). For callers that want the list itself, such as tests and
// checks of the faster paths; the routes write their matches without copying them.
//
// Pure and thread-safe.
//
//   auto results = dashboardSearch(getSceneDashboards(), "service", {{{"service", "web"}}});
//   // one "Service Details" result whose link ends in var-service=web
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "plugin/dashboard_links.h"
#include "plugin/dashboard_record.h"

namespace plugin {

// One result per (matching dashboard, applicable label set), grouped by dashboard in input
// order, label sets in input order.
std::vector<Dashboard> dashboardSearch(const std::vector<Dashboard>& dashboards,
                                       std::string_view searchType,
                                       const std::vector<tagMap>& labelSets);

// dashboardSearch with `masks` (searchTypeMask of each dashboard, in list order) deciding which
// dashboards fit, and `links` (makeLinkTemplate of each) filling them, when given.
std::vector<Dashboard> dashboardSearch(const std::vector<Dashboard>& dashboards,
                                       std::string_view searchType,
                                       const std::vector<tagMap>& labelSets,
                                       const std::vector<std::uint8_t>* masks,
                                       const std::vector<linkTemplate>* links = nullptr);

}  // namespace plugin
