// Constant tables of the current search routes. Built once, read-only afterwards; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace plugin {

// What the routes know of one search type.
struct searchTypeInfo {
  std::string name;  // "title", "ip", ...
  // The dashboard tags whose values a result of this type fills ("transport" and "protocol" for
  // "protocol"); empty for "title".
  std::vector<std::string> tags;
  // The details dashboard an exact search targets when the request names none; empty for
  // "title", which the exact search refuses.
  std::vector<std::string> detailsUIDs;
  // Label values come from the analytics server and InfluxDB (not "title" or "ip").
  bool analytics = false;
};

// The one table of search types, in the order their results are wanted by default.
const std::vector<searchTypeInfo>& searchTypes();

// The entry of `name`, or nullptr for a name that is no search type.
const searchTypeInfo* findSearchType(std::string_view name);

// The six search type names, in table order.
const std::vector<std::string>& allSearchTypes();

// The types the exact search accepts: every type with a details dashboard ("title" is not one).
const std::vector<std::string>& exactSearchTypes();

// True for the types whose label values come from the analytics server and InfluxDB.
bool isAnalyticsType(std::string_view type);

// The details dashboards an exact search targets when the request names none (empty for a type
// without details dashboard).
const std::vector<std::string>& detailsDashboardUIDs(std::string_view searchType);

// Grafana dashboards that never appear in results of the current routes (compared exactly).
bool isExcludedDashboardUID(std::string_view uid);
// All of them, in table order (55 UIDs).
const std::vector<std::string_view>& excludedDashboardUIDs();

}  // namespace plugin
