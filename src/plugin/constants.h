// Constant tables of the current search routes. Built once, read-only afterwards; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace plugin {

// The six search types, in the order their results are wanted by default.
const std::vector<std::string>& allSearchTypes();

// The details dashboards an exact search targets when the request names none (empty for a type
// without details dashboard).
const std::vector<std::string>& detailsDashboardUIDs(std::string_view searchType);

// Grafana dashboards that never appear in results of the current routes (compared exactly).
bool isExcludedDashboardUID(std::string_view uid);
// All of them, in table order (55 UIDs).
const std::vector<std::string_view>& excludedDashboardUIDs();

}  // namespace plugin
