// Grafana's own dashboard search as a legacy dashboard source.
//
// `JsonDashboardSearch` sends one GET per search to Grafana at its fixed loopback address,
// forwarding the caller's query string (plus the "tag" or "query" parameters the search type
// needs) and the caller's headers, so that Grafana answers as the calling user. It keeps the
// entries whose tags fit the search type and turns each into one legacy `Dashboard` per usable
// search value, the value filled into the link as dashboard variables.
//
// Each search makes its own HTTP client from the provider; nothing is cached or shared between
// searches, so any number of requests may search at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/url.h"
#include "host/http.h"
#include "host/http_client.h"
#include "plugin/v1/search.h"

namespace plugin::v1 {

// Makes a new HTTP client from options.
using httpClientProvider =
    std::function<base::result<std::shared_ptr<host::httpClient>>(host::httpClientOptions)>;

// The host's client factory.
// Clients of the host's HTTP client factory whose answers are capped at `maxResponseBytes`
// (0: the factory's default).
httpClientProvider defaultHTTPClientProvider(std::size_t maxResponseBytes = 0);

// The options of a client for one search: 30 s for the whole exchange, 10 s to connect, 30 s TCP
// keep-alive, the incoming call's headers forwarded, and the body of an answer other than 200
// left unread.
host::httpClientOptions searchClientOptions(std::shared_ptr<const host::headerMap> incoming);

// The headers of an incoming call that a search forwards: all of them except the identity the
// search itself sets from Grafana's user ("X-Gate-External-Id", "X-Gate-Display-Name",
// "X-Gate-Grafana-Role", in any letter case). A caller without a login, whose identity headers
// go out empty, must not fill them with a name of its own choosing.
std::shared_ptr<const host::headerMap> forwardedHeaders(const host::headerMap& incoming);

// A boolean read leniently: true exactly when the value's text, with double quotes removed from
// both ends, is 1, true or t in any letter case. Never fails.
struct FlexibleBool {
  bool value = false;
};

// Reads a FlexibleBool from the raw JSON text of one value.
FlexibleBool parseFlexibleBool(std::string_view raw);

// One entry of Grafana's search answer.
struct JsonDashboard {
  int64_t ID = 0;
  std::string UID{};
  std::string Title{};
  std::string URI{};
  std::string URL{};
  std::string Slug{};
  v1::Type Type{};
  std::optional<std::vector<std::string>> Tags{};
  FlexibleBool IsStarred{};
  int64_t FolderID = 0;
  std::string FolderUID{};
  std::string FolderTitle{};
  std::string FolderURL{};
  int64_t SortMeta = 0;
};

// Decodes Grafana's answer: a JSON array of dashboards (null gives an empty list).
base::result<std::vector<JsonDashboard>> decodeJsonDashboards(std::string_view body);

class JsonDashboardSearch final : public SearchService {
 public:
  JsonDashboardSearch(base::url searchAPI, httpClientProvider provider)
      : searchAPI_(std::move(searchAPI)), httpClientProvider_(std::move(provider)) {}

  // Asks Grafana with the criteria's query string and filters and fills its entries. Fails with
  // the error of `grafanaSearch`; an empty answer gives an absent list.
  host::task<base::result<dashboardList>> Search(const host::request& r,
                                                 const SearchCriteria& criteria) const override;

  // The address asked for `criteria`.
  std::string searchURL(const SearchCriteria& criteria) const;

  // One GET to `address` with the caller's identity and headers (`forwarded`, or when null
  // forwardedHeaders of the request's own). Errors: "failed to create HTTP client: ...", "failed to
  // make request: ...", "grafana API returned status N", "failed to read response: ...", "failed to
  // unmarshal response: ...".
  host::task<base::result<std::vector<JsonDashboard>>> grafanaSearch(
      const host::request& r, std::string address,
      std::shared_ptr<const host::headerMap> forwarded = nullptr) const;

 private:
  base::url searchAPI_;
  httpClientProvider httpClientProvider_;
};

// The search over GRAFANA_SEARCH_API with `provider`. Aborts when the constant does not parse.
std::unique_ptr<JsonDashboardSearch> NewJsonDashboardSearch(httpClientProvider provider);

// The entry as a legacy result, without query keys. Its texts are moved when it is given as a
// temporary.
Dashboard toDashboard(JsonDashboard d);

// Keeps the entries whose tags fit `type` and fills the values into their links; an empty
// result is absent. A search without type keeps every entry unchanged. The entries' texts move
// into the results when the list is given as a temporary.
base::result<dashboardList> applySearchValues(std::vector<JsonDashboard> entries,
                                              std::string_view type,
                                              const std::vector<std::string>& values);

}  // namespace plugin::v1
