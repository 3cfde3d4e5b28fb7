// The older query-string search routes, "/search" and "/open-search".
//
// `V1Handler` parses the query string into `SearchCriteria` (or, for "/open-search", into one
// list of values per search type), asks the legacy `DashboardRepository`, and writes the result
// as a JSON array of legacy `Dashboard` objects, or JSON null when the repository returns an
// absent list. Errors are answered in plain text. The handler reads no plugin settings and keeps
// nothing between requests; it is built once per app instance and only read afterwards, so
// requests may run on it concurrently.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/url.h"
#include "host/http.h"
#include "plugin/v1/search.h"

namespace plugin::v1 {

class V1Handler final : public host::routeSet {
 public:
  explicit V1Handler(DashboardRepository repo) : searchService_(std::move(repo)) {}

  // "/search" -> handleSearch, "/open-search" -> handleOpenSearch.
  void RegisterRoutes(host::router& router) override;

  host::task<void> handleSearch(host::responseWriter& w, const host::request& r) const;
  host::task<void> handleOpenSearch(host::responseWriter& w, const host::request& r) const;

 private:
  DashboardRepository searchService_;
};

// The handler over Grafana's search at its fixed address and the built-in scene pages.
std::unique_ptr<V1Handler> NewHandler(std::size_t maxResponseBytes = 0);

// Every value of `key`, trimmed, empty ones dropped, in request order.
std::vector<std::string> getTypedValues(const base::queryValues& values, std::string_view key);

// The first of "title", "query", "ip", "service", "location", "monitoring_point", "protocol"
// with a value decides the type ("query" gives "title"); its values are the search values.
// Both are empty when no key has a value.
std::pair<SearchType, std::vector<std::string>> parseSearchTypeValues(
    const base::queryValues& values);

// True when the first "starred", trimmed and lower-cased, is "true".
bool favoritesRequested(const base::queryValues& values);

// The criteria of "/search". Never fails: every parameter is optional.
base::result<SearchCriteria> parseSearchCriteria(const host::request& r);

// One entry per search type with values; "query" fills "title" when "title" has none.
openSearchMap parseOpenSearchCriteria(const host::request& r);

// The response body: a JSON array of dashboards (or null for an absent list) and a newline.
std::string encodeDashboards(const dashboardList& list);

// The criteria and the open-search map as JSON objects, for log lines.
std::string criteriaJSON(const SearchCriteria& c);
std::string searchMapJSON(const openSearchMap& m);

}  // namespace plugin::v1
